// The UPnP mapping trigger: the host's local address, mapped on the home router when it is new.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "online/mapping_keeper.h"

struct PluginState;

namespace online {

// The UPnP client steps the mapping trigger uses (UPNPNAT in the plug-in, fakes in tests).
class PortMappingClient {
public:
    virtual ~PortMappingClient() = default;
    virtual bool init(int attempts, int reserved_value) = 0;
    virtual bool discovery() = 0;
    virtual bool add_port_mapping(const char* description, const char* internal_client, unsigned short external_port,
                                  unsigned short internal_port, const char* protocol, unsigned int lease_duration) = 0;
    // The other ways to the same mapping for `ip`, tried when discovery or the add fails and
    // within the same attempt (mapping_fallback.h). True when one of them mapped the port.
    virtual bool fallback_map(std::uint32_t ip) {
        (void)ip;
        return false;
    }
    // What the last successful add or fallback mapped, for the keeper.
    virtual std::vector<KeptMapping> kept_mappings() const { return {}; }
};

// Receives the mappings of a new address to keep them (the process's keeper in the plug-in).
using KeptMappingsSink = std::function<void(std::vector<KeptMapping>)>;

// Makes one client for one mapping attempt; it is destroyed before the trigger returns.
using PortMappingClientFactory = std::function<std::unique_ptr<PortMappingClient>()>;

// Called with the host's local address: maps the host's game port to it when the address is new
// (non-zero, not loopback, not the last one mapped) and UPnP is wanted; when discovery or the
// add fails, the client's fallback gets its turn. What it mapped goes to `keep`, if given.
// Returns ip unchanged.
std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client,
                               const KeptMappingsSink& keep = {});

}  // namespace online
