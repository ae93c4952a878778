// The UPnP mapping trigger: the host's local address, mapped on the home router when it is new.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "online/game_port_mapping.h"
#include "upnp/wan_service.h"

struct PluginState;

namespace online {

class FallbackNetwork;

// The UPnP client steps the mapping rule uses (UPNPNAT in the plug-in, fakes in tests).
class PortMappingClient {
public:
    virtual ~PortMappingClient() = default;
    virtual bool init(int attempts, int reserved_value) = 0;
    virtual bool discovery() = 0;
    virtual bool add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                                  unsigned short internal_port, const char* protocol, unsigned int lease_duration) = 0;
    // The UPnP fault code of the last control answer (0 without one).
    virtual int last_fault_code() { return 0; }
    virtual std::string last_fault_text() { return {}; }
    // The service discovery found, and the last description URL fetched, when known.
    virtual std::optional<upnp::WanService> upnp_service() { return std::nullopt; }
    virtual std::string describe_url() { return {}; }
    // The network the fallback ways use (mapping_fallback.h), for a client that has one.
    virtual FallbackNetwork* fallback_network() { return nullptr; }
    // A client without such a network: its own fallback for `ip`, true when it mapped the port.
    virtual bool fallback_map(std::uint32_t ip) {
        (void)ip;
        return false;
    }
};

// Makes one client for one mapping attempt; it is destroyed before the trigger returns.
using PortMappingClientFactory = std::function<std::unique_ptr<PortMappingClient>()>;

// Called with the host's local address: maps the host's game port to it when the address is new
// (non-zero, not loopback, not the last one mapped) and UPnP is wanted, by the game's rule
// (game_port_mapping.h); with "Online" ticked too, the lobby's probe port as well. Returns ip
// unchanged.
std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client);
// The same, handing the report of an attempt that mapped the game port to `mapped`.
std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client,
                               const MappingReportSink& mapped);

}  // namespace online
