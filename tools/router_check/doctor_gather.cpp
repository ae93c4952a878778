#include "doctor_gather.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/attempt_deadline.h"
#include "net/default_gateway.h"
#include "net/ipv4_text.h"
#include "net/socket_layer.h"
#include "port_mapping/game_rule.h"
#include "port_mapping/upnpnat_gateway_client.h"
#include "pcp_natpmp/port_map.h"
#include "upnp/soap_action.h"
#include "upnp/upnpnat.h"
#include "upnp/upnpnat_access.h"
#include "upnp/wan_service.h"

namespace doctor {

namespace {

using Clock = std::chrono::steady_clock;
using upnp::UpnpnatAccess;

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

// The router's answer to one request, recorded in its words: a UPnP fault with its text, a
// PCP / NAT-PMP result code with its name.
std::string step_words(const port_mapping::MappingStep& step, bool say_lease) {
    const bool upnp = port_mapping::is_upnp_way(step.way);
    std::string words;
    if (say_lease && step.lease_asked != port_mapping::mapping_lease_seconds) words = "with lease " + std::to_string(step.lease_asked) + ": ";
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
    const char* name = step.way == Way::pcp ? pcp_result_name(step.result_code)
                                                           : natpmp_result_name(step.result_code);
    return words + "result " + std::to_string(step.result_code) + " (" + name + ")";
}

// A client's own fallback (which says only that it mapped) is counted with the first way.
Way doctor_way(Way way) { return way == Way::client_fallback ? Way::upnp_v1 : way; }

// The requests of one port, way by way, into the doctor's answers.
void take_steps(const port_mapping::MappingReport& report, std::uint16_t port, Findings& findings, MappingAnswer* single) {
    for (const port_mapping::MappingStep& step : report.steps) {
        if (step.port != port) continue;
        MappingAnswer& answer = single ? *single : findings.mapping(doctor_way(step.way));
        // The probe port's line names the way; the game port's lines are one per way already.
        const std::string words = single ? std::string(port_mapping::way_text(step.way, step.lease_asked == port_mapping::permanent_lease_seconds)) + ": " + step_words(step, false)
                                         : step_words(step, true);
        answer.detail = answer.tried ? answer.detail + "; " + words : words;
        answer.tried = true;
        answer.answered = answer.answered || step.answered;
        answer.accepted = answer.accepted || step.mapped;
        if (step.way == Way::pcp && step.answered) findings.pcp_answered = true;
        if (step.way == Way::natpmp && step.answered) findings.natpmp_answered = true;
        if (port == port_mapping::host_game_port && port_mapping::is_upnp_way(step.way) && !step.mapped && step.upnp_fault != 0)
            findings.upnp_refusal = step.upnp_fault;
        if (step.way == Way::pcp && step.external_address != 0)
            findings.addresses.push_back({AddressSource::pcp_map, step.external_address});
    }
}

// One entry read back, as the router answered.
EntryAnswer read_entry(const upnp::WanService& service, std::uint16_t port) {
    const upnp::SoapOutcome outcome =
        upnp::get_specific_port_mapping_entry(service, port, port_mapping::mapping_protocol);
    EntryAnswer entry;
    entry.asked = true;
    entry.answered = outcome.answered;
    entry.http_status = outcome.http_status;
    entry.fault = outcome.error_code;
    entry.fault_text = outcome.error_description;
    entry.client = port_mapping::entry_internal_client(outcome);
    if (const std::string* description = outcome.value("NewPortMappingDescription")) entry.description = *description;
    return entry;
}

// What the attempt found of UPnP: the service the game asked (or would have), else why a device
// that answered was not usable.
std::optional<upnp::WanService> take_upnp(port_mapping::UpnpnatGatewayClient& client, const port_mapping::MappingReport& report,
                                          Findings& findings) {
    std::optional<upnp::WanService> service;
    std::string refusal;
    findings.upnp_describe_url = report.describe_url;
    findings.upnp_version1_walk_took_it = report.discovery_found;
    if (report.discovery_found) service = client.upnp_service();
    if (!service && !report.describe_url.empty()) {
        service = upnp::find_wan_service(UpnpnatAccess::description_text(client.nat()), report.describe_url);
        if (!service) refusal = trimmed(client.nat().get_last_error());
    }
    // On a busy LAN the description fetched last may be another device's, while the game's
    // attempt mapped through the gateway its search found: that service is the router's.
    if (!service) {
        for (const port_mapping::MappedPort& mapped : report.mapped) {
            if (!mapped.service) continue;
            service = mapped.service;
            refusal.clear();
            break;
        }
    }
    if (service) {
        findings.upnp = UpnpState::found;
        findings.upnp_version = service->version;
        findings.upnp_service_type = service->service_type;
        findings.upnp_control_url = service->control_url;
    } else if (!report.describe_url.empty()) {
        findings.upnp = UpnpState::unusable;
        findings.upnp_unusable_reason = refusal;
    }
    return service;
}

}  // namespace

Findings gather_findings(std::optional<std::uint32_t> game_address) {
    const Clock::time_point started = Clock::now();
    const Clock::time_point run_end = started + std::chrono::milliseconds(run_bound_ms);
    net::start_up();
    Findings findings;

    // The routing table names the gateway at once; NAT-PMP is asked for the public address
    // beside the attempt (a question that changes nothing on the router).
    const std::uint32_t default_gateway = net::default_gateway();
    findings.default_gateway = default_gateway;
    pcp_natpmp::PortMapResult natpmp_question;
    JoinedThread natpmp_thread([&] {
        if (default_gateway == 0) return;
        natpmp_question = pcp_natpmp::natpmp_public_address(
            {default_gateway, pcp_natpmp::port_map_server_port, natpmp_question_budget_ms});
    });

    // The game maps the address it reports; without one given, the one toward the gateway
    // (on a machine without a default route, the loopback one).
    const std::uint32_t toward_gateway =
        net::local_address_toward(default_gateway != 0 ? default_gateway : net::loopback_address);
    const std::uint32_t mapped_for = game_address.value_or(toward_gateway);
    findings.game_address = mapped_for;
    findings.game_address_reported = game_address.has_value();

    // The game's own attempt, with both boxes ticked. The one thing it does not do: ask the
    // router to forward a port another machine holds (router_check never takes a forwarding
    // from another machine), so the entry is read first.
    port_mapping::MappingOptions options;
    options.probe_port = true;
    options.before_upnp_add = [&](const upnp::WanService& service) {
        findings.entry_before = read_entry(service, port_mapping::host_game_port);
        findings.port_holder = findings.entry_before.client;
        const std::optional<std::uint32_t>& holder = findings.port_holder;
        const std::uint32_t toward_router = net::local_address_toward(service.device != 0 ? service.device : toward_gateway);
        return !holder || *holder == mapped_for || *holder == toward_router;
    };
    port_mapping::MappingReport report;
    std::optional<upnp::WanService> upnp_service;
    {
        port_mapping::UpnpnatGatewayClient client;
        report = port_mapping::map_game_ports(client, mapped_for, options);
        upnp_service = take_upnp(client, report, findings);
    }
    findings.stopped_before_add = report.stopped_before_add;
    findings.attempt_summary = port_mapping::mapped_summary(report);

    // This machine as the router sees it: toward the UPnP device once found, else toward the
    // default route's gateway, where PCP and NAT-PMP are asked.
    std::uint32_t lan_toward = default_gateway != 0 ? default_gateway : net::loopback_address;
    if (upnp_service && upnp_service->device != 0) lan_toward = upnp_service->device;
    findings.lan_address = net::local_address_toward(lan_toward);
    if (findings.lan_address == 0 && default_gateway == 0 && !upnp_service) lan_toward = 0;
    findings.lan_toward = lan_toward;

    take_steps(report, port_mapping::host_game_port, findings, nullptr);
    take_steps(report, port_mapping::probe_port, findings, &findings.probe);
    const port_mapping::MappedPort* game_port_mapping = report.mapped_port(port_mapping::host_game_port);
    findings.permanent_lease = game_port_mapping != nullptr && port_mapping::is_upnp_way(game_port_mapping->way) &&
                               game_port_mapping->lifetime == port_mapping::permanent_lease_seconds;

    // What the router says afterwards, in what is left of the run: its internet-side address,
    // and where its entries for both ports point.
    const upnp::WanService* mapped_service =
        game_port_mapping != nullptr && game_port_mapping->service ? &*game_port_mapping->service : nullptr;
    {
        net::Attempt after{std::chrono::milliseconds(std::max(read_after_floor_ms, ms_until(run_end)))};
        if (upnp_service && !report.stopped_before_add) {
            const upnp::SoapOutcome external_ip = upnp::get_external_ip_address(*upnp_service);
            if (external_ip.succeeded()) {
                const std::string* value = external_ip.value("NewExternalIPAddress");
                const auto address = value ? parse_dotted(trimmed(*value)) : std::nullopt;
                findings.addresses.insert(findings.addresses.begin(),
                                          AddressReport{AddressSource::upnp_get_external_ip, address.value_or(0)});
            }
        }
        if (mapped_service) {
            findings.read_back_game = read_entry(*mapped_service, port_mapping::host_game_port);
            findings.read_back = findings.read_back_game.client;
            if (report.mapped_port(port_mapping::probe_port))
                findings.read_back_probe = read_entry(*mapped_service, port_mapping::probe_port);
        }
    }

    natpmp_thread.join();
    findings.natpmp_question.asked = default_gateway != 0;
    findings.natpmp_question.answered = natpmp_question.answered;
    findings.natpmp_question.result_code = natpmp_question.result_code;
    if (natpmp_question.answered) {
        findings.natpmp_answered = true;
        if (natpmp_question.has_external_address)
            findings.addresses.push_back({AddressSource::natpmp_public_address, natpmp_question.external_address});
    }
    findings.took_ms = elapsed_ms(started);
    return findings;
}

}  // namespace doctor
