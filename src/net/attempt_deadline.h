// The time limits of network exchanges made on the game's thread, where no wait may be
// unbounded: each exchange is bounded by silence and size, and one attempt (every exchange,
// retry and pause of it) shares one deadline. Every wait takes what is left of it; when it has
// passed, the attempt stops waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace net {

struct ExchangeLimits {
    int connect_timeout_ms = 2000;   // one TCP connection attempt
    int silence_timeout_ms = 3000;   // a read ends after this long without a byte
    int attempt_budget_ms = 6000;    // one whole attempt; holds the 5 s of a search nobody answers
    std::size_t max_response_bytes = 1u << 20;
};

// The limits every exchange of an attempt uses. Process-wide and read when an attempt starts or an
// exchange runs, so that tests of hostile peers can shorten them; the product never changes them.
ExchangeLimits& exchange_limits();

// One attempt's deadline. While it lives it is the current attempt of the thread that made it,
// and every exchange on that thread draws on it; it must end on that thread, in the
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
    // What is left of the deadline, unrounded (negative once it has passed).
    Clock::duration left() const { return deadline_ - Clock::now(); }

private:
    std::chrono::milliseconds budget_;
    Clock::time_point start_;
    Clock::time_point deadline_;
    Attempt* outer_;
};

// For work handed to another thread that must end with the calling thread's attempt: what is
// left of that attempt (rounded down, so never after its deadline), or the whole attempt budget
// when the calling thread has none.
std::chrono::milliseconds left_of_current_attempt();

// Joins the thread's current attempt, or runs one of its own while it lives, so that every
// operation is bounded even when its caller made no attempt.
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

}  // namespace net
