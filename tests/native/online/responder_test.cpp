/*
 * Sends real datagrams over the loopback address to one run of the lobby responder, and starts
 * that run through fake and real thread launchers. The exchange tests pick a free port, run the
 * responder on a second thread, probe it and compare what both ends saw. The start tests check who
 * may launch a thread at all. Both kinds turn on responder_running in PluginState: start_responder
 * claims it before launching, and run_responder_once has cleared it by the time it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "core/plugin_state.h"
#include "lobby_server/lobby_probe.h"
#include "online/lobby_protocol.h"
#include "online/responder.h"
#include "online/worker_threads.h"

namespace {

// A UDP port that was free a moment ago (the real 9901 is exercised in a namespace of its own).
std::uint16_t free_udp_port() {
    // Binding with the port left at zero makes the system choose a free one, and getsockname then
    // reads back which it was. The responder binds the same number later, so this socket must not
    // outlive the function.
    net::Socket probe(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// Both ends of one exchange: what the responder's run returned and what the sender of the datagram
// got back.
struct Exchange {
    online::ResponderResult responder;
    peers::ProbeResult lobby;
};

Exchange exchange(const char* datagram_name) {
    std::string datagram;
    EXPECT_TRUE(peers::find_probe_datagram(datagram_name, datagram));
    PluginState state;
    std::uint16_t port = free_udp_port();
    // launch::async forces a second thread. A deferred run would not begin before get(), and the
    // datagram would be sent while nobody listens. The lambda refers to state and port, so the run
    // has to end before this function returns.
    auto responder = std::async(std::launch::async, [&] { return online::run_responder_once(state, port, 3000); });
    // Wait until the responder runs and has had the time to bind before probing.
    for (int i = 0; i < 200 && !state.responder_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The flag tells that the run has begun, not that its socket is bound, so a short pause
    // follows. The loop above gives up after 200 turns of 5 ms, one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Exchange result;
    result.lobby = peers::send_probe("127.0.0.1", port, datagram, 500);
    // Blocks until the run has ended, so the flag checked next is its final value.
    result.responder = responder.get();
    EXPECT_FALSE(state.responder_running.load());
    if (result.lobby.answered) EXPECT_EQ(result.lobby.source_port, port);
    return result;
}

TEST(Responder, AnswersOnlyTheProbeFromItsOwnPort) {
    Exchange probe = exchange("probe");
    EXPECT_EQ(probe.responder.outcome, online::ResponderOutcome::answered);
    ASSERT_TRUE(probe.lobby.answered);
    EXPECT_EQ(probe.lobby.answer, lobby::answer_value);
    EXPECT_EQ(probe.lobby.answer_length, 4u);

    // The first three datagrams are received and passed over, while "long" makes the receive
    // itself fail. None of them may get an answer.
    struct Case {
        const char* datagram;
        online::ResponderOutcome outcome;
        const char* error;
    } cases[] = {
        {"other", online::ResponderOutcome::ignored, ""},
        {"short", online::ResponderOutcome::ignored, ""},
        {"empty", online::ResponderOutcome::ignored, ""},
        {"long", online::ResponderOutcome::failed, "recvfrom failed"},
    };
    for (const Case& c : cases) {
        Exchange other = exchange(c.datagram);
        EXPECT_EQ(other.responder.outcome, c.outcome) << c.datagram;
        // rfind from position 0 gives 0 only when the error begins with the expected text, so
        // whatever follows it is free to vary.
        EXPECT_EQ(other.responder.error.rfind(c.error, 0), 0u) << c.datagram << ": " << other.responder.error;
        EXPECT_FALSE(other.lobby.answered) << c.datagram;
    }
}

TEST(Responder, TimeOutAndTakenPortEndTheRunQuietly) {
    PluginState state;
    std::uint16_t port = free_udp_port();
    // Nobody sends anything, so the 200 ms wait runs out and is reported as a failed receive.
    online::ResponderResult waited = online::run_responder_once(state, port, 200);
    EXPECT_EQ(waited.outcome, online::ResponderOutcome::failed);
    EXPECT_EQ(waited.error.rfind("recvfrom failed", 0), 0u) << waited.error;
    EXPECT_FALSE(state.responder_running.load());

    // Has to stay alive during the second run: it holds the port, and that makes the run's bind
    // fail with EADDRINUSE.
    online::UdpSocket holder(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_EQ(holder.bind_any(port), 0);
    online::ResponderResult taken = online::run_responder_once(state, port, 200);
    EXPECT_EQ(taken.outcome, online::ResponderOutcome::failed);
    EXPECT_EQ(taken.error.rfind("Bind failed", 0), 0u) << taken.error;
    EXPECT_EQ(taken.error_code, EADDRINUSE);
    EXPECT_FALSE(state.responder_running.load());
}

TEST(ResponderStart, OnlyWhenOnlineOneAtATimeAndFailedStartLeavesNoTrace) {
    PluginState state;
    int launches = 0;
    // Stands for a launcher that succeeds but never runs the function it is given, so nothing
    // clears the flag afterwards.
    auto keep = [&](std::function<void()>) {
        ++launches;
        return true;
    };
    auto refuse = [&](std::function<void()>) {
        ++launches;
        return false;
    };
    EXPECT_FALSE(online::start_responder(state, keep, [] {}));  // offline
    EXPECT_EQ(launches, 0);
    state.online = true;
    // A refused launch has to give the flag back; otherwise the next start would take it for a
    // waiting responder.
    EXPECT_FALSE(online::start_responder(state, refuse, [] {}));
    EXPECT_FALSE(state.responder_running.load());
    EXPECT_TRUE(online::start_responder(state, keep, [] {}));
    EXPECT_TRUE(state.responder_running.load());
    EXPECT_FALSE(online::start_responder(state, keep, [] {}));  // one waits already
    // One launch by refuse and one by keep. The offline start and the start while one waits never
    // reach the launcher.
    EXPECT_EQ(launches, 2);
}

// Two host calls at once start one responder: the flag is claimed before the thread exists.
TEST(ResponderStart, RacingStartsLaunchOneThread) {
    PluginState state;
    state.online = true;
    std::atomic<int> launches{0};
    auto count = [&](std::function<void()>) {
        launches.fetch_add(1);
        return true;
    };
    // Holds both threads in a spin until they can go together, which brings the two calls as close
    // to each other as possible.
    std::atomic<bool> go{false};
    std::thread first([&] {
        while (!go.load()) {
        }
        online::start_responder(state, count, [] {});
    });
    std::thread second([&] {
        while (!go.load()) {
        }
        online::start_responder(state, count, [] {});
    });
    go = true;
    first.join();
    second.join();
    // The fake launcher never runs the responder, so the flag stays claimed and the later call is
    // turned away however the two threads interleave.
    EXPECT_EQ(launches.load(), 1);
}

TEST(ResponderStart, RealDetachedThreadAnswersAndClearsTheFlag) {
    PluginState state;
    state.online = true;
    std::uint16_t port = free_udp_port();
    ASSERT_TRUE(online::start_responder(state, online::launch_detached_thread,
                                        [&state, port] { online::run_responder_once(state, port, 3000); }));
    // The flag is already set when start_responder returns, so it cannot show that the socket is
    // bound; a fixed pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string probe;
    peers::find_probe_datagram("probe", probe);
    peers::ProbeResult answer = peers::send_probe("127.0.0.1", port, probe, 2000);
    EXPECT_TRUE(answer.answered);
    // The detached thread uses state by reference and cannot be joined. Waiting up to two seconds
    // for the flag keeps state alive until the thread is done with it.
    for (int i = 0; i < 400 && state.responder_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(state.responder_running.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the detached thread leave
}

}  // namespace
