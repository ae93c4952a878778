// Fake routers for the UPnP client's tests: a loopback HTTP server that answers every
// connection in one chosen way (well or hostile), and an SSDP responder for use inside a
// network namespace. Each runs on its own thread and stops when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_layer.h"

namespace test_peers {

enum class ReplyMode {
    close_after_reply,   // send the reply, then close: the plain HTTP/1.0-like router
    keep_open,           // send the reply and keep the connection open until stopped
    silent,              // read the request, never answer, never close
    drip,                // send the reply one byte per drip interval, never close
    flood,               // send the reply, then filler bytes up to flood_bytes
};

struct HttpReply {
    std::string bytes;
    ReplyMode mode = ReplyMode::close_after_reply;
    std::chrono::milliseconds drip_interval{1000};
    std::size_t flood_bytes = 100u * 1024 * 1024;
    // When set, a close_after_reply server answers each request with what this returns for it.
    std::function<std::string(const std::string& request)> respond{};
};

// Builds "HTTP/1.1 <status>\r\n" + headers + Content-Length (when asked) + body.
std::string http_response(const std::string& status_line, const std::string& body, bool with_length = true,
                          const std::string& extra_headers = "");

class FakeHttpServer {
public:
    // Listens on a free loopback port, or on `address` (host order) and `port` when given.
    explicit FakeHttpServer(HttpReply reply, std::uint32_t address = INADDR_LOOPBACK, unsigned short port = 0);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const;  // with the address it listens on
    // Every request received so far, bytes as they came (header and body).
    std::vector<std::string> requests() const;
    int connections() const { return connections_.load(); }

private:
    void serve();
    void answer(net::SocketHandle client);
    bool stopping() const { return stop_.load(); }

    HttpReply reply_;
    net::Socket listener_;
    std::uint32_t address_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex requests_mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port with no listener: connections to it are refused.
unsigned short refused_port();

// A loopback port where a connect is never answered: the listener's accept queue is full and
// never drained, so the kernel drops every new handshake and the connect hangs until the
// client gives up. Stands for a router address that has gone dead.
class BlackHole {
public:
    BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    bool ready() const { return filler_.valid(); }
    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    net::Socket listener_;
    net::Socket filler_;  // the one connection the queue has room for
    unsigned short port_ = 0;
};

// Answers each SSDP search it receives on 239.255.255.250:1900 (joined on the loopback
// interface, or on the interface that holds `interface_address`) with the given datagrams, in
// order, each after its delay. Only usable inside a network namespace: on loopback, one whose
// loopback routes 239.0.0.0/8 (test_peers/router/netns_run.sh).
class FakeSsdpResponder {
public:
    struct Answer {
        std::string datagram;
        std::chrono::milliseconds delay{0};
    };
    explicit FakeSsdpResponder(std::vector<Answer> answers, std::uint32_t interface_address = INADDR_LOOPBACK);
    ~FakeSsdpResponder();
    FakeSsdpResponder(const FakeSsdpResponder&) = delete;
    FakeSsdpResponder& operator=(const FakeSsdpResponder&) = delete;

    bool ready() const { return socket_.valid(); }
    std::vector<std::string> searches() const;
    // The searches once `count` have arrived, or those that came within `limit`: a search the
    // client sent may still be on its way to this thread when the client has its answer.
    std::vector<std::string> searches(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void serve();

    std::vector<Answer> answers_;
    net::Socket socket_;
    std::atomic<bool> stop_{false};
    mutable std::mutex searches_mutex_;
    mutable std::condition_variable search_arrived_;
    std::vector<std::string> searches_;
    std::thread thread_;
};

// An SSDP answer in the usual shape, pointing at `location`.
std::string ssdp_answer(const std::string& location);

}  // namespace test_peers
