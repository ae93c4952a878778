#include "adapters_gather.h"

#include "net/default_gateway.h"

namespace doctor {

namespace {

// Any address on the internet picks the same route as a player's would; this one is kept for
// documentation (198.51.100.0/24) and the look-up connects a UDP socket only, sending nothing.
// It follows routes that cover the internet without being the default one (a VPN's 0.0.0.0/1
// and 128.0.0.0/1), which the default route alone would miss.
constexpr std::uint32_t internet_stand_in = (198u << 24) | (51u << 16) | (100u << 8) | 1u;

}  // namespace

AdapterSurvey survey_adapters(std::uint32_t router_address) {
    return survey_of(gather_adapter_facts(), router_address, net::local_address_toward(internet_stand_in));
}

}  // namespace doctor
