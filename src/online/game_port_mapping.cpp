#include "online/game_port_mapping.h"

#include <utility>

#include "online/address_text.h"
#include "online/mapping_fallback.h"
#include "online/mapping_trigger.h"

namespace online {

namespace {

// UPNPNAT's AddPortMapping of `port`, with the lease-0 retry. UPNPNAT says only whether it
// was accepted; the fault is what its control exchange left in the attempt.
std::optional<std::uint32_t> add_by_upnpnat(PortMappingClient& client, const std::optional<upnp::WanService>& service,
                                            const std::string& internal_client, std::uint16_t port,
                                            const char* description, std::uint32_t first_lease, MappingReport& report) {
    return add_upnp_mapping(report, false, service, port, description, first_lease, [&](std::uint32_t lease) {
        UpnpAddAnswer answer;
        answer.accepted =
            client.add_port_mapping(description, internal_client.c_str(), port, port, mapping_protocol, lease);
        if (!answer.accepted) {
            answer.fault = client.last_fault_code();
            if (answer.fault != 0) answer.fault_text = client.last_fault_text();
        }
        answer.answered = answer.accepted || answer.fault != 0;
        return answer;
    });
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

std::optional<std::uint32_t> add_upnp_mapping(MappingReport& report, bool version2,
                                              const std::optional<upnp::WanService>& service, std::uint16_t port,
                                              const char* description, std::uint32_t first_lease,
                                              const std::function<UpnpAddAnswer(std::uint32_t lease)>& ask) {
    std::uint32_t lease = first_lease;
    // At most two requests: the lease asked first, then lease 0 after a refusal that asks for it.
    for (int request = 0; request < 2; ++request) {
        const bool permanent = lease == permanent_lease_seconds;
        const MappingWay way = version2 ? (permanent ? MappingWay::upnp_v2_lease_zero : MappingWay::upnp_v2)
                                        : (permanent ? MappingWay::upnp_v1_lease_zero : MappingWay::upnp_v1_exact);
        const UpnpAddAnswer answer = ask(lease);
        MappingStep step;
        step.way = way;
        step.port = port;
        step.lease_asked = lease;
        step.answered = answer.answered;
        step.mapped = answer.accepted;
        step.upnp_fault = answer.accepted ? 0 : answer.fault;
        step.upnp_fault_text = answer.accepted ? std::string() : answer.fault_text;
        step.external_port = answer.accepted ? port : 0;
        step.lifetime = answer.accepted ? lease : 0;
        if (service) {
            step.service_type = service->service_type;
            step.control_url = service->control_url;
        }
        report.steps.push_back(step);
        if (answer.accepted) {
            MappedPort mapped;
            mapped.port = port;
            mapped.description = description;
            mapped.way = way;
            mapped.lifetime = lease;
            mapped.service = service;
            report.mapped.push_back(std::move(mapped));
            return lease;
        }
        if (permanent || !lease_zero_worth_asking(step.upnp_fault)) break;
        lease = permanent_lease_seconds;
    }
    return std::nullopt;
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
