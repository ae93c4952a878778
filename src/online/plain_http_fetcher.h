// A minimal HTTP/1.0 GET over the socket layer, standing in for WinINet where there is none:
// the same outcomes for the same situations, so the whole query runs natively.
#pragma once

#include <string>

#include "online/address_query.h"

namespace online {

class PlainHttpFetcher : public HttpFetcher {
public:
    // timeout_ms bounds the connection and, separately, the wait for the reply.
    explicit PlainHttpFetcher(int timeout_ms = 10000) : timeout_ms_(timeout_ms) {}
    Outcome fetch(const char* url, char* buffer, std::size_t capacity, std::size_t& received) override;

private:
    int timeout_ms_;
};

// Splits "http://host[:port]/path"; false for anything else.
bool split_http_url(const char* url, std::string& host, unsigned short& port, std::string& path);

}  // namespace online
