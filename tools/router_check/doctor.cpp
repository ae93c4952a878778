#include "doctor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doctor_verdict.h"
#include "firewall_reader.h"
#include "game_program.h"
#include "printable.h"
#include "upnp/device_origin.h"
#include "net/attempt_deadline.h"
#include "net/default_gateway.h"
#include "pcp_natpmp/port_map.h"
#include "upnp/soap_action.h"
#include "net/socket_layer.h"
#include "upnp/ssdp_search.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_inspector.h"
#include "upnp/wan_service.h"
#include "online/game_port_mapping.h"
#include "online/upnp_mapping_client.h"

namespace doctor {

namespace {

using Clock = std::chrono::steady_clock;
using router_check::print_line;
using upnp::UpnpnatInspector;

// The time plan. The game's own attempt (search, description, every UPnP request, PCP and
// NAT-PMP) has its 6 s; the NAT-PMP question for the public address runs beside it; what the
// doctor reads afterwards (the internet-side address, the entries back) gets what is left of
// 6.5 s, but never less than one second: a router found late in the game's attempt (version 2
// only, after the version-1 search's five tries) must still be asked for its internet-side
// address, or the verdict would blame a NAT in front for the doctor's own lack of time. So
// every run ends within the promised 8 s. A LAN router answers each request within
// milliseconds, so on a healthy one the run takes about the NAT-PMP question's 0.3 s (a first
// try and one resend), or less where that is answered.
constexpr int run_bound_ms = 6500;
constexpr int read_after_floor_ms = 1000;
constexpr int natpmp_question_budget_ms = 300;

int elapsed_ms(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int ms_until(Clock::time_point end) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// A SOAP outcome in the router's words.
std::string soap_words(const upnp::SoapOutcome& outcome) {
    if (!outcome.answered) return "no answer";
    if (outcome.error_code != 0)
        return "error " + std::to_string(outcome.error_code) +
               (outcome.error_description.empty() ? "" : " " + outcome.error_description);
    if (outcome.http_status != 200) return "HTTP status " + std::to_string(outcome.http_status);
    return "accepted";
}

const char* pcp_result_name(int code) {
    static const char* const names[] = {"SUCCESS",          "UNSUPP_VERSION",       "NOT_AUTHORIZED",
                                        "MALFORMED_REQUEST", "UNSUPP_OPCODE",        "UNSUPP_OPTION",
                                        "MALFORMED_OPTION",  "NETWORK_FAILURE",      "NO_RESOURCES",
                                        "UNSUPP_PROTOCOL",   "USER_EX_QUOTA",        "CANNOT_PROVIDE_EXTERNAL",
                                        "ADDRESS_MISMATCH",  "EXCESSIVE_REMOTE_PEERS"};
    return code >= 0 && code < 14 ? names[code] : "unknown";
}

const char* natpmp_result_name(int code) {
    static const char* const names[] = {"success",         "unsupported version", "not authorized",
                                        "network failure", "out of resources",    "unsupported opcode"};
    return code >= 0 && code < 6 ? names[code] : "unknown";
}

std::string port_map_words(pcp_natpmp::PortMapProtocol protocol, const pcp_natpmp::PortMapResult& result) {
    if (!result.answered) return "no answer";
    const char* name = protocol == pcp_natpmp::PortMapProtocol::pcp ? pcp_result_name(result.result_code)
                                                              : natpmp_result_name(result.result_code);
    return "result " + std::to_string(result.result_code) + " (" + name + ")";
}

// Joins a thread however the scope is left.
class JoinedThread {
public:
    template <typename Work>
    explicit JoinedThread(Work work) : thread_(std::move(work)) {}
    ~JoinedThread() { join(); }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

void print_lines(const char* label, const std::vector<std::string>& lines) {
    const std::string indent(std::char_traits<char>::length(label), ' ');
    for (std::size_t i = 0; i < lines.size(); ++i)
        print_line("%s%s", i == 0 ? label : indent.c_str(), lines[i].c_str());
}


// What the attempt found of UPnP, in the doctor's terms.
struct UpnpSeen {
    UpnpState state = UpnpState::absent;
    std::optional<upnp::WanService> service;  // the one the game asked (or would have)
    std::string describe_url;
    std::string refusal;  // why a device that answered was not usable
};

UpnpSeen upnp_seen(online::UpnpnatClient& client, const online::MappingReport& report) {
    UpnpSeen seen;
    seen.describe_url = report.describe_url;
    if (report.discovery_found) seen.service = client.upnp_service();
    if (!seen.service && !report.describe_url.empty()) {
        seen.service = upnp::find_wan_service(UpnpnatInspector::description_text(client.nat()), report.describe_url);
        if (!seen.service) seen.refusal = trimmed(client.nat().get_last_error());
    }
    // On a busy LAN the description fetched last may be another device's, while the game's
    // attempt mapped through the gateway its search found: that service is the router's.
    if (!seen.service) {
        for (const online::MappedPort& mapped : report.mapped) {
            if (!mapped.service) continue;
            seen.service = mapped.service;
            seen.refusal.clear();
            break;
        }
    }
    if (seen.service) seen.state = UpnpState::found;
    else if (!report.describe_url.empty()) seen.state = UpnpState::unusable;
    return seen;
}

Way doctor_way(online::MappingWay way) {
    switch (way) {
    case online::MappingWay::upnp_v1_exact:
    case online::MappingWay::upnp_v1_lease_zero:
    case online::MappingWay::client_fallback: return Way::upnp_v1;
    case online::MappingWay::upnp_v2:
    case online::MappingWay::upnp_v2_lease_zero: return Way::upnp_v2;
    case online::MappingWay::pcp: return Way::pcp;
    case online::MappingWay::natpmp: return Way::natpmp;
    }
    return Way::upnp_v1;
}

// One request in the router's words.
std::string step_words(const online::MappingStep& step, bool say_lease) {
    const bool upnp = online::is_upnp_way(step.way);
    std::string words;
    if (say_lease && step.lease_asked != online::mapping_lease_seconds) words = "with lease " + std::to_string(step.lease_asked) + ": ";
    if (step.mapped) {
        if (upnp) return words + "accepted";
        return words + "accepted, lifetime " + std::to_string(step.lifetime) + " s";
    }
    if (!step.answered) return words + "no answer";
    if (upnp) {
        if (step.upnp_fault == 0) return words + "refused";
        return words + "error " + std::to_string(step.upnp_fault) +
               (step.upnp_fault_text.empty() ? "" : " " + step.upnp_fault_text);
    }
    if (step.released)
        return words + "the router offered external port " + std::to_string(step.external_port) + " in place of " +
               std::to_string(step.port) + "; given back";
    const auto protocol = step.way == online::MappingWay::pcp ? pcp_natpmp::PortMapProtocol::pcp
                                                              : pcp_natpmp::PortMapProtocol::natpmp;
    pcp_natpmp::PortMapResult result;
    result.answered = true;
    result.result_code = step.result_code;
    return words + port_map_words(protocol, result);
}

// The requests of one port, way by way, into the doctor's answers.
void take_steps(const online::MappingReport& report, std::uint16_t port, Findings& findings, MappingAnswer* single) {
    for (const online::MappingStep& step : report.steps) {
        if (step.port != port) continue;
        MappingAnswer& answer = single ? *single : findings.mapping(doctor_way(step.way));
        // The probe port's line names the way; the game port's lines are one per way already.
        const std::string words = single ? std::string(online::mapping_way_name(step.way)) + ": " + step_words(step, false)
                                         : step_words(step, true);
        answer.detail = answer.tried ? answer.detail + "; " + words : words;
        answer.tried = true;
        answer.answered = answer.answered || step.answered;
        answer.accepted = answer.accepted || step.mapped;
        if (step.way == online::MappingWay::pcp && step.answered) findings.pcp_answered = true;
        if (step.way == online::MappingWay::natpmp && step.answered) findings.natpmp_answered = true;
        if (port == online::host_game_port && online::is_upnp_way(step.way) && !step.mapped && step.upnp_fault != 0)
            findings.upnp_refusal = step.upnp_fault;
        if (step.way == online::MappingWay::pcp && step.external_address != 0)
            findings.addresses.push_back({AddressSource::pcp_map, step.external_address});
    }
}

// An entry read back: where it points, or why nothing could be read.
struct EntryRead {
    upnp::SoapOutcome outcome;
    std::optional<std::uint32_t> client;
};

EntryRead read_entry(const upnp::WanService& service, std::uint16_t port) {
    EntryRead read;
    read.outcome = upnp::get_specific_port_mapping_entry(service, port, online::mapping_protocol);
    if (read.outcome.succeeded())
        if (const std::string* client = read.outcome.value("NewInternalClient")) read.client = parse_dotted(trimmed(*client));
    return read;
}

}  // namespace

int run_doctor(std::optional<std::uint32_t> game_address, const std::optional<std::string>& game_program) {
    const Clock::time_point started = Clock::now();
    const Clock::time_point run_end = started + std::chrono::milliseconds(run_bound_ms);
    net::start_up();
    Findings findings;

    // Windows Firewall is read beside the router's questions (COM on a thread of its own); it
    // answers from this machine, in far less than the attempt takes.
    firewall::Reading firewall_reading;
    JoinedThread firewall_thread([&] { firewall_reading = firewall::read_firewall(); });

    // The routing table names the gateway at once; NAT-PMP is asked for the public address
    // beside the attempt (a question that changes nothing on the router).
    const std::uint32_t default_gateway = net::default_gateway();
    std::atomic<bool> natpmp_answered{false};
    pcp_natpmp::PortMapResult natpmp_question;
    JoinedThread natpmp_thread([&] {
        if (default_gateway == 0) return;
        natpmp_question = pcp_natpmp::natpmp_public_address(
            {default_gateway, pcp_natpmp::port_map_server_port, natpmp_question_budget_ms});
        natpmp_answered = natpmp_question.answered;
    });

    // The game maps the address it reports; without one given, the one toward the gateway
    // (on a machine without a default route, the loopback one).
    const std::uint32_t toward_gateway = net::local_address_toward(default_gateway != 0 ? default_gateway : 0x7F000001u);
    const std::uint32_t mapped_for = game_address.value_or(toward_gateway);

    // The game's own attempt, with both boxes ticked. The one thing it does not do: ask the
    // router to forward a port another machine holds (router_check never takes a forwarding
    // from another machine), so the entry is read first.
    upnp::SoapOutcome before;
    bool entry_read = false;
    std::optional<std::uint32_t> holder;
    online::MappingOptions options;
    options.probe_port = true;
    options.before_upnp_add = [&](const upnp::WanService& service) {
        const EntryRead read = read_entry(service, online::host_game_port);
        before = read.outcome;
        entry_read = true;
        holder = read.client;
        const std::uint32_t toward_router = net::local_address_toward(service.device != 0 ? service.device : toward_gateway);
        return !holder || *holder == mapped_for || *holder == toward_router;
    };
    online::MappingReport report;
    UpnpSeen upnp;
    {
        online::UpnpnatClient client;
        report = online::map_game_ports(client, mapped_for, options);
        upnp = upnp_seen(client, report);
    }

    // This machine as the router sees it: toward the UPnP device once found, else toward the
    // default route's gateway, where PCP and NAT-PMP are asked.
    std::uint32_t lan_toward = default_gateway != 0 ? default_gateway : 0x7F000001u;
    if (upnp.service && upnp.service->device != 0) lan_toward = upnp.service->device;
    findings.lan_address = net::local_address_toward(lan_toward);
    if (findings.lan_address == 0 && default_gateway == 0 && !upnp.service) lan_toward = 0;
    findings.game_address = mapped_for;
    findings.upnp = upnp.state;
    findings.upnp_version = upnp.service ? upnp.service->version : 0;
    findings.port_holder = holder;

    take_steps(report, online::host_game_port, findings, nullptr);
    take_steps(report, online::probe_port, findings, &findings.probe);
    const online::MappedPort* game_port_mapping = report.mapped_port(online::host_game_port);
    findings.permanent_lease = game_port_mapping != nullptr && online::is_upnp_way(game_port_mapping->way) &&
                               game_port_mapping->lifetime == online::permanent_lease_seconds;
    MappingAnswer& v1 = findings.mapping(Way::upnp_v1);
    MappingAnswer& v2 = findings.mapping(Way::upnp_v2);
    if (report.stopped_before_add) {
        MappingAnswer& stopped = findings.upnp_version == 2 ? v2 : v1;
        stopped.detail = "not asked: the forwarding belongs to " + dotted(holder.value_or(0)) +
                         ", and asking again could take it from that machine";
    }
    MappingAnswer& pcp = findings.mapping(Way::pcp);
    MappingAnswer& natpmp = findings.mapping(Way::natpmp);
    const bool upnp_accepted = v1.accepted || v2.accepted;
    if (upnp_accepted) {
        if (!pcp.tried) pcp.detail = "not needed: UPnP took the mapping";
        if (!natpmp.tried) natpmp.detail = "not needed: UPnP took the mapping";
    } else if (report.stopped_before_add) {
        pcp.detail = natpmp.detail = "not asked: UDP 3658 is forwarded to another machine";
    } else if (default_gateway == 0) {
        if (!pcp.tried) pcp.detail = "not asked: no gateway in the routing table";
        if (!natpmp.tried) natpmp.detail = "not asked: no gateway in the routing table";
    } else {
        if (!pcp.tried) pcp.detail = "not asked: out of time";
        if (pcp.accepted) natpmp.detail = "not needed: PCP took the mapping";
        else if (!natpmp.tried) natpmp.detail = "not asked: out of time";
    }

    // What the router says afterwards, in what is left of the run: its internet-side address,
    // and where its entries for both ports point.
    EntryRead game_entry, probe_entry;
    const upnp::WanService* mapped_service =
        game_port_mapping != nullptr && game_port_mapping->service ? &*game_port_mapping->service : nullptr;
    upnp::SoapOutcome external_ip;
    {
        net::Attempt after{std::chrono::milliseconds(std::max(read_after_floor_ms, ms_until(run_end)))};
        if (upnp.service && !report.stopped_before_add) {
            external_ip = upnp::get_external_ip_address(*upnp.service);
            if (external_ip.succeeded()) {
                const std::string* value = external_ip.value("NewExternalIPAddress");
                const auto address = value ? parse_dotted(trimmed(*value)) : std::nullopt;
                findings.addresses.insert(findings.addresses.begin(),
                                          AddressReport{AddressSource::upnp_get_external_ip, address.value_or(0)});
            }
        }
        if (mapped_service) {
            game_entry = read_entry(*mapped_service, online::host_game_port);
            findings.read_back = game_entry.client;
            if (report.mapped_port(online::probe_port)) probe_entry = read_entry(*mapped_service, online::probe_port);
        }
    }

    natpmp_thread.join();
    if (natpmp_question.answered) {
        findings.natpmp_answered = true;
        if (natpmp_question.has_external_address)
            findings.addresses.push_back({AddressSource::natpmp_public_address, natpmp_question.external_address});
    }

    // The report.
    print_line("router_check doctor: can players on the internet reach UDP 3658 on this machine?\n");
    if (findings.lan_address != 0)
        print_line("this machine:  %s (the local address of a UDP socket connected toward %s)\n",
                    dotted(findings.lan_address).c_str(), dotted(lan_toward).c_str());
    else
        print_line("this machine:  address unknown (no route toward a gateway)\n");
    if (game_address)
        print_line("the game:      reports %s%s\n", dotted(*game_address).c_str(),
                   *game_address == findings.lan_address ? " (the same)" : " (another address than the router sees)");
    print_line("gateway:       %s\n", default_gateway != 0
                                           ? (dotted(default_gateway) + " (the routing table's default route)").c_str()
                                           : "none in the routing table");
    if (upnp.service) {
        print_line("UPnP:          IGD version %d at %s%s\n", upnp.service->version, upnp.describe_url.c_str(),
                    report.discovery_found ? "" : " (the game's version-1 walk does not take it; its version-2 step does)");
        print_line("               service %s, control %s\n", upnp.service->service_type.c_str(),
                    upnp.service->control_url.c_str());
    } else if (upnp.state == UpnpState::unusable) {
        print_line("UPnP:          a device answered at %s but is not usable: %s\n", upnp.describe_url.c_str(),
                    upnp.refusal.c_str());
    } else {
        print_line("UPnP:          no answer to the search\n");
    }
    print_line("NAT-PMP:       %s\n",
                natpmp_question.answered
                    ? ("public address question: " + port_map_words(pcp_natpmp::PortMapProtocol::natpmp, natpmp_question))
                          .c_str()
                    : (default_gateway != 0 ? "no answer to the public address question" : "not asked: no gateway"));
    std::vector<std::string> address_lines;
    for (const AddressReport& address : findings.addresses) {
        std::string kind;
        switch (classify_address(address.address)) {
        case AddressClass::unspecified: break;
        case AddressClass::carrier_grade_nat: kind = "carrier-grade NAT range"; break;
        case AddressClass::private_range: kind = "private range"; break;
        case AddressClass::reserved: kind = "reserved range"; break;
        case AddressClass::public_address: kind = "public"; break;
        }
        if (address.address == 0)
            address_lines.push_back(std::string("none: ") + address_source_name(address.source) +
                                    " names no address");
        else
            address_lines.push_back(dotted(address.address) + " (" + address_source_name(address.source) + ": " +
                                    kind + ")");
    }
    if (address_lines.empty()) address_lines.push_back("not named by any answer");
    print_lines("internet side: ", address_lines);
    if (!upnp.service || !entry_read) {
        print_line("UDP 3658 now:  %s\n", upnp.service ? "not asked: the attempt ended first" : "not asked (no UPnP gateway)");
    } else if (holder) {
        const std::string* description = before.value("NewPortMappingDescription");
        print_line("UDP 3658 now:  forwarded to %s%s%s\n", dotted(*holder).c_str(),
                    *holder == findings.lan_address ? " (this machine)" : " (another machine)",
                    description ? (", \"" + *description + "\"").c_str() : "");
    } else {
        print_line("UDP 3658 now:  %s\n", before.error_code == 714 ? "not forwarded (714 NoSuchEntryInArray)"
                                                                   : ("unknown: " + soap_words(before)).c_str());
    }
    print_line("mapping UDP 3658 -> %s:3658 \"VORSK\" %u s, in the game's order:\n", dotted(mapped_for).c_str(),
                online::mapping_lease_seconds);
    for (Way way : ways_in_game_order) {
        const MappingAnswer& answer = findings.mapping(way);
        std::string detail = answer.detail;
        if (detail.empty()) {
            if ((way == Way::upnp_v1 || way == Way::upnp_v2) && upnp.service)
                detail = "not offered: the router speaks IGD version " + std::to_string(upnp.service->version);
            else if (way == Way::upnp_v1 || way == Way::upnp_v2)
                detail = "no UPnP gateway";
            else
                detail = "not asked";
        }
        print_line("  %-8s %s\n", way_name(way), detail.c_str());
    }
    print_line("game's attempt: %s\n", online::mapped_summary(report).c_str());
    print_line("then UDP 9901 (the lobby's reachability probe) \"%s\", the way that mapped 3658:\n",
               online::probe_mapping_description);
    print_line("  %s\n", findings.probe.tried ? findings.probe.detail.c_str() : "not asked: UDP 3658 was not mapped");
    for (const auto& [port, read] : {std::pair<int, const EntryRead*>{online::host_game_port, &game_entry},
                                     std::pair<int, const EntryRead*>{online::probe_port, &probe_entry}}) {
        if (!mapped_service || (port == online::probe_port && !report.mapped_port(online::probe_port))) continue;
        if (read->client)
            print_line("read back:     UDP %d -> %s%s\n", port, dotted(*read->client).c_str(),
                       *read->client == findings.lan_address ? " (this machine)" : " (not this machine)");
        else
            print_line("read back:     UDP %d: %s\n", port, soap_words(read->outcome).c_str());
    }

    firewall_thread.join();
    findings.firewall = firewall::assess(
        firewall_reading, find_game_program(firewall::own_program_folder(), game_program), firewall::process_environment());
    std::fputs((firewall::terminal_text(firewall::firewall_line(*findings.firewall)) + "\n").c_str(), stdout);

    const Verdict verdict = decide(findings);
    print_line("%s\n", verdict_line(verdict, findings).c_str());
    // Each line is ready for the terminal already (the firewall's keep their backslashes).
    const std::vector<std::string> steps = what_to_do(verdict, findings);
    for (std::size_t i = 0; i < steps.size(); ++i)
        std::fputs(((i == 0 ? "what to do: " : "            ") + steps[i] + "\n").c_str(), stdout);
    print_line("took %.2f s\n", elapsed_ms(started) / 1000.0);
    return verdict.exit_status();
}

}  // namespace doctor
