#include "online/upnp_mapping_client.h"

#include <algorithm>
#include <optional>

#include "online/mapping_fallback.h"
#include "net/attempt_deadline.h"
#include "upnp/gateway_search.h"
#include "upnp/upnpnat.h"

namespace online {

namespace {

class UpnpnatClient : public PortMappingClient {
public:
    bool init(int attempts, int reserved_value) override { return nat_.init(attempts, reserved_value); }
    bool discovery() override { return nat_.discovery(); }
    bool add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                          unsigned short internal_port, const char* protocol, unsigned int lease_duration) override {
        return nat_.add_port_mapping(description, internal_client, external_port, internal_port, protocol,
                                     lease_duration);
    }
    bool fallback_map(std::uint32_t ip) override {
        return map_by_fallback(*make_network_fallback(nat_, searched_service()), ip) != FallbackWay::none;
    }

private:
    // What the gateway search found. It usually has ended long before the exact steps give up;
    // one still busy gets at most half of what is left, so PCP and NAT-PMP keep their turn.
    std::optional<upnp::WanService> searched_service() {
        const int left_ms = attempt_.allowance_ms(net::exchange_limits().attempt_budget_ms);
        return gateway_search_.finish(std::min(left_ms / 2, max_search_wait_ms)).service;
    }

    static constexpr int max_search_wait_ms = 1500;

    // One deadline for the whole attempt (search, description, control request, every retry
    // and pause), so a misbehaving router cannot hold the game's thread for longer. It starts
    // with the client and is the current attempt of this thread until the client goes, which
    // the trigger does on the thread that made it.
    net::Attempt attempt_;
    UPNPNAT nat_;
    // Started with the attempt, beside the exact steps (whose bytes it leaves alone); stopped and
    // joined when the client goes, before the attempt ends.
    upnp::GatewaySearch gateway_search_;
};

}  // namespace

std::unique_ptr<PortMappingClient> make_upnpnat_client() { return std::make_unique<UpnpnatClient>(); }

}  // namespace online
