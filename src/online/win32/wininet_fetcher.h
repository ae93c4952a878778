// The external-address request through WinINet, made exactly once per query.
#pragma once

#include "online/address_query.h"

namespace online {

class WininetFetcher : public HttpFetcher {
public:
    Outcome fetch(const char* url, char* buffer, std::size_t capacity, std::size_t& received) override;
};

}  // namespace online
