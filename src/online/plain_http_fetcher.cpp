#include "online/plain_http_fetcher.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "net/socket_layer.h"
#include "net/url_split.h"

#ifndef _WIN32
#include <netdb.h>
#endif

namespace online {

namespace {

constexpr std::size_t header_limit = 16384;  // a header block longer than this is no reply of ours

bool resolve_ipv4(const std::string& host, unsigned short port, sockaddr_in& destination) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    destination = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    destination.sin_port = htons(port);
    freeaddrinfo(found);
    return true;
}

bool send_all(net::SocketHandle socket, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        int result = ::send(socket, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (result <= 0) return false;
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

}  // namespace

bool split_http_url(const char* url, std::string& host, unsigned short& port, std::string& path) {
    if (url == nullptr) return false;
    const std::optional<net::UrlParts> parts = net::split_url(url);
    // As WinINet takes the service's URL: plain HTTP only, the path "/" when there is none, and
    // a port of 1-65535 written in decimal digits alone.
    if (!parts || parts->scheme != "http") return false;
    path = parts->path.empty() ? std::string("/") : std::string(parts->path);
    port = 80;
    if (parts->port) {
        const std::string_view digits = *parts->port;
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        unsigned long value = 0;
        for (const char digit : digits) value = value * 10 + static_cast<unsigned long>(digit - '0');
        if (value == 0 || value > 65535) return false;
        port = static_cast<unsigned short>(value);
    }
    host.assign(parts->host.data(), parts->host.size());
    return !host.empty();
}

HttpFetcher::Outcome PlainHttpFetcher::fetch(const char* url, char* buffer, std::size_t capacity,
                                             std::size_t& received) {
    received = 0;
    std::string host, path;
    unsigned short port = 0;
    sockaddr_in destination{};
    if (!split_http_url(url, host, port, path) || !resolve_ipv4(host, port, destination)) return Outcome::open_failed;
    net::Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket.valid()) return Outcome::session_failed;
    if (!net::connect_with_timeout(socket.get(), destination, timeout_ms_)) return Outcome::open_failed;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: IP retriever\r\n" +
                          "Cache-Control: no-cache\r\n\r\n";
    if (!send_all(socket.get(), request)) return Outcome::open_failed;

    // Like WinINet, the URL counts as open once the reply's header block has arrived; the body
    // then fills the caller's buffer until it is full, the server closes, or the time is up.
    std::string reply;
    std::size_t body_start = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    char chunk[2048];
    for (;;) {
        std::size_t body_size = body_start == std::string::npos ? 0 : reply.size() - body_start;
        if (body_size >= capacity) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || net::wait_readable(socket.get(), static_cast<int>(left.count())) != 1) {
            if (body_start == std::string::npos) return Outcome::open_failed;
            if (body_size == 0) return Outcome::read_failed;
            break;  // some of the body came: that is what one read would have returned
        }
        int count = ::recv(socket.get(), chunk, sizeof chunk, 0);
        if (count < 0) return body_start == std::string::npos ? Outcome::open_failed : Outcome::read_failed;
        if (count == 0) {
            if (body_start == std::string::npos) return Outcome::open_failed;
            break;
        }
        reply.append(chunk, static_cast<std::size_t>(count));
        if (body_start == std::string::npos) {
            std::size_t end = reply.find("\r\n\r\n");
            if (end != std::string::npos) {
                if (reply.compare(0, 5, "HTTP/") != 0) return Outcome::open_failed;
                body_start = end + 4;
            } else if (reply.size() > header_limit) {
                return Outcome::open_failed;
            }
        }
    }
    std::size_t body_size = reply.size() - body_start;
    received = body_size < capacity ? body_size : capacity;
    std::memcpy(buffer, reply.data() + body_start, received);
    return Outcome::received;
}

}  // namespace online
