/*
 * Provides network peers with controlled behaviour on real sockets: an HTTP server with several
 * reply modes, a port that refuses, a listener whose queue is full, and a scripted SSDP responder.
 * The HTTP server and the responder each open their socket in the constructor, then start one
 * thread that waits in short slices and checks stop_ between them. Their destructors set stop_ and
 * join that thread. What arrives is recorded under a mutex, so a test can read it while the thread
 * is still running.
 */
#include "fake_router.h"

#include <cstring>

namespace test_peers {

namespace {

// Length of one wait slice in milliseconds; a longer one makes the destructors slower to return.
constexpr int poll_ms = 20;

// Both arguments are in host order and are converted here, so callers must not apply htonl or
// htons first.
sockaddr_in ipv4(std::uint32_t host_order_address, unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host_order_address);
    address.sin_port = htons(port);
    return address;
}

sockaddr_in loopback(unsigned short port) { return ipv4(INADDR_LOOPBACK, port); }

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Asks the system which port a bind to port 0 received. If the call fails, the zeroed address
// makes the result 0.
unsigned short bound_port(net::SocketHandle socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A TCP listener on `address` and `port` (0: a free one, reported back); on failure the
// listener is left invalid.
bool listen_on(net::Socket& listener, std::uint32_t host_order_address, int backlog, bool reuse_address,
               unsigned short& port) {
    listener.reset(socket(AF_INET, SOCK_STREAM, 0));
    int reuse = 1;
    // Must come before the bind; it lets a fixed port be taken again while old connections on it
    // are still in TIME_WAIT.
    if (reuse_address) setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = ipv4(host_order_address, port);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), backlog) != 0) {
        listener.reset();
        return false;
    }
    // Written only on success, so after a failure port still holds the requested value.
    port = bound_port(listener.get());
    return true;
}

// True once `request` holds its headers and the body its Content-Length announces.
bool request_complete(const std::string& request) {
    // With the blank line found at offset 60 the body starts at 64, so "Content-Length: 5" makes
    // the request complete at 69 bytes.
    std::size_t header_end = request.find("\r\n\r\n");
    if (header_end == std::string::npos) return false;
    std::size_t length_at = request.find("Content-Length:");
    // A match past the header end is body text, not a header. Without the header, as in a plain
    // GET, the request is complete at the blank line.
    if (length_at == std::string::npos || length_at > header_end) return true;
    std::size_t length = std::strtoul(request.c_str() + length_at + std::strlen("Content-Length:"), nullptr, 10);
    return request.size() - (header_end + 4) >= length;
}

}  // namespace

// Each line in extra_headers must end with its own CRLF, because only the blank line after the
// headers is added here. For the body "<ok/>" the length header reads 5.
std::string http_response(const std::string& status_line, const std::string& body, bool with_length,
                          const std::string& extra_headers) {
    std::string response = "HTTP/1.1 " + status_line + "\r\n" + extra_headers;
    if (with_length) response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return response + "\r\n" + body;
}

FakeHttpServer::FakeHttpServer(HttpReply reply, std::uint32_t address, unsigned short port)
    : reply_(std::move(reply)), address_(address), port_(port) {
    // listen_on replaces a port_ of 0 with the one assigned. Up to about 16 further connections
    // can queue while one is being answered.
    if (!listen_on(listener_, address_, 16, true, port_)) {
        // Port 0 is the sign of failure that callers test for.
        port_ = 0;
        return;
    }
    // Started last, when the listener and port_ are final.
    thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
    return "http://" + dotted(address_) + ":" + std::to_string(port_) + path;
}

// Returns a copy, so the caller can go through it while the thread records more.
std::vector<std::string> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    return requests_;
}

void FakeHttpServer::serve() {
    // Connections are served one after another: the client under test makes one at a time.
    while (!stopping()) {
        // Waiting first keeps accept from blocking, which would leave the destructor stuck in
        // join.
        if (net::wait_readable(listener_.get(), poll_ms) != 1) continue;
        net::Socket client(accept(listener_.get(), nullptr, nullptr));
        if (!client.valid()) continue;
        // Counted on accept, so a client that never sends a full request is included.
        ++connections_;
        answer(client.get());
    }
}

// Reads one request, records it, then replies as the mode says. The connection closes when serve()
// drops its socket after this returns, so a mode that must stay open may not return early.
void FakeHttpServer::answer(net::SocketHandle client) {
    std::string request;
    char piece[4096];
    // A client that stalls halfway is recorded and answered after five seconds, with whatever it
    // has sent by then.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stopping() && !request_complete(request) && std::chrono::steady_clock::now() < give_up) {
        if (net::wait_readable(client, poll_ms) != 1) continue;
        int received = net::receive(client, piece, sizeof piece);
        if (received <= 0) break;
        request.append(piece, static_cast<std::size_t>(received));
    }
    {
        // Recorded before the reply goes out, so a client that already has its answer finds its
        // request in requests().
        std::lock_guard<std::mutex> lock(requests_mutex_);
        requests_.push_back(request);
    }
    // Discards incoming data, but the reads are needed: they are how the client's close is
    // noticed.
    auto hold_open = [this, client] {
        // Until the client gives up (closes) or the server stops.
        char sink[4096];
        while (!stopping()) {
            if (net::wait_readable(client, poll_ms) != 1) continue;
            if (net::receive(client, sink, sizeof sink) <= 0) return;
        }
    };
    switch (reply_.mode) {
    case ReplyMode::close_after_reply: {
        // respond is consulted in this mode alone; the others send bytes or nothing.
        const std::string bytes = reply_.respond ? reply_.respond(request) : reply_.bytes;
        net::send_bytes(client, bytes.data(), bytes.size());
        return;
    }
    case ReplyMode::keep_open:
        net::send_bytes(client, reply_.bytes.data(), reply_.bytes.size());
        hold_open();
        return;
    case ReplyMode::silent:
        hold_open();
        return;
    case ReplyMode::drip:
        // At the default interval of 1000 ms a 300-byte reply takes about five minutes.
        for (char byte : reply_.bytes) {
            if (net::send_bytes(client, &byte, 1) != 1) return;
            const auto next = std::chrono::steady_clock::now() + reply_.drip_interval;
            while (!stopping() && std::chrono::steady_clock::now() < next) net::sleep_ms(poll_ms);
            if (stopping()) return;
        }
        hold_open();
        return;
    case ReplyMode::flood: {
        if (net::send_bytes(client, reply_.bytes.data(), reply_.bytes.size()) < 0) return;
        // At the default flood_bytes of 100 MiB this is 1600 pieces if each is sent whole.
        const std::string filler(64 * 1024, 'x');
        std::size_t sent = 0;
        while (!stopping() && sent < reply_.flood_bytes) {
            // When the client stops reading, the send buffer fills; waiting in slices keeps the
            // loop able to stop.
            if (net::wait_writable(client, poll_ms) != 1) continue;
            int now = net::send_bytes(client, filler.data(), filler.size());
            if (now < 0) return;  // the client has closed: it stopped reading
            sent += static_cast<std::size_t>(now);
        }
        return;
    }
    }
}

unsigned short refused_port() {
    net::Socket probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    // Bound but never put into listening state.
    bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The port the system just handed out is free again once the probe closes: nothing
    // listens there, so a connect is refused.
    return bound_port(probe.get());
}

BlackHole::BlackHole() {
    // A backlog of 0 leaves room for exactly one connection that nobody accepts.
    if (!listen_on(listener_, INADDR_LOOPBACK, 0, false, port_)) return;
    net::Socket filler(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in destination = loopback(port_);
    // Kept as a member because the queue slot is occupied only while this connection exists. If
    // the connect fails, filler_ stays invalid and ready() reports false.
    if (filler.valid() && net::connect_with_timeout(filler.get(), destination, 1000)) filler_ = std::move(filler);
}

std::string BlackHole::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

FakeSsdpResponder::FakeSsdpResponder(std::vector<Answer> answers, std::uint32_t interface_address)
    : answers_(std::move(answers)) {
    socket_.reset(socket(AF_INET, SOCK_DGRAM, 0));
    int reuse = 1;
    setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(1900);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    membership.imr_interface.s_addr = htonl(interface_address);
    // On failure the socket is reset, which is what makes ready() false, and no thread starts.
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        socket_.reset();
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

FakeSsdpResponder::~FakeSsdpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeSsdpResponder::searches() const {
    std::lock_guard<std::mutex> lock(searches_mutex_);
    return searches_;
}

std::vector<std::string> FakeSsdpResponder::searches(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(searches_mutex_);
    // The predicate covers searches that arrived before the call as well as spurious wake-ups. A
    // count of 0 returns at once, and a time-out returns what has come so far.
    search_arrived_.wait_for(lock, limit, [&] { return searches_.size() >= count; });
    return searches_;
}

void FakeSsdpResponder::serve() {
    std::vector<char> buffer(65536);
    while (!stop_) {
        if (net::wait_readable(socket_.get(), poll_ms) != 1) continue;
        sockaddr_in from{};
        int received = net::receive_datagram(socket_.get(), buffer.data(), buffer.size(), &from);
        // Only errors are skipped: an empty datagram is recorded and answered too, and nothing
        // checks that the text is a search.
        if (received < 0) continue;
        {
            // The lock ends with this block, so readers are not held up during the delays below.
            std::lock_guard<std::mutex> lock(searches_mutex_);
            searches_.emplace_back(buffer.data(), static_cast<std::size_t>(received));
        }
        search_arrived_.notify_all();
        for (const Answer& answer : answers_) {
            // Each delay runs from the previous send: delays of 100 and 200 ms send at about 100
            // and 300 ms. Later searches wait in the socket until the whole script has run.
            const auto due = std::chrono::steady_clock::now() + answer.delay;
            while (!stop_ && std::chrono::steady_clock::now() < due) net::sleep_ms(5);
            if (stop_) return;
            sendto(socket_.get(), answer.datagram.data(), answer.datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
    }
}

// The ST is fixed at upnp:rootdevice whatever the search asked for.
std::string ssdp_answer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nUSN: uuid:fake::upnp:rootdevice\r\n"
           "EXT:\r\nSERVER: Fake/1.0 UPnP/1.1 Router/1.0\r\nLOCATION: " +
           location + "\r\n\r\n";
}

}  // namespace test_peers
