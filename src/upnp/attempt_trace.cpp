/*
 * Keeps a per-thread stack of traces: a new trace saves the current pointer and takes its place,
 * and its destructor puts the saved one back. An exchange scope joins the top trace or makes its
 * own, and charges a missed deadline to it. Both pauses compare the time left before sleeping, so
 * a refused one costs no waiting.
 */
#include "upnp/attempt_trace.h"

#include <algorithm>

#include "net/socket_layer.h"

namespace upnp {

namespace {

// A plain pointer, so the thread-local needs no constructor or destructor on any platform.
thread_local AttemptTrace* current_trace = nullptr;

}  // namespace

AttemptTrace::AttemptTrace() : outer_(current_trace) { current_trace = this; }

AttemptTrace::~AttemptTrace() { current_trace = outer_; }

AttemptTrace* AttemptTrace::current() { return current_trace; }

AttemptStep AttemptTrace::connect_step() const {
    return stage_ == AttemptStage::control ? AttemptStep::control_connect : AttemptStep::description_connect;
}

AttemptStep AttemptTrace::read_step() const {
    return stage_ == AttemptStage::control ? AttemptStep::control_read : AttemptStep::description_read;
}

void AttemptTrace::ran_out(AttemptStep step, std::chrono::milliseconds after) {
    if (ran_out_in_ != AttemptStep::none) return;
    ran_out_in_ = step;
    ran_out_after_ = after;
}

void AttemptTrace::ran_out_before_retry(AttemptStep step, std::chrono::milliseconds after) {
    // Tested before ran_out sets the step: afterwards the test would always fail, and a cut
    // recorded earlier must not be marked as a retry.
    if (ran_out_in_ == AttemptStep::none) ran_out_before_retry_ = true;
    ran_out(step, after);
}

ExchangeScope::ExchangeScope() : trace_(AttemptTrace::current()) {
    // Constructing the own trace also makes it the thread's current one until this scope ends.
    if (trace_ == nullptr) trace_ = &own_trace_.emplace();
}

bool ExchangeScope::pause_before_retry(unsigned milliseconds, AttemptStep step) {
    // A retry that would start at or after the deadline is not worth the pause.
    if (deadline().left() <= std::chrono::milliseconds(milliseconds)) {
        trace_->ran_out_before_retry(step, deadline().elapsed());
        return false;
    }
    net::sleep_ms(milliseconds);
    return true;
}

bool ExchangeScope::pause_before_retry(unsigned milliseconds, AttemptStep step, const std::function<bool()>& wake) {
    if (deadline().left() <= std::chrono::milliseconds(milliseconds)) return pause_before_retry(milliseconds, step);
    constexpr unsigned slice_ms = 20;
    const auto until = net::Attempt::Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!(wake && wake())) {
        // Rounded up, so a remainder of 0.4 ms still sleeps 1 ms instead of ending the pause
        // early; 50 ms goes as roughly 20, 20 and 10.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - net::Attempt::Clock::now()).count();
        if (left <= 0) break;
        net::sleep_ms(static_cast<unsigned>(std::min<long long>(slice_ms, left)));
    }
    return true;
}

}  // namespace upnp
