// The other ways to map the host's game port when the UPnP attempt of version 1 fails, tried
// in order within the same attempt's deadline: the gateway's WAN connection service that the
// gateway search found (upnp/gateway_search.h; version 1 or 2), or else the IGD version-2 service
// of the description the attempt fetched last, then PCP and NAT-PMP at the default gateway.
// A mapping counts only with the game port outside too, since the lobby tells other players
// that port; any other port assigned is released again. Nothing here deletes or changes a
// mapping of another machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pcp_natpmp/port_map.h"
#include "port_mapping/mapping_report.h"
#include "upnp/soap_action.h"
#include "upnp/wan_service.h"

namespace port_mapping {

// What the fallback asks of the network (real in the plug-in, fakes in tests).
class FallbackNetwork {
public:
    virtual ~FallbackNetwork() = default;
    // The WAN connection service for the UPnP step (fallback_upnp_service), if any.
    virtual std::optional<upnp::WanService> fallback_service() = 0;
    // AddPortMapping UDP port -> internal_client:port on the service.
    virtual upnp::SoapOutcome upnp_add(const upnp::WanService& service, const std::string& internal_client,
                                       std::uint16_t port, const char* description, std::uint32_t lease_seconds) = 0;
    // 0 when there is none.
    virtual std::uint32_t default_gateway() = 0;
    // UDP port -> client_address:port with the game's lease.
    virtual pcp_natpmp::PortMapResult map_udp(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                                              std::uint32_t client_address, std::uint16_t port) = 0;
    virtual void release(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                         std::uint32_t client_address, const pcp_natpmp::PortMapResult& mapping) = 0;
    // What the gateway's port-mapping server is known to speak by now (unknown when nobody asked).
    virtual pcp_natpmp::PortMapServer port_map_server() { return pcp_natpmp::PortMapServer::unknown; }
};

// Tries the ways in order for UDP game port -> ip:game port with the game's lease; stops at
// the first that maps, and then asks the same way for the probe port when `options` want it.
// Every step draws on the thread's current net::Attempt. A server known to speak PCP gets all of
// what is left for PCP, one known to speak only NAT-PMP is asked by NAT-PMP alone; of a server
// not heard from yet, PCP gets at most half of what is left and NAT-PMP the rest. Each request
// goes into `report`. Returns the way that mapped the game port, or nothing.
std::optional<Way> map_by_fallback(FallbackNetwork& network, std::uint32_t ip, const MappingOptions& options,
                            MappingReport& report);
// The game port only, without a report.
std::optional<Way> map_by_fallback(FallbackNetwork& network, std::uint32_t ip);

// The service for the UPnP step: the one the gateway search found, whatever its version, unless
// it is the one UPNPNAT has asked already (`tried_control_url`); without one, the version-2
// service of the description fetched last (a version-1 one there has had its turn in the exact
// steps already).
std::optional<upnp::WanService> fallback_upnp_service(const std::optional<upnp::WanService>& searched,
                                                      const std::string& last_description,
                                                      const std::string& last_describe_url,
                                                      const std::string& tried_control_url = {});

// The real exchanges of the fallback ways: the generic AddPortMapping, the default gateway,
// PCP and NAT-PMP with the game's lease. Which service to try, and what the gateway's
// port-mapping server speaks, are for the client that ran the attempt to say (it derives from
// this: upnpnat_gateway_client.h). `gateway_lookup` names the default gateway
// (net::default_gateway when empty).
class LiveFallbackNetwork : public FallbackNetwork {
public:
    explicit LiveFallbackNetwork(std::function<std::uint32_t()> gateway_lookup = {});

    upnp::SoapOutcome upnp_add(const upnp::WanService& service, const std::string& internal_client, std::uint16_t port,
                               const char* description, std::uint32_t lease_seconds) override;
    std::uint32_t default_gateway() override;
    pcp_natpmp::PortMapResult map_udp(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                                      std::uint32_t client_address, std::uint16_t port) override;
    void release(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                 std::uint32_t client_address, const pcp_natpmp::PortMapResult& mapping) override;

private:
    std::function<std::uint32_t()> gateway_lookup_;
};

}  // namespace port_mapping
