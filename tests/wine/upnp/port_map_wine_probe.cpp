// The Windows side of the port-mapping pieces, for the Wine test:
//   port_map_wine_probe    prints the default gateway (IP Helper), the local address toward
//                          it, NAT-PMP's public address, then maps UDP 3658 by PCP and by
//                          NAT-PMP for that local address, one key=value line each
#include <chrono>
#include <cstdio>
#include <string>

#include "net/default_gateway.h"
#include "pcp_natpmp/port_map.h"

namespace {

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

using Clock = std::chrono::steady_clock;

void print(const char* what, const pcp_natpmp::PortMapResult& result, Clock::time_point start) {
    std::printf("%s answered=%d result=%d external_port=%u external_address=%s\n", what, result.answered ? 1 : 0,
                result.result_code, result.external_port,
                result.has_external_address ? dotted(result.external_address).c_str() : "none");
    std::printf("%s took_ms=%lld\n", what,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
}

}  // namespace

int main() {
    pcp_natpmp::PortMapGateway gateway;
    gateway.address = net::default_gateway();
    const std::uint32_t local = net::local_address_toward(gateway.address);
    std::printf("gateway=%s local=%s\n", dotted(gateway.address).c_str(), dotted(local).c_str());
    // The router in an emulated machine can be slow to change its rules: a generous budget.
    gateway.budget_ms = 5000;
    Clock::time_point start = Clock::now();
    print("public", pcp_natpmp::natpmp_public_address(gateway), start);
    start = Clock::now();
    print("pcp", pcp_natpmp::map_udp(pcp_natpmp::PortMapProtocol::pcp, gateway, local, 3658, 3658, 86400), start);
    start = Clock::now();
    print("natpmp", pcp_natpmp::map_udp(pcp_natpmp::PortMapProtocol::natpmp, gateway, local, 3658, 3658, 86400), start);
    std::fflush(stdout);
    return 0;
}
