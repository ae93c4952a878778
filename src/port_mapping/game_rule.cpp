/*
 * Runs one whole mapping attempt: the client's own UPnP request first, then the fallback ways if
 * that did not map the game port. The report is filled along the way and is the only result, so
 * refusals and early stops are read from it. The client must be initialised before discovery, and
 * discovery must succeed before a port is requested through it.
 */
#include "port_mapping/game_rule.h"

#include <utility>

#include "net/ipv4.h"
#include "port_mapping/fallback.h"
#include "port_mapping/gateway_client.h"

namespace port_mapping {

namespace {

// UPNPNAT's AddPortMapping of `port`, with the lease-0 retry.
std::optional<std::uint32_t> add_by_upnpnat(GatewayClient& client, const std::optional<upnp::WanService>& service,
                                            const std::string& internal_client, std::uint16_t port,
                                            const char* description, std::uint32_t first_lease, MappingReport& report) {
    // The service is used only to label the report; the client is not told which one to ask, so
    // the request goes out even when it is empty.
    for (std::optional<std::uint32_t> lease = first_lease; lease; ) {
        const UpnpAddAnswer answer =
            client.add_port_mapping(description, internal_client.c_str(), port, port, mapping_protocol, *lease);
        record_upnp_add(report, Way::upnp_v1, service, port, description, *lease, answer);
        if (answer.accepted) return lease;
        lease = lease_after(*lease, answer);
    }
    return std::nullopt;
}

void run_steps(GatewayClient& client, std::uint32_t ip, const MappingOptions& options, MappingReport& report) {
    client.init(upnp_attempts, upnp_reserved_value);
    report.discovery_found = client.discovery();
    report.search_ended_ms = attempt_elapsed_ms();
    report.describe_url = client.describe_url();
    if (report.discovery_found) {
        const std::optional<upnp::WanService> service = client.upnp_service();
        // Without a service to show, the hook is not consulted and the request goes ahead. When it
        // declines, the return below skips the fallback too.
        if (options.before_upnp_add && service && !options.before_upnp_add(*service)) {
            report.stopped_before_add = true;
            return;
        }
        const std::string internal_client = net::format_ipv4(ip);
        // The game's own request goes first, unchanged; the probe port only after it.
        if (const auto lease = add_by_upnpnat(client, service, internal_client, host_game_port, mapping_description,
                                              mapping_lease_seconds, report)) {
            if (options.probe_port)
                add_by_upnpnat(client, service, internal_client, probe_port, probe_mapping_description, *lease, report);
            return;
        }
    }
    // Reached both when discovery found nothing and when the game port was refused.
    if (FallbackNetwork* network = client.fallback_network()) {
        map_by_fallback(*network, ip, options, report);
    } else if (client.fallback_map(ip)) {
        // fallback_map answers only yes or no, so the step is filled with what was asked for, not
        // with figures a gateway reported.
        MappingStep step;
        step.way = Way::client_fallback;
        step.port = host_game_port;
        step.lease_asked = mapping_lease_seconds;
        step.answered = step.mapped = true;
        step.external_port = host_game_port;
        report.add_step(step);
        report.add_mapped(step, mapping_description);
    }
}

}  // namespace

MappingReport map_game_ports(GatewayClient& client, std::uint32_t ip, const MappingOptions& options) {
    MappingReport report;
    report.local_address = ip;
    run_steps(client, ip, options, report);
    // Stamped here rather than in run_steps, so that its early returns are covered as well.
    report.ended_ms = attempt_elapsed_ms();
    return report;
}

}  // namespace port_mapping
