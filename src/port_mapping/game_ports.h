// The game's own numbers and texts for a port mapping: nothing here is configurable.
#pragma once

#include <cstdint>

namespace port_mapping {

// UPNPNAT as the game sets it up: five attempts; the second value is unused by the client.
constexpr int upnp_attempts = 5;
constexpr int upnp_reserved_value = 10;

// The host's game port, forwarded UDP to the same port inside with the game's description
// and lease.
constexpr const char* mapping_description = "VORSK";
constexpr const char* mapping_protocol = "UDP";
constexpr std::uint16_t host_game_port = 3658;
constexpr std::uint32_t mapping_lease_seconds = 86400;

// The lobby's reachability probe arrives from the internet on this port, where the plug-in's
// responder answers it.
constexpr std::uint16_t probe_port = 9901;
constexpr const char* probe_mapping_description = "VORSK probe";

// UPnP's "until removed": the lease routers that refuse any other accept.
constexpr std::uint32_t permanent_lease_seconds = 0;

// Giving back a port a PCP or NAT-PMP gateway assigned other than the one asked for: a release
// asks for little and a gateway on the LAN answers in milliseconds.
constexpr int release_budget_ms = 500;

}  // namespace port_mapping
