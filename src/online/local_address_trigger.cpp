#include "online/local_address_trigger.h"

#include "core/plugin_state.h"
#include "net/ipv4.h"

namespace online {

LocalAddressOutcome on_local_address(PluginState& state, std::uint32_t ip, const GatewayClientFactory& make_client) {
    LocalAddressOutcome outcome;
    outcome.ip = ip;
    if (ip == 0 || ip == net::loopback_address || !state.use_upnp.load(std::memory_order_acquire) ||
        ip == state.mapped_local_ip) {
        return outcome;
    }
    std::unique_ptr<port_mapping::GatewayClient> client = make_client ? make_client() : nullptr;
    if (!client) return outcome;
    port_mapping::MappingOptions options;
    options.probe_port = state.online.load(std::memory_order_acquire);
    outcome.attempt = port_mapping::map_game_ports(*client, ip, options);
    if (outcome.attempt->game_port_mapped()) state.mapped_local_ip = ip;
    return outcome;
}

}  // namespace online
