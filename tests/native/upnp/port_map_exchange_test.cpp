// The PCP/NAT-PMP exchange against a small fake server on loopback: what it ignores, when it
// resends, and how its budget and the attempt's deadline end it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/attempt_deadline.h"
#include "pcp_natpmp/port_map.h"
#include "net/socket_layer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Both addresses are in host order; bound_udp turns them into network order.
constexpr std::uint32_t loopback = 0x7F000001;
constexpr std::uint32_t other_loopback = 0x7F000002;

// Port 0 lets the kernel pick a free port, which port_of then reads back. If the bind fails the
// socket is reset, so the caller sees an invalid socket instead of an unbound one.
net::Socket bound_udp(std::uint32_t address, std::uint16_t port) {
    net::Socket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) socket.reset();
    return socket;
}

// Gives the port in host order. If getsockname fails, the zeroed address remains and the result is
// 0.
std::uint16_t port_of(const net::Socket& socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// Each stranger differs from the server in one respect: other_port has its address but not its
// port, other_address has its port but not its address. A client that checks just one of the two
// is caught.
enum class Sender { server, other_port, other_address };

struct Reply {
    Sender from;
    Bytes bytes;
};

// Answers each request it receives with the replies `react` makes from it (in order, from the
// sockets named), and records every request and when it came.
class FakePortMapServer {
public:
    using React = std::function<std::vector<Reply>(const Bytes& request, int index)>;

    // The initialisers bind server_ first, since its port is needed for other_address_ in the
    // body. The react function runs on the server's thread, not on the test's.
    explicit FakePortMapServer(React react)
        : react_(std::move(react)), server_(bound_udp(loopback, 0)), other_port_(bound_udp(loopback, 0)) {
        // This port must match the server's exactly. It may be taken on the second address, in
        // which case ready() returns false.
        other_address_ = bound_udp(other_loopback, port_of(server_));
        // Started last, because serve() uses the sockets, the mutex and the vectors at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The flag has to be set before the join, or the loop would never end. The thread notices it
    // after at most one 20 ms wait plus the request in hand, and the sockets are destroyed only
    // after it has gone.
    ~FakePortMapServer() {
        stop_ = true;
        thread_.join();
    }
    bool ready() const { return server_.valid() && other_port_.valid() && other_address_.valid(); }
    // Points the client at the chosen loopback port; budget_ms limits how long one exchange may go
    // on.
    pcp_natpmp::PortMapGateway gateway(int budget_ms) const {
        pcp_natpmp::PortMapGateway gateway;
        gateway.address = loopback;
        gateway.port = port_of(server_);
        gateway.budget_ms = budget_ms;
        return gateway;
    }
    // Returns a copy made under the lock, since the server thread may be appending at the same
    // moment. times() does the same, and entry n of both belongs to the same request.
    std::vector<Bytes> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    void serve() {
        std::vector<std::uint8_t> buffer(2048);
        while (!stop_) {
            // The short wait lets the loop look at stop_ regularly even when no request comes.
            if (net::wait_readable(server_.get(), 20) != 1) continue;
            sockaddr_in client{};
            const int received = net::receive_datagram(server_.get(), buffer.data(), buffer.size(), &client);
            if (received < 0) continue;
            Bytes request(buffer.begin(), buffer.begin() + received);
            int index = 0;
            {
                // Covers both vectors, so they stay equally long for readers. The request is
                // recorded before a reply goes out, so a test that has its answer finds the
                // request in requests(). The index is the number of earlier requests, 0 for the
                // first.
                std::lock_guard<std::mutex> lock(mutex_);
                index = static_cast<int>(requests_.size());
                requests_.push_back(request);
                times_.push_back(Clock::now());
            }
            for (const Reply& reply : react_(request, index)) {
                // The socket that sends decides the source address and port that the client sees,
                // which is all that sets a stranger's reply apart from the server's.
                const net::Socket& from = reply.from == Sender::server       ? server_
                                          : reply.from == Sender::other_port ? other_port_
                                                                             : other_address_;
                sendto(from.get(), reinterpret_cast<const char*>(reply.bytes.data()), static_cast<int>(reply.bytes.size()),
                       0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }

    React react_;
    net::Socket server_;
    net::Socket other_port_;
    net::Socket other_address_;
    // Atomic because the test's thread sets it while the server's thread reads it.
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::vector<Clock::time_point> times_;
    std::thread thread_;
};

// The PCP answer to `request` (nonce, protocol, internal port copied) with this result and port.
Bytes pcp_answer(const Bytes& request, std::uint8_t result, std::uint16_t external_port) {
    Bytes answer(request);
    // Too short for a MAP request, so it goes back unchanged and the writes below cannot pass the
    // end.
    if (answer.size() < 60) return answer;
    // Turns MAP, 0x01, into its answer, 0x81. The lifetime in bytes 4 to 7 stays as asked for.
    answer[1] |= 0x80;
    answer[3] = result;
    // In a request bytes 8 to 23 hold the client's address; in an answer the epoch and reserved
    // bytes stand there, so the address must be wiped before the epoch is set.
    for (int n = 8; n < 24; ++n) answer[n] = 0;
    answer[11] = 7;  // epoch
    answer[42] = std::uint8_t(external_port >> 8);
    answer[43] = std::uint8_t(external_port);
    const std::uint8_t address[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 11, 22, 33, 2};
    std::copy(address, address + 16, answer.begin() + 44);
    return answer;
}

// Echoes the internal port (bytes 4 and 5) and the lifetime (bytes 8 to 11), so the granted
// lifetime equals the one asked for. The epoch is 9. It needs a full 12-byte request, because at()
// throws on a shorter one.
Bytes natpmp_map_answer(const Bytes& request, std::uint16_t external_port) {
    Bytes answer = {0, 129, 0, 0, 0, 0, 0, 9, request.at(4), request.at(5), std::uint8_t(external_port >> 8),
                    std::uint8_t(external_port), request.at(8), request.at(9), request.at(10), request.at(11)};
    return answer;
}

long long ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The right reply is sent last, so the client has to pass over five others first. The well-formed
// decoys offer port 1111, so accepting one shows up as a wrong external port.
TEST(PortMapExchange, IgnoresStrangersGarbageAndOtherAnswersUntilTheRightOne) {
    FakePortMapServer server([](const Bytes& request, int) {
        Bytes wrong_nonce = pcp_answer(request, 0, 1111);
        // Byte 30 lies within the nonce, bytes 24 to 35; the rest of this reply is correct.
        wrong_nonce[30] ^= 0xFF;
        return std::vector<Reply>{
            {Sender::other_port, pcp_answer(request, 0, 1111)},
            {Sender::other_address, pcp_answer(request, 0, 1111)},
            {Sender::server, Bytes{0xde, 0xad, 0xbe, 0xef}},
            {Sender::server, wrong_nonce},
            {Sender::server, Bytes(1500, 0x81)},
            {Sender::server, pcp_answer(request, 0, 3658)},
        };
    });
    ASSERT_TRUE(server.ready());
    const pcp_natpmp::PortMapResult result =
        pcp_natpmp::map_udp(pcp_natpmp::PortMapProtocol::pcp, server.gateway(3000), loopback, 3658, 3658, 86400);
    ASSERT_TRUE(result.answered);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.external_port, 3658);
    EXPECT_EQ(result.external_address, 0x0B162102u);
    EXPECT_EQ(result.epoch, 7u);
    // A wrong reply must neither end the wait nor cause an early resend.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The first two requests get silence and the third is answered, so two waits must run out.
TEST(PortMapExchange, ResendsTheSameBytesAfter250ThenDoubledWaits) {
    FakePortMapServer server([](const Bytes& request, int index) {
        if (index < 2) return std::vector<Reply>{};
        return std::vector<Reply>{{Sender::server, natpmp_map_answer(request, 3658)}};
    });
    ASSERT_TRUE(server.ready());
    // Taken before the first send, so the measured times include the full waits; the limits of 245
    // and 745 leave 5 ms for rounding.
    const Clock::time_point start = Clock::now();
    const pcp_natpmp::PortMapResult result =
        pcp_natpmp::map_udp(pcp_natpmp::PortMapProtocol::natpmp, server.gateway(3000), loopback, 3658, 3658, 86400);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.lifetime, 86400u);
    const std::vector<Bytes> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(requests[1], requests[2]);
    // A resend cannot arrive before it is due (at 250 and 250 + 500 ms); a busy machine may
    // only make it later. With a fixed 250 ms the third would be due at 500 ms.
    const auto times = server.times();
    EXPECT_GE(ms_between(start, times[1]), 245);
    EXPECT_GE(ms_between(start, times[2]), 745);
}

// The first part ends by the gateway's own budget. The waits are 250, 500 and 1000 ms, so the
// third starts at 750 and is cut off at 1000, before a fourth request would be due at 1750.
TEST(PortMapExchange, SilentGatewayEndsWithTheBudgetOrTheAttempt) {
    FakePortMapServer server([](const Bytes&, int) { return std::vector<Reply>{}; });
    ASSERT_TRUE(server.ready());
    Clock::time_point start = Clock::now();
    pcp_natpmp::PortMapResult result = pcp_natpmp::natpmp_public_address(server.gateway(1000));
    long long took = ms_between(start, Clock::now());
    EXPECT_FALSE(result.answered);
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 2500);
    EXPECT_EQ(server.requests().size(), 3u);  // at 0, 250 and 750 ms

    // The attempt is not passed to map_udp; its existence in this scope is what limits the call.
    // With a budget of 5000 ms, a return within 1500 can only come from the 400 ms deadline.
    net::Attempt attempt(std::chrono::milliseconds(400));
    start = Clock::now();
    result = pcp_natpmp::map_udp(pcp_natpmp::PortMapProtocol::pcp, server.gateway(5000), loopback, 3658, 3658, 86400);
    took = ms_between(start, Clock::now());
    EXPECT_FALSE(result.answered);
    EXPECT_LT(took, 1500);
}

// The fake server tells the protocols apart by length: 60 bytes is a PCP MAP request, otherwise it
// is NAT-PMP. It grants port 50000 although 3658 was asked for.
TEST(PortMapExchange, ReleaseAsksForLifetimeZeroOnTheSameMapping) {
    FakePortMapServer server([](const Bytes& request, int) {
        if (request.size() == 60) return std::vector<Reply>{{Sender::server, pcp_answer(request, 0, 50000)}};
        return std::vector<Reply>{{Sender::server, natpmp_map_answer(request, 0)}};
    });
    ASSERT_TRUE(server.ready());
    const pcp_natpmp::PortMapResult pcp =
        pcp_natpmp::map_udp(pcp_natpmp::PortMapProtocol::pcp, server.gateway(2000), loopback, 3658, 3658, 86400);
    ASSERT_TRUE(pcp.succeeded());
    EXPECT_EQ(pcp.external_port, 50000);
    EXPECT_TRUE(pcp_natpmp::release(pcp_natpmp::PortMapProtocol::pcp, server.gateway(2000), loopback, pcp).succeeded());
    // A NAT-PMP mapping is released by its internal port alone, so nothing else is filled in.
    pcp_natpmp::PortMapResult natpmp;
    natpmp.internal_port = 3658;
    EXPECT_TRUE(pcp_natpmp::release(pcp_natpmp::PortMapProtocol::natpmp, server.gateway(2000), loopback, natpmp).answered);

    const std::vector<Bytes> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    const Bytes& map = requests[0];
    const Bytes& release = requests[1];
    EXPECT_EQ(Bytes(release.begin() + 4, release.begin() + 8), (Bytes{0, 0, 0, 0}));       // lifetime 0
    // Bytes 24 to 35 are the nonce. It must be the one the mapping was made with, since a PCP
    // server ties the mapping to it.
    EXPECT_EQ(Bytes(release.begin() + 24, release.begin() + 36), Bytes(map.begin() + 24, map.begin() + 36));
    EXPECT_EQ(Bytes(release.begin() + 40, release.begin() + 42), (Bytes{0x0E, 0x4A}));     // internal port
    EXPECT_EQ(requests[2], (Bytes{0, 1, 0, 0, 0x0E, 0x4A, 0, 0, 0, 0, 0, 0}));
}

// The default gateway has no address. The limit of 100 ms is below the first wait of 250, so
// sending and waiting once would already fail.
TEST(PortMapExchange, NoGatewayReturnsAtOnce) {
    pcp_natpmp::PortMapGateway none;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(pcp_natpmp::natpmp_public_address(none).answered);
    EXPECT_LT(ms_between(start, Clock::now()), 100);
}

}  // namespace
