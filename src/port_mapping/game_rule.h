// The game's mapping rule in one place: which ports are asked for, in which order, with which
// lease and within which deadline, and what counts as mapped. The plug-in's trigger and
// router_check's doctor both run one attempt through here, and the attempt's report says what
// happened at each step and what is mapped now (with what renewing it needs).
//
// The order for one local address:
//   1. UPNPNAT: init(5, 10), discovery, AddPortMapping "VORSK" ip 3658 3658 UDP 86400, exactly
//      as the game always asked.
//   2. When that is refused with 725 (only permanent leases) or 402 (invalid arguments), the
//      same request to the same service with lease 0.
//   3. When UPNPNAT gave up: the fallback ways (fallback.h): the service the gateway search
//      found, else the IGD version-2 service of the last description fetched (with the same
//      lease-0 retry), PCP, NAT-PMP.
//   4. With the lobby's probe port wanted: UDP 9901 to the same address, the same way that
//      mapped 3658, only after 3658's requests.
// Everything draws on the one deadline of the thread's current net::Attempt.
#pragma once

#include <cstdint>
#include <functional>

#include "port_mapping/mapping_report.h"

namespace port_mapping {

class GatewayClient;

// One whole attempt for `ip` with `client` (on the thread whose net::Attempt bounds it).
MappingReport map_game_ports(GatewayClient& client, std::uint32_t ip, const MappingOptions& options);

}  // namespace port_mapping
