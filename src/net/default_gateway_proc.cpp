// The routing table as Linux shows it. Only the native builds read it, so the stream library
// stays out of the plug-in.
#include <fstream>
#include <sstream>

#include "net/default_gateway.h"

namespace net {

std::uint32_t default_gateway_from_proc_route(const std::string& table) {
    constexpr unsigned long route_up = 0x1;
    constexpr unsigned long route_gateway = 0x2;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    std::uint32_t best = 0;
    unsigned long best_metric = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string interface_name, destination, gateway, flags, references, use, metric, mask;
        if (!(fields >> interface_name >> destination >> gateway >> flags >> references >> use >> metric >> mask))
            continue;
        unsigned long destination_value = 0, gateway_value = 0, flags_value = 0, metric_value = 0, mask_value = 0;
        try {
            destination_value = std::stoul(destination, nullptr, 16);
            gateway_value = std::stoul(gateway, nullptr, 16);
            flags_value = std::stoul(flags, nullptr, 16);
            metric_value = std::stoul(metric, nullptr, 10);
            mask_value = std::stoul(mask, nullptr, 16);
        } catch (...) {
            continue;
        }
        if (destination_value != 0 || mask_value != 0 || gateway_value == 0 || gateway_value > 0xFFFFFFFFul) continue;
        if ((flags_value & (route_up | route_gateway)) != (route_up | route_gateway)) continue;
        if (best != 0 && metric_value >= best_metric) continue;
        // The kernel prints the address in memory order as a 32-bit little-endian number.
        const auto raw = static_cast<std::uint32_t>(gateway_value);
        best = (raw & 0xFFu) << 24 | (raw & 0xFF00u) << 8 | (raw & 0xFF0000u) >> 8 | raw >> 24;
        best_metric = metric_value;
    }
    return best;
}

std::uint32_t default_gateway() {
    std::ifstream file("/proc/net/route");
    if (!file) return 0;
    std::ostringstream text;
    text << file.rdbuf();
    return default_gateway_from_proc_route(text.str());
}

}  // namespace net
