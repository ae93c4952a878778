// The trigger: the host's local address, as the game reports it, handed to the port mapping
// (src/port_mapping) when it is new; what the attempt did comes back as its report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "port_mapping/game_rule.h"
#include "port_mapping/gateway_client.h"

struct PluginState;

namespace online {

// Makes one client for one mapping attempt; it is destroyed before the trigger returns.
using GatewayClientFactory = std::function<std::unique_ptr<port_mapping::GatewayClient>()>;

struct LocalAddressOutcome {
    std::uint32_t ip = 0;  // what the game gets back: the address it reported, unchanged
    // The attempt made for the address, when it asked for one (mapped or not).
    std::optional<port_mapping::MappingReport> attempt;
};

// Called with the host's local address: maps the host's game port to it when the address is new
// (non-zero, not loopback, not the last one mapped) and UPnP is wanted, by the game's rule
// (port_mapping/game_rule.h); with "Online" ticked too, the lobby's probe port as well. Once the
// game port is mapped, the address is the last one mapped.
LocalAddressOutcome on_local_address(PluginState& state, std::uint32_t ip, const GatewayClientFactory& make_client);

}  // namespace online
