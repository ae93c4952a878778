#include "online/mapping_trigger.h"

#include "core/plugin_state.h"
#include "online/online_constants.h"

namespace online {

std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client) {
    return on_local_address(state, ip, make_client, MappingReportSink{});
}

std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client,
                               const MappingReportSink& mapped, const MappingReportSink& attempted) {
    if (ip == 0 || ip == loopback_address || !state.use_upnp.load(std::memory_order_acquire) ||
        ip == state.mapped_local_ip) {
        return ip;
    }
    std::unique_ptr<PortMappingClient> client = make_client ? make_client() : nullptr;
    if (!client) return ip;
    MappingOptions options;
    options.probe_port = state.online.load(std::memory_order_acquire);
    const MappingReport report = map_game_ports(*client, ip, options);
    if (attempted) attempted(report);
    if (report.game_port_mapped()) {
        state.mapped_local_ip = ip;
        if (mapped) mapped(report);
    }
    return ip;
}

}  // namespace online
