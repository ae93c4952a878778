#include "net/attempt_deadline.h"

#include <algorithm>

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
