#include "online/game_port_mapping.h"

#include <utility>

#include "online/address_text.h"
#include "online/mapping_fallback.h"
#include "online/mapping_trigger.h"

namespace online {

namespace {

// UPNPNAT's AddPortMapping of `port`, asked again with lease 0 when the router takes only
// that. The lease granted, or nothing.
std::optional<std::uint32_t> add_by_upnpnat(PortMappingClient& client, const std::optional<upnp::WanService>& service,
                                            const std::string& internal_client, std::uint16_t port,
                                            const char* description, std::uint32_t first_lease, MappingReport& report) {
    std::uint32_t lease = first_lease;
    // At most two requests: the lease asked first, then lease 0 after a refusal that asks for it.
    for (int request = 0; request < 2; ++request) {
        const MappingWay way = lease == permanent_lease_seconds ? MappingWay::upnp_v1_lease_zero : MappingWay::upnp_v1_exact;
        const bool accepted =
            client.add_port_mapping(description, internal_client.c_str(), port, port, mapping_protocol, lease);
        MappingStep step;
        step.way = way;
        step.port = port;
        step.lease_asked = lease;
        step.mapped = accepted;
        step.upnp_fault = accepted ? 0 : client.last_fault_code();
        if (step.upnp_fault != 0) step.upnp_fault_text = client.last_fault_text();
        step.answered = accepted || step.upnp_fault != 0;
        step.external_port = accepted ? port : 0;
        step.lifetime = accepted ? lease : 0;
        if (service) {
            step.service_type = service->service_type;
            step.control_url = service->control_url;
        }
        report.steps.push_back(step);
        if (accepted) {
            MappedPort mapped;
            mapped.port = port;
            mapped.description = description;
            mapped.way = way;
            mapped.lifetime = lease;
            mapped.service = service;
            report.mapped.push_back(std::move(mapped));
            return lease;
        }
        if (lease == permanent_lease_seconds || !lease_zero_worth_asking(step.upnp_fault)) break;
        lease = permanent_lease_seconds;
    }
    return std::nullopt;
}

}  // namespace

bool lease_zero_worth_asking(int upnp_fault) {
    return upnp_fault == upnp_only_permanent_leases || upnp_fault == upnp_invalid_args;
}

const char* mapping_way_name(MappingWay way) {
    switch (way) {
    case MappingWay::upnp_v1_exact: return "UPnP v1";
    case MappingWay::upnp_v1_lease_zero: return "UPnP v1 lease 0";
    case MappingWay::upnp_v2: return "UPnP v2";
    case MappingWay::upnp_v2_lease_zero: return "UPnP v2 lease 0";
    case MappingWay::pcp: return "PCP";
    case MappingWay::natpmp: return "NAT-PMP";
    case MappingWay::client_fallback: return "fallback";
    }
    return "";
}

bool is_upnp_way(MappingWay way) {
    return way == MappingWay::upnp_v1_exact || way == MappingWay::upnp_v1_lease_zero || way == MappingWay::upnp_v2 ||
           way == MappingWay::upnp_v2_lease_zero;
}

const MappedPort* MappingReport::mapped_port(std::uint16_t port) const {
    for (const MappedPort& entry : mapped)
        if (entry.port == port) return &entry;
    return nullptr;
}

std::string mapped_summary(const MappingReport& report) {
    if (!report.game_port_mapped()) return "UDP " + std::to_string(host_game_port) + " not mapped";
    std::string summary;
    for (const MappedPort& port : report.mapped) {
        if (!summary.empty()) summary += "; ";
        summary += "UDP " + std::to_string(port.port) + " through " + mapping_way_name(port.way);
    }
    return summary;
}

MappingReport map_game_ports(PortMappingClient& client, std::uint32_t ip, const MappingOptions& options) {
    MappingReport report;
    report.local_address = ip;
    client.init(upnp_attempts, upnp_reserved_value);
    report.discovery_found = client.discovery();
    report.describe_url = client.describe_url();
    if (report.discovery_found) {
        const std::optional<upnp::WanService> service = client.upnp_service();
        if (options.before_upnp_add && service && !options.before_upnp_add(*service)) {
            report.stopped_before_add = true;
            return report;
        }
        const std::string internal_client = format_ipv4_address(ip);
        // The game's own request goes first, unchanged; the probe port only after it.
        if (const auto lease = add_by_upnpnat(client, service, internal_client, host_game_port, mapping_description,
                                              mapping_lease_seconds, report)) {
            if (options.probe_port)
                add_by_upnpnat(client, service, internal_client, probe_port, probe_mapping_description, *lease, report);
            return report;
        }
    }
    if (FallbackNetwork* network = client.fallback_network()) {
        map_by_fallback(*network, ip, options, report);
    } else if (client.fallback_map(ip)) {
        MappingStep step;
        step.way = MappingWay::client_fallback;
        step.port = host_game_port;
        step.lease_asked = mapping_lease_seconds;
        step.answered = step.mapped = true;
        step.external_port = host_game_port;
        report.steps.push_back(step);
        MappedPort mapped;
        mapped.port = host_game_port;
        mapped.description = mapping_description;
        mapped.way = MappingWay::client_fallback;
        report.mapped.push_back(std::move(mapped));
    }
    return report;
}

}  // namespace online
