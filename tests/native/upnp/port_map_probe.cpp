// Drives the port-mapping pieces from a shell script against the real router daemon:
//   port_map_probe gateway                         the default gateway and the address toward it
//   port_map_probe public                          NAT-PMP's public address of the default gateway
//   port_map_probe announce CLIENT_IP              what the gateway's server speaks (PCP ANNOUNCE)
//   port_map_probe map pcp|natpmp CLIENT_IP        UDP 3658 -> CLIENT_IP:3658 for 86400 s
//   port_map_probe release pcp|natpmp CLIENT_IP NONCE EXTERNAL_PORT   lifetime 0 for that mapping
//   port_map_probe v2 DESC_URL CLIENT_IP           the IGD version-2 walk and AddPortMapping
//   port_map_probe trigger CLIENT_IP               the plug-in's local-address trigger, timed
//   port_map_probe search                          the search for the gateway by name, in a 6 s attempt
//   port_map_probe keep CLIENT_IP SECONDS CHECK_S   the trigger, then the keeper on what it mapped
//                                                  for SECONDS, looking every CHECK_S; a line of
//                                                  its counts whenever they change, and at the end
// One line of key=value per result.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/plugin_state.h"
#include "online/local_address_trigger.h"
#include "port_mapping/keeper.h"
#include "port_mapping/upnpnat_gateway_client.h"
#include "net/attempt_deadline.h"
#include "net/default_gateway.h"
#include "net/ipv4.h"
#include "pcp_natpmp/port_map.h"
#include "upnp/gateway_search.h"
#include "upnp/soap_action.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"
#include "upnp/wan_service.h"

namespace {

std::string dotted(std::uint32_t address) { return net::format_ipv4(address); }

// Returns the address in host order, as the net and pcp_natpmp calls here take it. Text that is
// not a dotted IPv4 address gives 0.
std::uint32_t parse(const char* text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text, &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
}

// Prints the nonce as two hex digits a byte, in the form that the release command reads back, so a
// script can pass it on unchanged. An answer without an external address shows "none", not
// 0.0.0.0.
void print(const char* what, const pcp_natpmp::PortMapResult& result) {
    std::string nonce;
    for (std::uint8_t byte : result.nonce) {
        // Two digits and the terminating zero.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        nonce += hex;
    }
    std::printf("%s answered=%d result=%d external_port=%u lifetime=%u epoch=%u external_address=%s nonce=%s\n", what,
                result.answered ? 1 : 0, result.result_code, result.external_port, result.lifetime, result.epoch,
                result.has_external_address ? dotted(result.external_address).c_str() : "none", nonce.c_str());
}

// Sets only the address and leaves port and budget at their defaults. Without a default route the
// address is 0, and the exchange then returns unanswered at once.
pcp_natpmp::PortMapGateway gateway() {
    pcp_natpmp::PortMapGateway gateway;
    gateway.address = net::default_gateway();
    return gateway;
}

}  // namespace

// The exit code is 0 when the command got what it asked for, 1 when it ran but did not, and 2 for
// an unknown command. A known command with too few arguments matches no branch and also ends at
// the usage text.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "gateway") {
        const std::uint32_t address = net::default_gateway();
        // With no default route both addresses print as zero, because the local address toward 0
        // is 0.
        std::printf("gateway=%s local=%s\n", dotted(address).c_str(), dotted(net::local_address_toward(address)).c_str());
        return address != 0 ? 0 : 1;
    }
    if (command == "announce" && argc >= 3) {
        const pcp_natpmp::PortMapServer server = pcp_natpmp::announce(gateway(), parse(argv[2]));
        // Indexed by the enum's value, so the order must follow PortMapServer; a new enumerator
        // needs a name here as well.
        const char* names[] = {"unknown", "pcp", "natpmp_only"};
        std::printf("announce server=%s\n", names[static_cast<int>(server)]);
        return server != pcp_natpmp::PortMapServer::unknown ? 0 : 1;
    }
    if (command == "public") {
        const pcp_natpmp::PortMapResult result = pcp_natpmp::natpmp_public_address(gateway());
        print("public", result);
        return result.succeeded() ? 0 : 1;
    }
    if (command == "map" && argc >= 4) {
        // Only the exact word pcp selects PCP; any other word means NAT-PMP.
        const auto protocol = std::strcmp(argv[2], "pcp") == 0 ? pcp_natpmp::PortMapProtocol::pcp : pcp_natpmp::PortMapProtocol::natpmp;
        const std::uint32_t client = parse(argv[3]);
        // Asks for the same port inside and outside, but the router may grant another, so the
        // script has to take external_port from the printed line.
        const pcp_natpmp::PortMapResult result = pcp_natpmp::map_udp(protocol, gateway(), client, 3658, 3658, 86400);
        print("map", result);
        return result.succeeded() ? 0 : 1;
    }
    // The mapping was made by an earlier run of this program, so it is put together again from the
    // arguments: the nonce and external port that the map command printed. The nonce is a required
    // argument for NAT-PMP too, to keep the port in its place.
    if (command == "release" && argc >= 6) {
        const auto protocol = std::strcmp(argv[2], "pcp") == 0 ? pcp_natpmp::PortMapProtocol::pcp : pcp_natpmp::PortMapProtocol::natpmp;
        pcp_natpmp::PortMapResult mapping;
        mapping.internal_port = 3658;
        mapping.external_port = static_cast<std::uint16_t>(std::atoi(argv[5]));
        // Reads two digits a byte and stops when the nonce is full or no whole pair is left. With
        // "0a1b2" the bytes 0a and 1b are set and the single 2 is dropped; bytes without digits
        // keep their initial value.
        for (std::size_t n = 0; n < mapping.nonce.size() && 2 * n + 1 < std::strlen(argv[4]); ++n) {
            // strtoul needs a terminated string, and without this copy it would read on through
            // the digits that follow.
            const char pair[3] = {argv[4][2 * n], argv[4][2 * n + 1], '\0'};
            mapping.nonce[n] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
        }
        const pcp_natpmp::PortMapResult result = pcp_natpmp::release(protocol, gateway(), parse(argv[3]), mapping);
        print("release", result);
        return result.succeeded() ? 0 : 1;
    }
    if (command == "v2" && argc >= 4) {
        UPNPNAT client;
        client.init(1, 10);
        // Fetches the description straight from the given URL, with no search beforehand, so the
        // walk can be tried on one chosen device.
        upnp::UpnpnatInspector::fetch(client, argv[2]);
        const auto service = upnp::find_wan_service(upnp::UpnpnatInspector::description_text(client), argv[2]);
        if (!service) {
            std::printf("service=none\n");
            return 1;
        }
        const upnp::SoapOutcome added =
            upnp::add_port_mapping(*service, "VORSK", argv[3], 3658, 3658, "UDP", 86400);
        // Asks the router for the entry after adding it, so the printed line shows both how the
        // call was answered and which client the router now has for the port.
        const upnp::SoapOutcome entry = upnp::get_specific_port_mapping_entry(*service, 3658, "UDP");
        const std::string* internal = entry.value("NewInternalClient");
        std::printf("service=%s control=%s add_status=%d add_error=%d entry_client=%s\n", service->service_type.c_str(),
                    service->control_url.c_str(), added.http_status, added.error_code,
                    internal ? internal->c_str() : "none");
        // The exit code follows the add alone; a failed lookup shows only as entry_client=none.
        return added.succeeded() ? 0 : 1;
    }
    if (command == "trigger" && argc >= 3) {
        PluginState state;
        state.use_upnp = true;
        const std::uint32_t ip = parse(argv[2]);
        // A steady clock, so a change of the system time during the run cannot distort took_ms.
        const auto start = std::chrono::steady_clock::now();
        online::on_local_address(state, ip, port_mapping::make_upnpnat_gateway_client);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("mapped=%s took_ms=%lld\n", state.mapped_local_ip ? dotted(state.mapped_local_ip).c_str() : "none",
                    static_cast<long long>(took));
        // Succeeds when the trigger has recorded this very address as mapped; until then
        // mapped_local_ip is 0 and prints as "none".
        return state.mapped_local_ip == ip ? 0 : 1;
    }
    if (command == "search") {
        // Created first, so its clock also covers making the plan and starting the search, and
        // took_ms includes them.
        net::Attempt attempt;
        const upnp::GatewaySearchPlan plan = upnp::GatewaySearchPlan::toward_default_gateway();
        upnp::GatewaySearch search(plan);
        // Asks for the attempt's whole budget but gets what the attempt allows at this point, so
        // the search cannot outlast it.
        const upnp::GatewaySearchOutcome outcome = search.finish(attempt.allowance_ms(attempt.budget().count()));
        // An empty result still prints every key, with "none" or 0 as the value, so a script can
        // read the line the same way after a failed search.
        std::printf("service=%s version=%d describe_url=%s first_tried=%s tried=%zu answers=%zu duplicates=%zu "
                    "refused=%zu took_ms=%lld\n",
                    outcome.service ? outcome.service->service_type.c_str() : "none",
                    outcome.service ? outcome.service->version : 0,
                    outcome.describe_url.empty() ? "none" : outcome.describe_url.c_str(),
                    outcome.tried.empty() ? "none" : outcome.tried.front().c_str(), outcome.tried.size(),
                    outcome.answers, outcome.duplicates, outcome.refused,
                    static_cast<long long>(attempt.elapsed().count()));
        return outcome.service ? 0 : 1;
    }
    if (command == "keep" && argc >= 5) {
        PluginState state;
        state.use_upnp = true;
        const std::uint32_t ip = parse(argv[2]);
        // CHECK_S sets how often the keeper looks. The one-second retry and shortest renewal let a
        // run of seconds show what would otherwise take much longer.
        port_mapping::KeeperSettings settings;
        settings.check_interval = std::chrono::seconds(std::atoi(argv[4]));
        settings.retry_interval = std::chrono::seconds(1);
        settings.shortest_renewal = std::chrono::seconds(1);
        port_mapping::MappingKeeper keeper(port_mapping::make_live_keeper_network(), port_mapping::make_steady_keeper_clock(), settings);
        const online::LocalAddressOutcome outcome = online::on_local_address(state, ip, port_mapping::make_upnpnat_gateway_client);
        // The keeper gets mappings only if an attempt was made and it mapped the game port.
        // Otherwise the loop still runs for its full time and reports kept=0.
        if (outcome.attempt && outcome.attempt->game_port_mapped())
            keeper.keep(port_mapping::kept_mappings(*outcome.attempt));
        // Taken after the trigger, so SECONDS and at_ms count the keeping alone, not the time that
        // mapping took.
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(std::atoi(argv[3]));
        std::string last;
        for (;;) {
            // Decided before the counts are read, so the line marked "end" holds figures taken
            // after the time ran out.
            const bool done = std::chrono::steady_clock::now() >= end;
            const port_mapping::KeeperCounts counts = keeper.counts();
            const std::vector<port_mapping::MappedPort> kept = keeper.mappings();
            const std::vector<port_mapping::KeptState> states = keeper.states();
            char line[320];
            // State, lifetime and epoch come from the first mapping only, while kept gives the
            // number of mappings. The checks for empty come before each [0], so an empty list
            // prints "none" or 0.
            std::snprintf(line, sizeof line,
                          "mapped=%s kept=%zu state=%s lifetime=%u epoch=%u renewals=%d restarts_seen=%d upnp_checks=%d "
                          "upnp_readds=%d failures=%d given_up=%d",
                          state.mapped_local_ip ? dotted(state.mapped_local_ip).c_str() : "none", kept.size(),
                          states.empty() ? "none" : states[0] == port_mapping::KeptState::kept ? "kept" : "taken_by_other",
                          kept.empty() ? 0u : kept[0].lifetime, kept.empty() ? 0u : kept[0].epoch,
                          counts.renewals, counts.restarts_seen, counts.upnp_checks, counts.upnp_readds,
                          counts.failures, counts.given_up);
            // The time is left out of the compared text; with it, each pass would differ and print
            // a line. The final pass prints even when nothing has changed.
            if (line != last || done) {
                last = line;
                const long long at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count();
                std::printf("%s at_ms=%lld%s\n", line, at, done ? " end" : "");
                // Output to a pipe is buffered, so without this a script following the run would
                // not see a change when it happens.
                std::fflush(stdout);
            }
            if (done) break;
            // The state is looked at about ten times a second, so changes closer together than
            // that may share one line.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        keeper.stop();
        // Reports whether the trigger mapped the address. What the keeper met afterwards is in the
        // printed counts, not in the exit code.
        return state.mapped_local_ip == ip ? 0 : 1;
    }
    // Goes to stderr, so stdout carries nothing but key=value lines.
    std::fprintf(stderr, "usage: %s gateway | public | map pcp|natpmp IP | release pcp|natpmp IP NONCE PORT | v2 DESC_URL IP | trigger IP | search | keep IP SECONDS CHECK_S\n",
                 argv[0]);
    return 2;
}
