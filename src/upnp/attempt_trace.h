// What one attempt's UPnP exchanges ran into, beside the deadline they share (net::Attempt):
// which step the deadline cut first and when, the SOAP fault of the last control answer, and
// whether a search running beside the attempt has found the gateway at a description this
// attempt's own search refused.
//
// UPNPNAT's exported member functions have fixed signatures (a bool and no context argument),
// so these facts cannot come back from them as values: while an AttemptTrace lives it is the
// current trace of the thread that made it, and every UPnP exchange on that thread writes into
// it. Exchanges whose signatures are this project's own (soap_action.h) return what they got.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "net/attempt_deadline.h"

namespace upnp {

// Where an attempt can run out of time.
enum class AttemptStep {
    none,
    gateway_search,       // waiting for answers to the search, or pausing between candidates
    description_connect,  // connecting (and retrying) for the device description
    description_read,     // sending the description request and reading the answer
    description_walk,     // walking a description too large to walk in the time left
    control_connect,      // connecting (and retrying) for a port-mapping request
    control_read,         // sending the port-mapping request and reading the answer
};

// What the client is busy with; connects and reads are charged to it.
enum class AttemptStage { search, description, control };

// One attempt's record. It must end on the thread that made it, in the reverse order of
// creation (a scope or a member of a scoped object).
class AttemptTrace {
public:
    AttemptTrace();
    ~AttemptTrace();
    AttemptTrace(const AttemptTrace&) = delete;
    AttemptTrace& operator=(const AttemptTrace&) = delete;

    // The trace current on the calling thread, or null.
    static AttemptTrace* current();

    AttemptStage stage() const { return stage_; }
    void set_stage(AttemptStage stage) { stage_ = stage; }

    // The connect and read steps of the current stage (outside a control request, connects
    // and reads serve the description).
    AttemptStep connect_step() const;
    AttemptStep read_step() const;
    // Records that the deadline cut `step` short, `after` the start of the attempt. Only the
    // first cut is kept: whatever fails afterwards fails for its sake.
    void ran_out(AttemptStep step, std::chrono::milliseconds after);
    // The same, for a retry left out because it could not start before the deadline.
    void ran_out_before_retry(AttemptStep step, std::chrono::milliseconds after);

    // The step the deadline cut first (none when it cut nothing), and how long after the
    // start of the attempt.
    AttemptStep ran_out_in() const { return ran_out_in_; }
    std::chrono::milliseconds ran_out_after() const { return ran_out_after_; }
    // True when that cut was a retry left out because it could not start before the deadline.
    bool ran_out_before_retry() const { return ran_out_before_retry_; }

    // The UPnP fault code (725, 402, 718 ...) of the last control answer an exchange of this
    // attempt read, 0 when it held none or no answer came. UPNPNAT itself says only whether a
    // request was accepted; its caller reads the code here to choose its next request.
    int last_control_fault() const { return last_control_fault_; }
    // The fault's errorDescription, as the router wrote it.
    const std::string& last_control_fault_text() const { return last_control_fault_text_; }
    void set_last_control_fault(int code, std::string text = {}) {
        last_control_fault_ = code;
        last_control_fault_text_ = std::move(text);
    }

    // A search that reads a description and finds no gateway in it asks here whether the rest
    // of its answers are still worth waiting for: a search running beside it may already have
    // found the router at that very description (a router that offers only what this search's
    // walk does not take). Unset: every search runs its course. Called on this trace's thread.
    using GatewayElsewhere = std::function<bool(const std::string& refused_description_url)>;
    void set_gateway_elsewhere(GatewayElsewhere check) { gateway_elsewhere_ = std::move(check); }
    bool gateway_found_elsewhere(const std::string& refused_description_url) const {
        return gateway_elsewhere_ && gateway_elsewhere_(refused_description_url);
    }

private:
    AttemptStage stage_ = AttemptStage::search;
    AttemptStep ran_out_in_ = AttemptStep::none;
    std::chrono::milliseconds ran_out_after_{0};
    bool ran_out_before_retry_ = false;
    int last_control_fault_ = 0;
    std::string last_control_fault_text_;
    GatewayElsewhere gateway_elsewhere_;
    AttemptTrace* outer_;
};

// One UPnP operation's view of its attempt: joins the thread's current deadline and trace, or
// runs its own of either while it lives, so that every UPNPNAT operation is bounded and
// recorded even when its caller made neither.
class ExchangeScope {
public:
    ExchangeScope();
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;

    net::Attempt& deadline() { return deadline_.attempt(); }
    AttemptTrace& trace() { return *trace_; }

    // Records that the deadline cut `step` short, now.
    void ran_out(AttemptStep step) { trace_->ran_out(step, deadline().elapsed()); }
    // The pause before a retry when there is still time after it for the retry: true after
    // pausing; false (and `step` recorded) when the deadline leaves no room.
    bool pause_before_retry(unsigned milliseconds, AttemptStep step);
    // The same, ending the pause early (still true) once `wake` says so; `wake` is asked every
    // few milliseconds.
    bool pause_before_retry(unsigned milliseconds, AttemptStep step, const std::function<bool()>& wake);

private:
    net::AttemptScope deadline_;
    std::optional<AttemptTrace> own_trace_;
    AttemptTrace* trace_;
};

// A deadline and its trace made together, for a caller that runs UPnP operations and then
// explains how they ended (router_check, the tests). Both are current while it lives.
class TracedAttempt : public net::Attempt, public AttemptTrace {
public:
    TracedAttempt() = default;
    explicit TracedAttempt(std::chrono::milliseconds budget) : net::Attempt(budget) {}
};

// Sets the trace's stage for a scope and restores the previous one.
class AttemptStageScope {
public:
    AttemptStageScope(AttemptTrace& trace, AttemptStage stage) : trace_(trace), previous_(trace.stage()) {
        trace.set_stage(stage);
    }
    ~AttemptStageScope() { trace_.set_stage(previous_); }
    AttemptStageScope(const AttemptStageScope&) = delete;
    AttemptStageScope& operator=(const AttemptStageScope&) = delete;

private:
    AttemptTrace& trace_;
    AttemptStage previous_;
};

}  // namespace upnp
