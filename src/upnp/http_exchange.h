// Bounded HTTP reads and the limits shared by every exchange of the UPnP client. The client
// runs on the game's thread, so no wait may be unbounded: every read ends on peer close, on a
// complete response, on a few seconds of silence, on a total time cap or on a size cap.
#pragma once

#include <cstddef>
#include <string>

#include "upnp/socket_layer.h"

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

struct ExchangeLimits {
    int connect_timeout_ms = 2000;        // one TCP connection attempt
    int silence_timeout_ms = 3000;        // a read ends after this long without a byte
    int total_timeout_ms = 10000;         // a read ends after this long in any case
    std::size_t max_response_bytes = 1u << 20;
};

// The limits every UPNPNAT exchange uses. Process-wide and read at each exchange so that tests
// of hostile peers can shorten them; the product never changes them.
ExchangeLimits& exchange_limits();

// Largest piece taken by one receive call.
constexpr std::size_t receive_piece_bytes = 102400;
// Network-derived text copied into an error message is cut to this many bytes.
constexpr std::size_t max_quoted_bytes = 1024;

enum class ReadEnd { peer_closed, error, silence, time_cap, size_cap, complete };

// True when `response` holds a whole HTTP response as far as its framing tells: the headers
// are complete and either the Content-Length body has arrived or, for chunked coding, the
// last (zero) chunk has. Responses without either run until the peer closes.
bool http_response_complete(const std::string& response);

// Appends what arrives on the connected socket to `response` until one of the ends above.
ReadEnd read_http_response(net::SocketHandle socket, std::string& response, const ExchangeLimits& limits);

// One request on a connected socket: sends it (bounded by the silence time-out), reads the
// response within the limits, then closes the socket and leaves it invalid.
std::string exchange_and_close(net::SocketHandle& socket, const std::string& request);

// `text` cut to max_quoted_bytes, for messages built from network data.
std::string quoted(const std::string& text);

}  // namespace upnp
