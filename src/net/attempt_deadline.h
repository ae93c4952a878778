// The time limits of the UPnP client. The client runs on the game's thread, so no wait may be
// unbounded: each exchange is bounded by silence and size, and one mapping attempt (search,
// description, control request, every retry and pause) shares one deadline. Every wait takes
// what is left of it; when it has passed, the attempt stops waiting and fails with the text it
// would have had, and the attempt remembers which step ran out of time and when.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace net {

struct ExchangeLimits {
    int connect_timeout_ms = 2000;   // one TCP connection attempt
    int silence_timeout_ms = 3000;   // a read ends after this long without a byte
    int attempt_budget_ms = 6000;    // one whole attempt; holds the 5 s of a search nobody answers
    std::size_t max_response_bytes = 1u << 20;
};

// The limits every UPNPNAT exchange uses. Process-wide and read when an attempt starts or an
// exchange runs, so that tests of hostile peers can shorten them; the product never changes them.
ExchangeLimits& exchange_limits();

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

// One attempt's deadline. While it lives it is the current attempt of the thread that made it,
// and every UPNPNAT exchange on that thread draws on it; it must end on that thread, in the
// reverse order of creation (a scope or a member of a scoped object).
class Attempt {
public:
    using Clock = std::chrono::steady_clock;

    Attempt();  // with exchange_limits().attempt_budget_ms
    explicit Attempt(std::chrono::milliseconds budget);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // The attempt current on the calling thread, or null.
    static Attempt* current();

    std::chrono::milliseconds budget() const { return budget_; }
    std::chrono::milliseconds elapsed() const;
    bool out_of_time() const;
    // `wanted` cut to what is left of the deadline (never negative).
    int allowance_ms(int wanted) const;

    AttemptStage stage() const { return stage_; }
    void set_stage(AttemptStage stage) { stage_ = stage; }

    // The connect and read steps of the current stage (outside a control request, connects
    // and reads serve the description).
    AttemptStep connect_step() const;
    AttemptStep read_step() const;
    // Records that the deadline cut `step` short. Only the first cut is kept: whatever fails
    // afterwards fails for its sake.
    void ran_out(AttemptStep step);
    // The pause before a retry when there is still time after it for the retry: true after
    // pausing; false (and `step` recorded) when the deadline leaves no room.
    bool pause_before_retry(unsigned milliseconds, AttemptStep step);

    // A search that reads a description and finds no gateway in it asks here whether the rest
    // of its answers are still worth waiting for: a search running beside it may already have
    // found the router at that very description (a router that offers only what this search's
    // walk does not take). Unset: every search runs its course. Called on this attempt's thread.
    using GatewayElsewhere = std::function<bool(const std::string& refused_description_url)>;
    void set_gateway_elsewhere(GatewayElsewhere check) { gateway_elsewhere_ = std::move(check); }
    bool gateway_found_elsewhere(const std::string& refused_description_url) const {
        return gateway_elsewhere_ && gateway_elsewhere_(refused_description_url);
    }
    // pause_before_retry that ends the pause early (still true) once `wake` says so; `wake` is
    // asked every few milliseconds.
    bool pause_before_retry(unsigned milliseconds, AttemptStep step, const std::function<bool()>& wake);

    // The step the deadline cut first (none when it cut nothing), and how long after the
    // start of the attempt.
    AttemptStep ran_out_in() const { return ran_out_in_; }
    std::chrono::milliseconds ran_out_after() const { return ran_out_after_; }
    // True when that cut was a retry left out because it could not start before the deadline.
    bool ran_out_before_retry() const { return ran_out_before_retry_; }

    // The UPnP fault code (725, 402, 718 ...) of the last control answer an exchange of this
    // attempt read, 0 when it held none or no answer came. UPNPNAT itself says only whether a
    // request was accepted; the mapping rule reads the code here to choose its next request.
    int last_control_fault() const { return last_control_fault_; }
    // The fault's errorDescription, as the router wrote it.
    const std::string& last_control_fault_text() const { return last_control_fault_text_; }
    void set_last_control_fault(int code, std::string text = {}) {
        last_control_fault_ = code;
        last_control_fault_text_ = std::move(text);
    }

private:
    std::chrono::milliseconds budget_;
    Clock::time_point start_;
    Clock::time_point deadline_;
    AttemptStage stage_ = AttemptStage::search;
    AttemptStep ran_out_in_ = AttemptStep::none;
    std::chrono::milliseconds ran_out_after_{0};
    bool ran_out_before_retry_ = false;
    int last_control_fault_ = 0;
    std::string last_control_fault_text_;
    GatewayElsewhere gateway_elsewhere_;
    Attempt* outer_;
};

// For work handed to another thread that must end with the calling thread's attempt: what is
// left of that attempt (rounded down, so never after its deadline), or the whole attempt budget
// when the calling thread has none.
std::chrono::milliseconds left_of_current_attempt();

// Joins the thread's current attempt, or runs one of its own while it lives, so that every
// UPNPNAT operation is bounded even when its caller made no attempt.
class AttemptScope {
public:
    AttemptScope();
    AttemptScope(const AttemptScope&) = delete;
    AttemptScope& operator=(const AttemptScope&) = delete;
    Attempt& attempt() { return *attempt_; }

private:
    std::optional<Attempt> own_;
    Attempt* attempt_;
};

// Sets the attempt's stage for a scope and restores the previous one.
class AttemptStageScope {
public:
    AttemptStageScope(Attempt& attempt, AttemptStage stage) : attempt_(attempt), previous_(attempt.stage()) {
        attempt.set_stage(stage);
    }
    ~AttemptStageScope() { attempt_.set_stage(previous_); }
    AttemptStageScope(const AttemptStageScope&) = delete;
    AttemptStageScope& operator=(const AttemptStageScope&) = delete;

private:
    Attempt& attempt_;
    AttemptStage previous_;
};

}  // namespace net
