#include "online/mapping_fallback.h"

#include <algorithm>
#include <utility>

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

// One PCP or NAT-PMP mapping: true only with the game port outside.
bool map_at_gateway(FallbackNetwork& network, const net::Attempt& attempt, pcp_natpmp::PortMapProtocol protocol,
                    pcp_natpmp::PortMapGateway gateway, std::uint32_t ip) {
    if (gateway.budget_ms <= 0) return false;
    const pcp_natpmp::PortMapResult result = network.map_udp(protocol, gateway, ip);
    if (!result.succeeded()) return false;
    if (result.external_port == host_game_port) return true;
    // Another port outside is of no use to the lobby's players; give it back.
    gateway.budget_ms = std::min(release_budget_ms, attempt.allowance_ms(release_budget_ms));
    if (gateway.budget_ms > 0) network.release(protocol, gateway, ip, result);
    return false;
}

class LiveFallbackNetwork : public FallbackNetwork {
public:
    LiveFallbackNetwork(const UPNPNAT& client, std::optional<upnp::WanService> searched)
        : client_(client), searched_(std::move(searched)) {}

    std::optional<upnp::WanService> upnp_service() override {
        return fallback_upnp_service(searched_, upnp::UpnpnatInspector::description_text(client_),
                                     upnp::UpnpnatInspector::describe_url(client_));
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
    std::optional<upnp::WanService> searched_;
};

}  // namespace

std::optional<upnp::WanService> fallback_upnp_service(const std::optional<upnp::WanService>& searched,
                                                      const std::string& last_description,
                                                      const std::string& last_describe_url) {
    if (searched) return searched;
    std::optional<upnp::WanService> service = upnp::find_wan_service(last_description, last_describe_url);
    if (!service || service->version != 2) return std::nullopt;
    return service;
}

FallbackWay map_by_fallback(FallbackNetwork& network, std::uint32_t ip) {
    net::AttemptScope scope;
    net::Attempt& attempt = scope.attempt();
    if (attempt.out_of_time()) return FallbackWay::none;

    if (std::optional<upnp::WanService> service = network.upnp_service()) {
        if (network.upnp_add(*service, format_ipv4_address(ip))) return FallbackWay::upnp_service;
    }

    const std::uint32_t gateway_address = network.default_gateway();
    if (gateway_address == 0) return FallbackWay::none;
    pcp_natpmp::PortMapGateway gateway;
    gateway.address = gateway_address;
    // A silent gateway must leave NAT-PMP its turn: PCP takes at most half of what is left.
    const int left_ms = attempt.allowance_ms(net::exchange_limits().attempt_budget_ms);
    gateway.budget_ms = left_ms / 2;
    if (map_at_gateway(network, attempt, pcp_natpmp::PortMapProtocol::pcp, gateway, ip)) return FallbackWay::pcp;
    gateway.budget_ms = attempt.allowance_ms(left_ms);
    if (map_at_gateway(network, attempt, pcp_natpmp::PortMapProtocol::natpmp, gateway, ip)) return FallbackWay::natpmp;
    return FallbackWay::none;
}

std::unique_ptr<FallbackNetwork> make_network_fallback(const UPNPNAT& client, std::optional<upnp::WanService> searched) {
    return std::make_unique<LiveFallbackNetwork>(client, std::move(searched));
}

}  // namespace online
