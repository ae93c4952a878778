// A tiny HTTP server standing in for the external-address service: answers every GET with a
// fixed body, or stalls after the header block. Serves on its own thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_layer.h"

namespace peers {

// Named reply bodies the tests and the command line share.
struct AddressReply {
    const char* name;
    std::string body;
};
// good, line_break, leading_zeros, garbage, long_body (5000 bytes), empty
std::vector<AddressReply> address_replies();
// The reply name that answers with the caller's own address, as the real service does.
constexpr const char* caller_reply = "caller";
// The body for a name; false when there is no such reply.
bool find_address_reply(const std::string& name, std::string& body);

class AddressService {
public:
    // Listens on bind_address:port (0: any free port). stall: send the header block, then nothing.
    // echo_caller: the body is the connecting peer's IPv4 address instead of `body`.
    AddressService(const char* bind_address, std::uint16_t port, std::string body, bool stall = false,
                   bool echo_caller = false);
    ~AddressService();
    AddressService(const AddressService&) = delete;
    AddressService& operator=(const AddressService&) = delete;

    bool listening() const { return listener_.valid(); }
    std::uint16_t port() const { return port_; }
    int requests_served() const { return requests_.load(); }
    std::string last_request() const;

private:
    void serve();
    void answer(net::SocketHandle connection);

    net::Socket listener_;
    std::uint16_t port_ = 0;
    std::string body_;
    bool stall_;
    bool echo_caller_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex request_mutex_;
    std::string last_request_;
    std::thread server_;
};

}  // namespace peers
