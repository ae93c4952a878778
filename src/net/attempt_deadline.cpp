#include "net/attempt_deadline.h"

#include <algorithm>

#include "net/socket_layer.h"

namespace net {

namespace {

// A plain pointer, so the thread-local needs no constructor or destructor on any platform.
thread_local Attempt* current_attempt = nullptr;

}  // namespace

ExchangeLimits& exchange_limits() {
    static ExchangeLimits limits;
    return limits;
}

Attempt::Attempt() : Attempt(std::chrono::milliseconds(exchange_limits().attempt_budget_ms)) {}

Attempt::Attempt(std::chrono::milliseconds budget)
    : budget_(budget), start_(Clock::now()), deadline_(start_ + budget), outer_(current_attempt) {
    current_attempt = this;
}

Attempt::~Attempt() { current_attempt = outer_; }

Attempt* Attempt::current() { return current_attempt; }

std::chrono::milliseconds Attempt::elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
}

bool Attempt::out_of_time() const { return Clock::now() >= deadline_; }

int Attempt::allowance_ms(int wanted) const {
    // Rounded up, so that a wait given the whole rest ends at or after the deadline, not just
    // before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(wanted, left));
}

void Attempt::ran_out(AttemptStep step) {
    if (ran_out_in_ != AttemptStep::none) return;
    ran_out_in_ = step;
    ran_out_after_ = elapsed();
}

AttemptStep Attempt::connect_step() const {
    return stage_ == AttemptStage::control ? AttemptStep::control_connect : AttemptStep::description_connect;
}

AttemptStep Attempt::read_step() const {
    return stage_ == AttemptStage::control ? AttemptStep::control_read : AttemptStep::description_read;
}

bool Attempt::pause_before_retry(unsigned milliseconds, AttemptStep step) {
    // A retry that would start at or after the deadline is not worth the pause.
    if (deadline_ - Clock::now() <= std::chrono::milliseconds(milliseconds)) {
        if (ran_out_in_ == AttemptStep::none) ran_out_before_retry_ = true;
        ran_out(step);
        return false;
    }
    net::sleep_ms(milliseconds);
    return true;
}

bool Attempt::pause_before_retry(unsigned milliseconds, AttemptStep step, const std::function<bool()>& wake) {
    if (deadline_ - Clock::now() <= std::chrono::milliseconds(milliseconds)) return pause_before_retry(milliseconds, step);
    constexpr unsigned slice_ms = 20;
    const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!(wake && wake())) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        net::sleep_ms(static_cast<unsigned>(std::min<long long>(slice_ms, left)));
    }
    return true;
}

std::chrono::milliseconds left_of_current_attempt() {
    const int budget_ms = exchange_limits().attempt_budget_ms;
    const Attempt* current = Attempt::current();
    if (current == nullptr) return std::chrono::milliseconds(budget_ms);
    return std::chrono::milliseconds(std::max(0, current->allowance_ms(budget_ms) - 1));
}

AttemptScope::AttemptScope() : attempt_(Attempt::current()) {
    if (attempt_ == nullptr) attempt_ = &own_.emplace();
}

}  // namespace net
