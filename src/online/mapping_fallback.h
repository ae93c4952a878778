// The other ways to map the host's game port when the UPnP attempt of version 1 fails, tried
// in order within the same attempt's deadline: the gateway's WAN connection service that the
// gateway search found (upnp/gateway_search.h; version 1 or 2), or else the IGD version-2 service
// of the description the attempt fetched last, then PCP and NAT-PMP at the default gateway.
// A mapping counts only with the game port outside too, since the lobby tells other players
// that port; any other port assigned is released again. Nothing here deletes or changes a
// mapping of another machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pcp_natpmp/port_map.h"
#include "upnp/wan_service.h"

class UPNPNAT;

namespace online {

// What the fallback asks of the network (real in the plug-in, fakes in tests).
class FallbackNetwork {
public:
    virtual ~FallbackNetwork() = default;
    // The WAN connection service for the UPnP step (fallback_upnp_service), if any.
    virtual std::optional<upnp::WanService> upnp_service() = 0;
    virtual bool upnp_add(const upnp::WanService& service, const std::string& internal_client) = 0;
    // 0 when there is none.
    virtual std::uint32_t default_gateway() = 0;
    virtual pcp_natpmp::PortMapResult map_udp(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                                        std::uint32_t client_address) = 0;
    virtual void release(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                         std::uint32_t client_address, const pcp_natpmp::PortMapResult& mapping) = 0;
};

enum class FallbackWay { none, upnp_service, pcp, natpmp };

// Tries the ways in order for UDP game port -> ip:game port with the game's lease; stops at
// the first that maps. Every step draws on the thread's current net::Attempt: PCP gets at
// most half of what is left, NAT-PMP the rest. Returns the way that mapped, or none.
FallbackWay map_by_fallback(FallbackNetwork& network, std::uint32_t ip);

// The service for the UPnP step: the one the gateway search found, whatever its version; without
// one, the version-2 service of the description fetched last (a version-1 one there has had its
// turn in the exact steps already).
std::optional<upnp::WanService> fallback_upnp_service(const std::optional<upnp::WanService>& searched,
                                                      const std::string& last_description,
                                                      const std::string& last_describe_url);

// The real network: the service the gateway search found (`searched`, none when it found
// nothing), else the description `client` fetched last.
std::unique_ptr<FallbackNetwork> make_network_fallback(const UPNPNAT& client,
                                                       std::optional<upnp::WanService> searched = std::nullopt);

}  // namespace online
