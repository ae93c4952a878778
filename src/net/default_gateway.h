// The IPv4 default route's gateway, where the PCP/NAT-PMP server of a home router listens, and
// this machine's address toward it. Addresses are in host order (first dotted number most
// significant); 0 means none.
#pragma once

#include <cstdint>
#include <string>

namespace net {

// The gateway of the default route with the lowest metric in the routing table: /proc/net/route
// natively, IP Helper's forward table on Windows. 0 when there is no default route through a
// gateway.
std::uint32_t default_gateway();

// Natively: the same choice from the text of /proc/net/route (header line, then one route per line with
// the destination, gateway and mask as little-endian hex and the flags in hex).
std::uint32_t default_gateway_from_proc_route(const std::string& table);

// The local address the system would send from to reach `destination` (no packet is sent), or
// 0 when there is no route.
std::uint32_t local_address_toward(std::uint32_t destination);

}  // namespace net
