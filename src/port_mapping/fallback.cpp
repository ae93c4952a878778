/*
 * Tries a UPnP service first and the default gateway's PCP and NAT-PMP server after it, stopping
 * at the first that grants the game port. The network object carries out the exchanges, while the
 * code here decides their order, their share of the time and what counts as mapped. One report
 * travels through the steps and collects refusals as well as grants. Time comes from a single
 * attempt, so what one way spends is gone for the next.
 */
#include "port_mapping/fallback.h"

#include <algorithm>
#include <utility>

#include "net/attempt_deadline.h"
#include "net/default_gateway.h"
#include "net/ipv4.h"
#include "port_mapping/game_ports.h"
#include "upnp/soap_action.h"

namespace port_mapping {

namespace {

Way way_of(pcp_natpmp::PortMapProtocol protocol) {
    return protocol == pcp_natpmp::PortMapProtocol::pcp ? Way::pcp : Way::natpmp;
}

// One PCP or NAT-PMP mapping of `port`: true only with the same port outside.
bool map_at_gateway(FallbackNetwork& network, const net::Attempt& attempt, pcp_natpmp::PortMapProtocol protocol,
                    pcp_natpmp::PortMapGateway gateway, std::uint32_t ip, std::uint16_t port, const char* description,
                    MappingReport& report) {
    // A share of nothing sends nothing and leaves no step in the report: with 1 ms left, PCP's
    // half is 1 / 2 = 0.
    if (gateway.budget_ms <= 0) return false;
    const pcp_natpmp::PortMapResult result = network.map_udp(protocol, gateway, ip, port);
    MappingStep step;
    step.way = way_of(protocol);
    step.port = port;
    step.lease_asked = mapping_lease_seconds;
    step.answered = result.answered;
    // -1 keeps silence apart from code 0, which would read as success.
    step.result_code = result.answered ? result.result_code : -1;
    step.external_port = result.external_port;
    step.lifetime = result.lifetime;
    step.external_address = result.has_external_address ? result.external_address : 0;
    step.gateway = gateway.address;
    // A grant of no time is no mapping, whatever the result code says.
    step.mapped = result.succeeded() && result.external_port == port && result.lifetime > 0;
    // Asked for 3658 and granted 40000 for 3600 s, the step stays unmapped and the grant is
    // released. A grant with lifetime 0 leaves nothing to release, so it skips this block.
    if (result.succeeded() && result.lifetime > 0 && !step.mapped) {
        // Another port outside is of no use to the lobby's players; give it back.
        gateway.budget_ms = std::min(release_budget_ms, attempt.allowance_ms(release_budget_ms));
        if (gateway.budget_ms > 0) network.release(protocol, gateway, ip, result);
        step.released = true;
    }
    report.add_step(step);
    if (!step.mapped) return false;
    // Kept for renewal: a PCP server knows the mapping by its nonce, so a later request has to
    // carry the same one.
    MappedPort& mapped = report.add_mapped(step, description);
    mapped.gateway = gateway.address;
    mapped.requested_lifetime = mapping_lease_seconds;
    mapped.epoch = result.epoch;
    mapped.nonce = result.nonce;
    return true;
}

// AddPortMapping of `port` on the service the fallback found, with the lease-0 retry.
std::optional<std::uint32_t> add_on_service(FallbackNetwork& network, const upnp::WanService& service,
                                            const std::string& internal_client, std::uint16_t port,
                                            const char* description, std::uint32_t first_lease, MappingReport& report) {
    const Way way = service.version == 2 ? Way::upnp_v2 : Way::upnp_v1;
    // The condition tests whether there is a lease, not its value, so lease 0 still gets its
    // request. The loop ends when lease_after has nothing more to offer. With 86400 refused by
    // fault 725 and 0 accepted, the result is 0, which callers must tell apart from nullopt.
    for (std::optional<std::uint32_t> lease = first_lease; lease; ) {
        const upnp::SoapOutcome outcome = network.upnp_add(service, internal_client, port, description, *lease);
        UpnpAddAnswer answer;
        answer.answered = outcome.answered;
        answer.accepted = outcome.succeeded();
        answer.fault = outcome.error_code;
        answer.fault_text = outcome.error_description;
        record_upnp_add(report, way, service, port, description, *lease, answer);
        if (answer.accepted) return lease;
        lease = lease_after(*lease, answer);
    }
    return std::nullopt;
}

}  // namespace

std::optional<upnp::WanService> fallback_upnp_service(const std::optional<upnp::WanService>& searched,
                                                      const std::string& last_description,
                                                      const std::string& last_describe_url,
                                                      const std::string& tried_control_url) {
    // The same request to the service UPNPNAT asked already would only be refused again.
    if (searched && (tried_control_url.empty() || searched->control_url != tried_control_url)) return searched;
    // Also reached when the searched service is the one already asked, since the last description
    // may still list a different, version-2 service.
    std::optional<upnp::WanService> service = upnp::find_wan_service(last_description, last_describe_url);
    if (!service || service->version != 2) return std::nullopt;
    return service;
}

std::optional<Way> map_by_fallback(FallbackNetwork& network, std::uint32_t ip, const MappingOptions& options,
                            MappingReport& report) {
    net::AttemptScope scope;
    net::Attempt& attempt = scope.attempt();
    if (attempt.out_of_time()) return std::nullopt;

    if (std::optional<upnp::WanService> service = network.fallback_service()) {
        // A refusal by this hook ends the whole fallback, PCP and NAT-PMP included; the flag tells
        // the caller that it was stopped rather than out of ways.
        if (options.before_upnp_add && !options.before_upnp_add(*service)) {
            report.stopped_before_add = true;
            return std::nullopt;
        }
        const std::string internal_client = net::format_ipv4(ip);
        if (const auto lease = add_on_service(network, *service, internal_client, host_game_port, mapping_description,
                                              mapping_lease_seconds, report)) {
            // The probe port starts with the lease the game port was granted: a router that took
            // only 0 is not asked for 86400 again. Its outcome is ignored here, because the game
            // port alone decides the return value.
            if (options.probe_port)
                add_on_service(network, *service, internal_client, probe_port, probe_mapping_description, *lease, report);
            return service->version == 2 ? Way::upnp_v2 : Way::upnp_v1;
        }
    }

    const std::uint32_t gateway_address = network.default_gateway();
    if (gateway_address == 0) return std::nullopt;
    pcp_natpmp::PortMapGateway gateway;
    gateway.address = gateway_address;
    // A gateway not heard from must leave NAT-PMP its turn: PCP takes at most half of what is
    // left. One known to speak PCP gets it all for PCP (its NAT-PMP would be the same server).
    const pcp_natpmp::PortMapServer server = network.port_map_server();
    // Measured once, after the UPnP step has taken its time; the shares below are cut from this
    // figure.
    const int left_ms = attempt.allowance_ms(net::exchange_limits().attempt_budget_ms);
    for (pcp_natpmp::PortMapProtocol protocol : {pcp_natpmp::PortMapProtocol::pcp, pcp_natpmp::PortMapProtocol::natpmp}) {
        const bool pcp = protocol == pcp_natpmp::PortMapProtocol::pcp;
        if (pcp && server == pcp_natpmp::PortMapServer::natpmp_only) continue;
        // With 3000 ms left and a silent server, PCP gets 1500 and NAT-PMP whatever then remains.
        // A server known to speak PCP gets the full 3000 for it, and NAT-PMP still follows a
        // failure, but only with the time left over.
        gateway.budget_ms = pcp && server != pcp_natpmp::PortMapServer::pcp ? left_ms / 2 : attempt.allowance_ms(left_ms);
        if (!map_at_gateway(network, attempt, protocol, gateway, ip, host_game_port, mapping_description, report))
            continue;
        if (options.probe_port) {
            // Taken afresh, since the game port's exchange has used up time. PCP's half no longer
            // applies: this protocol has just worked, so no turn needs saving for the other.
            gateway.budget_ms = attempt.allowance_ms(left_ms);
            map_at_gateway(network, attempt, protocol, gateway, ip, probe_port, probe_mapping_description, report);
        }
        return way_of(protocol);
    }
    return std::nullopt;
}

// For callers that need only the way: default options, and a report that is dropped on return.
std::optional<Way> map_by_fallback(FallbackNetwork& network, std::uint32_t ip) {
    MappingReport report;
    return map_by_fallback(network, ip, MappingOptions{}, report);
}

LiveFallbackNetwork::LiveFallbackNetwork(std::function<std::uint32_t()> gateway_lookup)
    : gateway_lookup_(std::move(gateway_lookup)) {}

upnp::SoapOutcome LiveFallbackNetwork::upnp_add(const upnp::WanService& service, const std::string& internal_client,
                                                std::uint16_t port, const char* description, std::uint32_t lease_seconds) {
    // The port goes in twice, as the outside and the inside one, because the lobby tells players
    // the same number the game listens on.
    return upnp::add_port_mapping(service, description, internal_client.c_str(), port, port, mapping_protocol,
                                  lease_seconds);
}

std::uint32_t LiveFallbackNetwork::default_gateway() {
    return gateway_lookup_ ? gateway_lookup_() : net::default_gateway();
}

pcp_natpmp::PortMapResult LiveFallbackNetwork::map_udp(pcp_natpmp::PortMapProtocol protocol,
                                                       const pcp_natpmp::PortMapGateway& gateway,
                                                       std::uint32_t client_address, std::uint16_t port) {
    return pcp_natpmp::map_udp(protocol, gateway, client_address, port, port, mapping_lease_seconds);
}

void LiveFallbackNetwork::release(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapGateway& gateway,
                                  std::uint32_t client_address, const pcp_natpmp::PortMapResult& mapping) {
    pcp_natpmp::release(protocol, gateway, client_address, mapping);
}

}  // namespace port_mapping
