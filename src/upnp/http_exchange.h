// Bounded HTTP reads shared by every exchange of the UPnP client. Every read ends on peer close,
// on a complete response, on a few seconds of silence, at the attempt's deadline or on a size
// cap (net/attempt_deadline.h).
#pragma once

#include <cstddef>
#include <string>

#include "net/attempt_deadline.h"
#include "net/socket_layer.h"

namespace upnp {

// Values of UPNPNAT's `status`.
enum Status : int {
    initialised = 0,
    gateway_found = 1,
    tcp_connected = 2,
    service_found = 4,
    mapping_added = 5,
    mapping_deleted = 6,
    failed = 8,
};

// Largest piece taken by one receive call.
constexpr std::size_t receive_piece_bytes = 102400;
// Network-derived text copied into an error message is cut to this many bytes.
constexpr std::size_t max_quoted_bytes = 1024;

enum class ReadEnd { peer_closed, error, silence, deadline, size_cap, complete };

// True when `response` holds a whole HTTP response as far as its framing tells: the headers
// are complete and either the Content-Length body has arrived or, for chunked coding, the
// last (zero) chunk has. Responses without either run until the peer closes.
bool http_response_complete(const std::string& response);

// Appends what arrives on the connected socket to `response` until one of the ends above; the
// deadline is the attempt's.
ReadEnd read_http_response(net::SocketHandle socket, std::string& response, const net::ExchangeLimits& limits,
                           const net::Attempt& attempt);

// What one request on a connection got: the response as far as it came, and whether the
// attempt's deadline cut the exchange short (nothing sent for want of time, or the read cut).
struct ExchangeResult {
    std::string response;
    bool cut_by_deadline = false;
};

// One request on a connected socket, within the thread's current attempt (or one of its own):
// sends it (bounded by the silence time-out and the deadline), reads the response within the
// limits, then closes the socket and leaves it invalid.
ExchangeResult exchange_and_close(net::SocketHandle& socket, const std::string& request);

// `text` cut to max_quoted_bytes, for messages built from network data.
std::string quoted(const std::string& text);

}  // namespace upnp
