// The other ways to map the host's game port when the UPnP attempt of version 1 fails, tried
// in order within the same attempt's deadline: the gateway's IGD version-2 service (when the
// description the attempt fetched last is one), then PCP and NAT-PMP at the default gateway.
// A mapping counts only with the game port outside too, since the lobby tells other players
// that port; any other port assigned is released again. Nothing here deletes or changes a
// mapping of another machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "online/mapping_keeper.h"
#include "pcp_natpmp/port_map.h"
#include "upnp/wan_service.h"

class UPNPNAT;

namespace online {

// What the fallback asks of the network (real in the plug-in, fakes in tests).
class FallbackNetwork {
public:
    virtual ~FallbackNetwork() = default;
    // The version-2 WAN connection service of the last description fetched, if any.
    virtual std::optional<upnp::WanService> version2_service() = 0;
    virtual bool upnp_add(const upnp::WanService& service, const std::string& internal_client) = 0;
    // 0 when there is none.
    virtual std::uint32_t default_gateway() = 0;
    virtual pcp_natpmp::PortMapResult map_udp(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                                        std::uint32_t client_address) = 0;
    virtual void release(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                         std::uint32_t client_address, const pcp_natpmp::PortMapResult& mapping) = 0;
};

enum class FallbackWay { none, upnp_version2, pcp, natpmp };

// Tries the ways in order for UDP game port -> ip:game port with the game's lease; stops at
// the first that maps (a PCP or NAT-PMP grant of no time maps nothing). Every step draws on
// the thread's current net::Attempt: PCP gets at most half of what is left, NAT-PMP the rest.
// Returns the way that mapped, or none; `mapped`, when given, then says what to keep.
FallbackWay map_by_fallback(FallbackNetwork& network, std::uint32_t ip, KeptMapping* mapped = nullptr);

// The game port's mapping for ip as the keeper keeps it: added on a UPnP service, or granted
// by a PCP or NAT-PMP gateway.
KeptMapping kept_upnp_game_port(const upnp::WanService& service, std::uint32_t ip);
KeptMapping kept_gateway_game_port(KeptWay way, std::uint32_t gateway, std::uint32_t ip,
                                   const pcp_natpmp::PortMapResult& granted);

// The real network, reading the description `client` fetched last.
std::unique_ptr<FallbackNetwork> make_network_fallback(const UPNPNAT& client);

}  // namespace online
