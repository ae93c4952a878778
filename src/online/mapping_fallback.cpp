#include "online/mapping_fallback.h"

#include <algorithm>

#include "online/address_text.h"
#include "online/online_constants.h"
#include "net/attempt_deadline.h"
#include "net/default_gateway.h"
#include "upnp/soap_action.h"
#include "upnp/upnpnat_inspector.h"

namespace online {

namespace {

// A release asks for little and a gateway on the LAN answers in milliseconds.
constexpr int release_budget_ms = 500;

// One PCP or NAT-PMP mapping: a grant only with the game port outside, for some time.
std::optional<pcp_natpmp::PortMapResult> map_at_gateway(FallbackNetwork& network, const net::Attempt& attempt,
                                                  pcp_natpmp::PortMapProtocol protocol,
                                                  pcp_natpmp::PortMapGateway gateway, std::uint32_t ip) {
    if (gateway.budget_ms <= 0) return std::nullopt;
    const pcp_natpmp::PortMapResult result = network.map_udp(protocol, gateway, ip);
    // A lifetime of 0 is the answer to a deletion: nothing is forwarded.
    if (!result.succeeded() || result.lifetime == 0) return std::nullopt;
    if (result.external_port == host_game_port) return result;
    // Another port outside is of no use to the lobby's players; give it back.
    gateway.budget_ms = std::min(release_budget_ms, attempt.allowance_ms(release_budget_ms));
    if (gateway.budget_ms > 0) network.release(protocol, gateway, ip, result);
    return std::nullopt;
}

class LiveFallbackNetwork : public FallbackNetwork {
public:
    explicit LiveFallbackNetwork(const UPNPNAT& client) : client_(client) {}

    std::optional<upnp::WanService> version2_service() override {
        std::optional<upnp::WanService> service =
            upnp::find_wan_service(upnp::UpnpnatInspector::description_text(client_),
                                   upnp::UpnpnatInspector::describe_url(client_));
        if (!service || service->version != 2) return std::nullopt;
        return service;
    }
    bool upnp_add(const upnp::WanService& service, const std::string& internal_client) override {
        return upnp::add_port_mapping(service, mapping_description, internal_client.c_str(), host_game_port,
                                      host_game_port, mapping_protocol, mapping_lease_seconds)
            .succeeded();
    }
    std::uint32_t default_gateway() override { return net::default_gateway(); }
    pcp_natpmp::PortMapResult map_udp(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                                std::uint32_t client_address) override {
        return pcp_natpmp::map_udp(protocol, gateway, client_address, host_game_port, host_game_port, mapping_lease_seconds);
    }
    void release(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway, std::uint32_t client_address,
                 const pcp_natpmp::PortMapResult& mapping) override {
        pcp_natpmp::release(protocol, gateway, client_address, mapping);
    }

private:
    const UPNPNAT& client_;
};

}  // namespace

FallbackWay map_by_fallback(FallbackNetwork& network, std::uint32_t ip, KeptMapping* mapped) {
    net::AttemptScope scope;
    net::Attempt& attempt = scope.attempt();
    if (attempt.out_of_time()) return FallbackWay::none;

    if (std::optional<upnp::WanService> service = network.version2_service()) {
        if (network.upnp_add(*service, format_ipv4_address(ip))) {
            if (mapped) *mapped = kept_upnp_game_port(*service, ip);
            return FallbackWay::upnp_version2;
        }
    }

    const std::uint32_t gateway_address = network.default_gateway();
    if (gateway_address == 0) return FallbackWay::none;
    pcp_natpmp::PortMapGateway gateway;
    gateway.address = gateway_address;
    // A silent gateway must leave NAT-PMP its turn: PCP takes at most half of what is left.
    const int left_ms = attempt.allowance_ms(net::exchange_limits().attempt_budget_ms);
    gateway.budget_ms = left_ms / 2;
    if (auto granted = map_at_gateway(network, attempt, pcp_natpmp::PortMapProtocol::pcp, gateway, ip)) {
        if (mapped) *mapped = kept_gateway_game_port(KeptWay::pcp, gateway_address, ip, *granted);
        return FallbackWay::pcp;
    }
    gateway.budget_ms = attempt.allowance_ms(left_ms);
    if (auto granted = map_at_gateway(network, attempt, pcp_natpmp::PortMapProtocol::natpmp, gateway, ip)) {
        if (mapped) *mapped = kept_gateway_game_port(KeptWay::natpmp, gateway_address, ip, *granted);
        return FallbackWay::natpmp;
    }
    return FallbackWay::none;
}

KeptMapping kept_upnp_game_port(const upnp::WanService& service, std::uint32_t ip) {
    KeptMapping kept;
    kept.port = host_game_port;
    kept.protocol = mapping_protocol;
    kept.internal_client = ip;
    kept.way = KeptWay::upnp;
    kept.service = service;
    kept.description = mapping_description;
    kept.lease_seconds = mapping_lease_seconds;
    return kept;
}

KeptMapping kept_gateway_game_port(KeptWay way, std::uint32_t gateway, std::uint32_t ip,
                                   const pcp_natpmp::PortMapResult& granted) {
    KeptMapping kept;
    kept.port = host_game_port;
    kept.protocol = mapping_protocol;
    kept.internal_client = ip;
    kept.way = way;
    kept.gateway = gateway;
    kept.requested_lifetime = mapping_lease_seconds;
    kept.granted_lifetime = granted.lifetime;
    kept.epoch = granted.epoch;
    kept.nonce = granted.nonce;
    return kept;
}

std::unique_ptr<FallbackNetwork> make_network_fallback(const UPNPNAT& client) {
    return std::make_unique<LiveFallbackNetwork>(client);
}

}  // namespace online
