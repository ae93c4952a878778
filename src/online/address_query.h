// The external-address query: one HTTP GET of the service's "/raw", the reply scanned as a
// dotted IPv4 address, the result published to the game's threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct PluginState;

namespace online {

// One HTTP request as the query makes it. Windows: WinINet; natively: a plain HTTP/1.0 GET.
class HttpFetcher {
public:
    enum class Outcome {
        received,        // body bytes (possibly none) are in the buffer
        session_failed,  // no internet handle
        open_failed,     // the URL could not be opened (name, connection, request)
        read_failed,     // the one read failed
    };
    virtual ~HttpFetcher() = default;
    // Makes the request and one read of up to capacity body bytes into buffer.
    virtual Outcome fetch(const char* url, char* buffer, std::size_t capacity, std::size_t& received) = 0;
};

// The body of the query thread. Publication order: the text, then `wan_ip`, then
// `ip_query_running` cleared. Returns true when an address was read.
bool run_address_query(PluginState& state, HttpFetcher& fetcher, const char* url);

}  // namespace online
