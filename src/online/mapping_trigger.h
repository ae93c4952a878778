// The UPnP mapping trigger: the host's local address, mapped on the home router when it is new.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "online/game_port_mapping.h"
#include "online/port_mapping_client.h"

struct PluginState;

namespace online {

// Makes one client for one mapping attempt; it is destroyed before the trigger returns.
using PortMappingClientFactory = std::function<std::unique_ptr<PortMappingClient>()>;

// Called with the host's local address: maps the host's game port to it when the address is new
// (non-zero, not loopback, not the last one mapped) and UPnP is wanted, by the game's rule
// (game_port_mapping.h); with "Online" ticked too, the lobby's probe port as well. Returns ip
// unchanged.
std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client);
// The same, handing the report of an attempt that mapped the game port to `mapped`, and the
// report of every attempt, mapped or not, to `attempted`.
std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client,
                               const MappingReportSink& mapped, const MappingReportSink& attempted = {});

}  // namespace online
