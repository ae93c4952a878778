#include "online/mapping_trigger.h"

#include "core/plugin_state.h"
#include "online/address_text.h"
#include "online/online_constants.h"

namespace online {

std::uint32_t on_local_address(PluginState& state, std::uint32_t ip, const PortMappingClientFactory& make_client,
                               const KeptMappingsSink& keep) {
    if (ip == 0 || ip == loopback_address || !state.use_upnp.load(std::memory_order_acquire) ||
        ip == state.mapped_local_ip) {
        return ip;
    }
    std::unique_ptr<PortMappingClient> client = make_client ? make_client() : nullptr;
    if (!client) return ip;
    client->init(upnp_attempts, upnp_reserved_value);
    bool mapped = false;
    if (client->discovery()) {
        std::string internal_client = format_ipv4_address(ip);
        mapped = client->add_port_mapping(mapping_description, internal_client.c_str(), host_game_port, host_game_port,
                                          mapping_protocol, mapping_lease_seconds);
    }
    if (!mapped) mapped = client->fallback_map(ip);
    if (mapped) state.mapped_local_ip = ip;

    // Hand-over to the keeper, which keeps these instead of an earlier address's mappings.
    if (mapped && keep) keep(client->kept_mappings());

    return ip;
}

}  // namespace online
