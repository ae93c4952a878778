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

namespace doctor {

namespace {

using Clock = std::chrono::steady_clock;
using router_check::print_line;
using upnp::UpnpnatInspector;

// The mapping the game makes.
constexpr unsigned short game_port = 3658;
constexpr char game_protocol[] = "UDP";
constexpr char game_description[] = "VORSK";
constexpr unsigned game_lease_s = 86400;

// The time plan. The NAT-PMP question runs beside the search; the search, the description and
// every UPnP request share one deadline; PCP and NAT-PMP mapping (and giving back a wrong port)
// get what is left of the whole run's bound, at most their own budgets, so the run ends within
// 6.6 s plus one last receive, inside the promised 7 s. UPnP gets the larger share: a router
// that answers the search is asked four things over HTTP, and slow boxes take their time. A LAN
// router answers each of them within milliseconds, so on a healthy one the run takes about the
// NAT-PMP question's 0.3 s (a first try and one resend), or less where that is answered.
constexpr int run_bound_ms = 6600;
constexpr int natpmp_question_budget_ms = 300;
constexpr int search_window_ms = 2000;
// Once NAT-PMP has answered, UPnP gets a shorter hearing: the router is found either way.
constexpr int search_window_after_natpmp_ms = 1000;
constexpr int upnp_budget_ms = 5500;
constexpr int port_map_budget_ms = 1000;
constexpr int release_budget_ms = 250;
constexpr int search_poll_ms = 50;
constexpr std::size_t datagram_bytes = 65536;

int elapsed_ms(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

int ms_until(Clock::time_point end) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}

// What the search found: the first device whose description offers a WAN connection service.
struct GatewaySearch {
    bool found = false;
    bool game_walk = false;  // the game's own (version 1) walk accepted it
    upnp::WanService service;
    std::string describe_url;
    std::vector<std::string> locations;  // every distinct location that answered
    std::string refusal;                 // why the last unusable one was refused
};

// Sends the game's search and takes answers until a usable gateway answered, the window has
// passed or the current attempt runs out. Each new location is fetched as the game fetches it
// and walked first by the game's own walk, then by the one that also knows version 2.
GatewaySearch search_gateway(const std::atomic<bool>& natpmp_answered) {
    GatewaySearch search;
    net::AttemptScope scope;
    net::Attempt& attempt = scope.attempt();
    net::Socket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!socket.valid()) return search;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = inet_addr(upnp::ssdp_group);
    group.sin_port = htons(upnp::ssdp_port);
    for (const char* request : {upnp::ssdp_search, upnp::ssdp_search_lower_case})
        sendto(socket.get(), request, static_cast<int>(std::char_traits<char>::length(request)), 0,
               reinterpret_cast<const sockaddr*>(&group), sizeof group);

    const Clock::time_point start = Clock::now();
    std::vector<char> buffer(datagram_bytes + 1);
    for (;;) {
        const int window = natpmp_answered.load() ? search_window_after_natpmp_ms : search_window_ms;
        const int wait_ms = attempt.allowance_ms(std::min(window - elapsed_ms(start), search_poll_ms));
        if (wait_ms <= 0) break;
        const int ready = net::wait_readable(socket.get(), wait_ms);
        if (ready < 0) break;
        if (ready == 0) continue;
        sockaddr_in sender{};
        const int received = net::receive_datagram(socket.get(), buffer.data(), datagram_bytes, &sender);
        if (received <= 0) continue;
        const std::optional<std::string> found =
            upnp::ssdp_location(std::string(buffer.data(), static_cast<std::size_t>(received)));
        if (!found || std::find(search.locations.begin(), search.locations.end(), *found) != search.locations.end())
            continue;
        const std::string& location = *found;
        search.locations.push_back(location);
        // As the game does: only the device that answered is asked for its description.
        const std::uint32_t sender_address = ntohl(sender.sin_addr.s_addr);
        if (!upnp::location_names_sender(location, sender_address)) {
            search.refusal = "the answer came from " + upnp::dotted_quad(sender_address) +
                             ", which that URL does not name; the game fetches a description only from the device"
                             " that answered, on the LAN";
            continue;
        }

        UPNPNAT client;
        client.init(1, 10);
        if (!UpnpnatInspector::fetch(client, location)) {
            search.refusal = client.get_last_error();
            continue;
        }
        const std::string description = UpnpnatInspector::description_text(client);
        if (UpnpnatInspector::walk_description(client, location, description)) {
            search.found = true;
            search.game_walk = true;
            search.service.service_type = UpnpnatInspector::service_type(client);
            search.service.control_url = UpnpnatInspector::control_url(client);
            search.service.base_url = UpnpnatInspector::base_url(client);
            search.service.version = 1;
            search.service.device = upnp::url_host_address(location).value_or(0);
            search.describe_url = location;
            break;
        }
        search.refusal = client.get_last_error();
        if (auto service = upnp::find_wan_service(description, location)) {
            search.found = true;
            search.service = *service;
            search.describe_url = location;
            break;
        }
    }
    return search;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string host_of(const std::string& url) {
    std::string host, path;
    unsigned short port = 0;
    return split_url(url.c_str(), host, port, path) ? host : std::string();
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

// Asks for UDP 3658 one port-mapping way, as the game does: only an answer that maps the
// game's port counts; any other port it assigned is given back at once.
pcp_natpmp::PortMapResult map_by_port_protocol(pcp_natpmp::PortMapProtocol protocol, std::uint32_t gateway, std::uint32_t lan,
                                         Clock::time_point run_end, MappingAnswer& answer) {
    const int budget_ms = std::min(port_map_budget_ms, ms_until(run_end));
    if (budget_ms <= 0) {
        answer.detail = "not asked: out of time";
        return {};
    }
    answer.tried = true;
    const pcp_natpmp::PortMapResult result = pcp_natpmp::map_udp(protocol, {gateway, pcp_natpmp::port_map_server_port, budget_ms},
                                                     lan, game_port, game_port, game_lease_s);
    answer.answered = result.answered;
    if (result.succeeded() && result.external_port == game_port) {
        answer.accepted = true;
        answer.detail = "accepted, lifetime " + std::to_string(result.lifetime) + " s";
    } else if (result.succeeded()) {
        // At least a short try even at the end of the run: the port must not stay mapped.
        const int release_ms = std::max(100, std::min(release_budget_ms, ms_until(run_end)));
        pcp_natpmp::release(protocol, {gateway, pcp_natpmp::port_map_server_port, release_ms}, lan, result);
        answer.detail = "the router offered external port " + std::to_string(result.external_port) +
                        " in place of 3658; given back";
    } else {
        answer.detail = port_map_words(protocol, result);
    }
    return result;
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

}  // namespace

int run_doctor() {
    const Clock::time_point started = Clock::now();
    const Clock::time_point run_end = started + std::chrono::milliseconds(run_bound_ms);
    net::start_up();
    Findings findings;

    // The routing table names the gateway at once; NAT-PMP is asked for the public address
    // beside the search (a question that changes nothing on the router).
    const std::uint32_t default_gateway = net::default_gateway();
    std::atomic<bool> natpmp_answered{false};
    pcp_natpmp::PortMapResult natpmp_question;
    JoinedThread natpmp_thread([&] {
        if (default_gateway == 0) return;
        natpmp_question = pcp_natpmp::natpmp_public_address(
            {default_gateway, pcp_natpmp::port_map_server_port, natpmp_question_budget_ms});
        natpmp_answered = natpmp_question.answered;
    });

    GatewaySearch search;
    upnp::SoapOutcome external_ip, entry, added;
    // This machine's address is the one toward the router that holds the mapping: the UPnP
    // gateway once found, else the default route's gateway, where PCP and NAT-PMP are asked.
    std::uint32_t lan_toward = default_gateway;
    Way upnp_way = Way::upnp_v1;
    {
        net::Attempt attempt{std::chrono::milliseconds(upnp_budget_ms)};
        search = search_gateway(natpmp_answered);
        if (search.found) {
            findings.upnp = UpnpState::found;
            findings.upnp_version = search.service.version;
            upnp_way = search.game_walk ? Way::upnp_v1 : Way::upnp_v2;
            if (auto device = parse_dotted(host_of(search.describe_url))) lan_toward = *device;
        } else if (!search.locations.empty()) {
            findings.upnp = UpnpState::unusable;
        }
        findings.lan_address = lan_toward != 0 ? net::local_address_toward(lan_toward) : 0;

        if (search.found) {
            external_ip = upnp::get_external_ip_address(search.service);
            if (external_ip.succeeded()) {
                const std::string* value = external_ip.value("NewExternalIPAddress");
                const auto address = value ? parse_dotted(trimmed(*value)) : std::nullopt;
                findings.addresses.push_back({AddressSource::upnp_get_external_ip, address.value_or(0)});
            }
            entry = upnp::get_specific_port_mapping_entry(search.service, game_port, game_protocol);
            if (entry.succeeded()) {
                const std::string* client = entry.value("NewInternalClient");
                if (client)
                    if (auto holder = parse_dotted(trimmed(*client))) findings.port_holder = *holder;
            }
            MappingAnswer& answer = findings.mapping(upnp_way);
            if (findings.port_holder && *findings.port_holder != findings.lan_address) {
                answer.detail = "not asked: the forwarding belongs to " + dotted(*findings.port_holder) +
                                ", and asking again could take it from that machine";
            } else if (findings.lan_address == 0) {
                answer.detail = "not asked: this machine's address toward the router is unknown";
            } else {
                answer.tried = true;
                added = upnp::add_port_mapping(search.service, game_description,
                                               dotted(findings.lan_address).c_str(), game_port, game_port,
                                               game_protocol, game_lease_s);
                answer.answered = added.answered;
                answer.accepted = added.succeeded();
                answer.detail = soap_words(added);
            }
        }
    }

    natpmp_thread.join();
    if (natpmp_question.answered) {
        findings.natpmp_answered = true;
        if (natpmp_question.has_external_address)
            findings.addresses.push_back({AddressSource::natpmp_public_address, natpmp_question.external_address});
    }

    // PCP, then NAT-PMP, when UPnP did not take the mapping, as the game goes on.
    const bool upnp_accepted = findings.mapping(upnp_way).accepted;
    const bool held_elsewhere = findings.port_holder && *findings.port_holder != findings.lan_address;
    MappingAnswer& pcp = findings.mapping(Way::pcp);
    MappingAnswer& natpmp = findings.mapping(Way::natpmp);
    if (upnp_accepted) {
        pcp.detail = natpmp.detail = "not needed: UPnP took the mapping";
    } else if (held_elsewhere) {
        pcp.detail = natpmp.detail = "not asked: UDP 3658 is forwarded to another machine";
    } else if (default_gateway == 0 || findings.lan_address == 0) {
        pcp.detail = natpmp.detail = "not asked: no gateway in the routing table";
    } else {
        const std::uint32_t gateway = default_gateway;
        const pcp_natpmp::PortMapResult pcp_result = map_by_port_protocol(pcp_natpmp::PortMapProtocol::pcp, gateway,
                                                                    findings.lan_address, run_end, pcp);
        if (pcp_result.answered) {
            findings.pcp_answered = true;
            // A failed MAP answer still carries the router's internet-side address.
            if (pcp_result.has_external_address && pcp_result.external_address != 0)
                findings.addresses.push_back({AddressSource::pcp_map, pcp_result.external_address});
        }
        if (pcp.accepted) {
            natpmp.detail = "not needed: PCP took the mapping";
        } else if (!natpmp_question.answered && !pcp_result.answered) {
            natpmp.detail = "not asked: the router answered neither NAT-PMP's address question nor PCP";
        } else {
            const pcp_natpmp::PortMapResult natpmp_result = map_by_port_protocol(pcp_natpmp::PortMapProtocol::natpmp, gateway,
                                                                          findings.lan_address, run_end, natpmp);
            if (natpmp_result.answered) findings.natpmp_answered = true;
        }
    }

    // The report.
    print_line("router_check doctor: can players on the internet reach UDP 3658 on this machine?\n");
    if (findings.lan_address != 0)
        print_line("this machine:  %s (the local address of a UDP socket connected toward %s)\n",
                    dotted(findings.lan_address).c_str(), dotted(lan_toward).c_str());
    else
        print_line("this machine:  address unknown (no route toward a gateway)\n");
    print_line("gateway:       %s\n", default_gateway != 0
                                           ? (dotted(default_gateway) + " (the routing table's default route)").c_str()
                                           : "none in the routing table");
    if (search.found) {
        print_line("UPnP:          IGD version %d at %s%s\n", search.service.version, search.describe_url.c_str(),
                    search.game_walk ? "" : " (the game's version-1 walk does not take it; its version-2 step does)");
        print_line("               service %s, control %s\n", search.service.service_type.c_str(),
                    search.service.control_url.c_str());
    } else if (!search.locations.empty()) {
        print_line("UPnP:          a device answered at %s but is not usable: %s\n",
                    search.locations.back().c_str(), trimmed(search.refusal).c_str());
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
    if (!search.found) {
        print_line("UDP 3658 now:  not asked (no UPnP gateway)\n");
    } else if (findings.port_holder) {
        const std::string* description = entry.value("NewPortMappingDescription");
        print_line("UDP 3658 now:  forwarded to %s%s%s\n", dotted(*findings.port_holder).c_str(),
                    *findings.port_holder == findings.lan_address ? " (this machine)" : " (another machine)",
                    description ? (", \"" + *description + "\"").c_str() : "");
    } else {
        print_line("UDP 3658 now:  %s\n", entry.error_code == 714 ? "not forwarded (714 NoSuchEntryInArray)"
                                                                  : ("unknown: " + soap_words(entry)).c_str());
    }
    print_line("mapping UDP 3658 -> %s:3658 \"VORSK\" %u s, in the game's order:\n",
                findings.lan_address != 0 ? dotted(findings.lan_address).c_str() : "this machine", game_lease_s);
    for (Way way : ways_in_game_order) {
        const MappingAnswer& answer = findings.mapping(way);
        std::string detail = answer.detail;
        if (detail.empty()) {
            if ((way == Way::upnp_v1 || way == Way::upnp_v2) && search.found)
                detail = "not offered: the router speaks IGD version " + std::to_string(search.service.version);
            else if (way == Way::upnp_v1 || way == Way::upnp_v2)
                detail = "no UPnP gateway";
            else
                detail = "not asked";
        }
        print_line("  %-8s %s\n", way_name(way), detail.c_str());
    }

    const Verdict verdict = decide(findings);
    print_line("%s\n", verdict_line(verdict, findings).c_str());
    print_lines("what to do: ", advice(verdict, findings));
    print_line("took %.2f s\n", elapsed_ms(started) / 1000.0);
    return verdict.exit_status();
}

}  // namespace doctor
