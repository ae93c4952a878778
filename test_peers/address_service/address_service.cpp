/*
 * Runs a small HTTP responder on its own thread and supplies named sample bodies for it to send.
 * The constructor sets up the listening socket and starts the thread, which accepts one connection
 * at a time, records the request and replies with a fixed body or the caller's address. A stalled
 * connection therefore holds up later ones. The recorded request is shared with other threads
 * under request_mutex_, and stopping_ ends the loop.
 */
#include "address_service/address_service.h"

#include <chrono>

namespace peers {

std::vector<AddressReply> address_replies() {
    // The address line takes 14 bytes, so resizing to 5000 appends 4986 'x' characters.
    std::string long_body = "198.51.100.23\n";
    long_body.resize(5000, 'x');
    return {
        {"good", "198.51.100.23"},
        {"line_break", "198.51.100.23\n"},
        {"leading_zeros", "010.001.002.003"},
        {"garbage", "<html><body><h1>502 Bad Gateway</h1></body></html>\n"},
        {"long_body", long_body},
        {"empty", ""},
    };
}

// Leaves body untouched when no name matches.
bool find_address_reply(const std::string& name, std::string& body) {
    for (const AddressReply& reply : address_replies()) {
        if (name == reply.name) {
            body = reply.body;
            return true;
        }
    }
    return false;
}

AddressService::AddressService(const char* bind_address, std::uint16_t port, std::string body, bool stall,
                               bool echo_caller)
    : body_(std::move(body)), stall_(stall), echo_caller_(echo_caller) {
    net::Socket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // Every early return leaves the thread unstarted, which is why the destructor checks
    // joinable().
    if (!listener.valid()) return;
    int reuse = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, bind_address, &local.sin_addr) != 1) return;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
    if (::listen(listener.get(), 8) != 0) return;
    socklen_t length = sizeof local;
    // With port 0 the system picks the port at bind, so the real number has to be read back.
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    // Must precede the thread start, because serve() reads listener_ at once.
    listener_ = std::move(listener);
    server_ = std::thread([this] { serve(); });
}

AddressService::~AddressService() {
    // Set before the join, or serve() would never leave its loop. A request still being read can
    // delay the join until its three-second deadline.
    stopping_.store(true);
    if (server_.joinable()) server_.join();
}

std::string AddressService::last_request() const {
    std::lock_guard<std::mutex> lock(request_mutex_);
    return last_request_;
}

void AddressService::serve() {
    while (!stopping_.load()) {
        if (net::wait_readable(listener_.get(), 50) != 1) continue;
        net::Socket connection(::accept(listener_.get(), nullptr, nullptr));
        if (connection.valid()) answer(connection.get());
    }
}

void AddressService::answer(net::SocketHandle connection) {
    std::string request;
    char chunk[1024];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The size is tested before each read, so a request can reach 16383 + 1024 = 17407 bytes.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 &&
           std::chrono::steady_clock::now() < deadline) {
        if (net::wait_readable(connection, 50) != 1) continue;
        int count = ::recv(connection, chunk, sizeof chunk, 0);
        if (count <= 0) break;
        request.append(chunk, static_cast<std::size_t>(count));
    }
    {
        std::lock_guard<std::mutex> lock(request_mutex_);
        last_request_ = request;
    }
    // Counted after the request is stored, so whoever sees the new count can already fetch that
    // request.
    requests_.fetch_add(1);
    std::string body = body_;
    if (echo_caller_) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // Starts empty so that a failed lookup yields an empty body.
        char text[INET_ADDRSTRLEN] = "";
        if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        body = text;
    }
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!stall_) reply += body;
    ::send(connection, reply.data(), reply.size(), 0);
    if (stall_) {
        // Hold the connection open without a body until the client gives up or we stop.
        while (!stopping_.load() && net::wait_readable(connection, 50) != 1) {
        }
    }
}

}  // namespace peers
