// What `router_check doctor` found out about the router (Findings), and the one verdict it
// draws from it. Pure: the probing lives in doctor_gather.cpp, the printing in doctor_report.cpp;
// this part takes the facts and says whether players on the internet can reach UDP 3658 on this
// machine, and if not, why and what to do.
//
// Adding a check (firewall, adapters, game folder ...): its facts go into a struct of their own,
// one field of Findings (see "later checks" below), filled in by doctor_gather.cpp. A check that
// can make hosting fail adds a VerdictKind and its branch in decide() where it ranks; one that only
// adds advice adds a rule to the list in router_advice() (doctor_verdict.cpp, "advice rules"). The
// report prints its line (doctor_report.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapters.h"
#include "firewall_rules.h"
#include "game_folder.h"
#include "port_mapping/way.h"

namespace doctor {

// The ways the game asks for the forwarding (the port mapping's own list), and the four it
// tries, in that order.
using Way = port_mapping::Way;
constexpr std::array<Way, 4> ways_in_game_order = {Way::upnp_v1, Way::upnp_v2, Way::pcp, Way::natpmp};
const char* way_name(Way way);

// What the router answered when asked to forward UDP 3658 to this machine one way.
struct MappingAnswer {
    bool tried = false;
    bool answered = false;  // any answer, a refusal included
    bool accepted = false;  // UDP 3658 on the internet side to this machine's 3658, as asked
    std::string detail;     // the refusal in the router's words, or why it was not tried
};

// Where a statement of the router's internet-side address came from.
enum class AddressSource { upnp_get_external_ip, pcp_map, natpmp_public_address };
const char* address_source_name(AddressSource source);

// One answer that names the internet-side address; 0 when the answer names none (an empty
// GetExternalIPAddress, NAT-PMP's 0.0.0.0). Answers that carry no address field are not listed.
struct AddressReport {
    AddressSource source;
    std::uint32_t address = 0;  // first dotted number most significant
};

enum class UpnpState { absent, unusable, found };

// A UPnP port-mapping entry as the router answered GetSpecificPortMappingEntry for one port.
struct EntryAnswer {
    bool asked = false;
    bool answered = false;  // an HTTP status line came back
    int http_status = 0;
    int fault = 0;           // the UPnP errorCode, 0 without a fault
    std::string fault_text;  // its errorDescription, as the router wrote it
    std::optional<std::uint32_t> client;     // the machine it goes to, when it names one
    std::optional<std::string> description;  // NewPortMappingDescription, as the router wrote it
};

// Whether this machine's own copy of the lobby's probe, sent to the router's public address on
// UDP 9901, came back in to it: whether the router loops traffic from its own network back to a
// forwarding (hairpin NAT), which is what friends at home need who type the public address.
struct SameNetworkCheck {
    std::uint32_t sent_to = 0;    // the public address the probe went to, 0 when none was named
    bool listen_failed = false;   // UDP 9901 could not be listened on
    bool port_in_use = false;     // ... because a program on this machine (the game) holds it
    int socket_error = 0;         // the socket error of a failure
    bool out_of_time = false;     // the run had no time left for it
    bool sent = false;
    bool arrived = false;         // the probe came in on UDP 9901
    int waited_ms = 0;            // from the first send to its arrival, or the whole wait
};

// NAT-PMP's public-address question, asked beside the game's attempt.
struct PublicAddressQuestion {
    bool asked = false;  // there was a gateway to ask
    bool answered = false;
    int result_code = -1;
};

struct Findings {
    std::uint32_t lan_address = 0;       // this machine, toward the gateway
    UpnpState upnp = UpnpState::absent;  // unusable: a device answered without a WAN connection service
    int upnp_version = 0;                // of the found service: 1 or 2
    bool pcp_answered = false;           // any PCP answer at all
    bool natpmp_answered = false;        // any NAT-PMP answer at all
    std::vector<AddressReport> addresses;
    // The machine UDP 3658 was forwarded to before this run (GetSpecificPortMappingEntry).
    std::optional<std::uint32_t> port_holder;
    std::array<MappingAnswer, 4> mappings{};  // by Way

    // The UPnP fault of the game port's last refused request (0: none refused with one).
    int upnp_refusal = 0;
    // The game port was forwarded with lease 0 after the router refused the game's own lease.
    bool permanent_lease = false;
    // The address the game's mapping was asked for (what the game reports), when known.
    std::uint32_t game_address = 0;
    // Where the router's entry for UDP 3658 points, read back after the mapping was added.
    std::optional<std::uint32_t> read_back;
    // UDP 9901, where the lobby's reachability probe arrives, asked for after UDP 3658.
    MappingAnswer probe;

    // ---- what the report shows beside the verdict ----
    bool game_address_reported = false;  // game_address was given (the game reports it)
    std::uint32_t lan_toward = 0;        // where lan_address's socket was connected toward (0: nowhere)
    std::uint32_t default_gateway = 0;   // the routing table's default route, 0 without one
    std::string upnp_describe_url;       // the description fetched last
    bool upnp_version1_walk_took_it = false;  // else the game's version-2 step found the service
    std::string upnp_service_type;       // of the found service
    std::string upnp_control_url;
    std::string upnp_unusable_reason;    // UpnpState::unusable: the client's words for why
    PublicAddressQuestion natpmp_question;
    EntryAnswer entry_before;            // UDP 3658 before the game's first add (asked or not)
    bool stopped_before_add = false;     // the attempt left another machine's forwarding alone
    std::string attempt_summary;         // the game's own summary of what the attempt mapped
    EntryAnswer read_back_game;          // UDP 3658 after the attempt, on the service that mapped it
    EntryAnswer read_back_probe;         // UDP 9901 likewise
    int took_ms = 0;                     // the whole gathering

    // ---- later checks ----
    // Each adds one field here: a struct of its own facts (what it saw, not what it means).
    SameNetworkCheck same_network;  // run once UDP 9901 is forwarded and a public address named
    // Windows Firewall on this machine for the game's program and ports, as Windows decides for
    // them (firewall_rules.h); none or unreadable: not counted.
    std::optional<firewall::Assessment> firewall;
    AdapterSurvey adapters;         // this machine's IPv4 adapters against the router

    // The folder router_check lies in: the game's executable, the loader, the .asi (game_folder.h).
    game_folder::GameFolderFindings game_folder;

    MappingAnswer& mapping(Way way) { return mappings[static_cast<std::size_t>(way)]; }
    const MappingAnswer& mapping(Way way) const { return mappings[static_cast<std::size_t>(way)]; }
};

enum class AddressClass { unspecified, carrier_grade_nat, private_range, reserved, public_address };
AddressClass classify_address(std::uint32_t address);

enum class VerdictKind {
    ready,                // forwarded, internet side public
    carrier_grade_nat,    // internet side in 100.64.0.0/10
    double_nat,           // internet side private (or otherwise reserved): a second router in front
    no_external_address,  // the router names no internet-side address
    held_by_other,        // UDP 3658 already forwarded to another machine
    nothing_answers,      // no UPnP gateway, no PCP, no NAT-PMP
    refused,              // the router answered with a public side and refused every way
    wrong_adapter,        // the game's address off the router's network, or answers into a VPN
    firewall_blocks,      // the router forwards as for ready, and Windows Firewall drops it here
};

struct Verdict {
    VerdictKind kind = VerdictKind::nothing_answers;
    std::optional<Way> through;  // ready: the first way that was accepted
    std::uint32_t address = 0;   // the internet-side address the verdict is about
    std::uint32_t holder = 0;    // held_by_other: that machine
    // Whether the plug-in can work in router_check's folder. Where the game lies there but the
    // plug-in cannot start, this joins the verdict: the exit status fails and the folder's
    // problem is named first in what to do, whatever the router said; a folder without the game
    // (router_check run from anywhere) only shows its lines.
    game_folder::GameFolderVerdict game_folder;
    int exit_status() const {
        return game_folder::doctor_exit_status(game_folder, kind == VerdictKind::ready ? 0 : 1);
    }
};

Verdict decide(const Findings& findings);

// The one verdict line ("verdict: ...") and the lines of what to do about it: first for the
// verdict, then for what the router's answers (UPnP error codes, the entry read back, the
// address the game reports, the probe port) add to it.
std::string verdict_line(const Verdict& verdict, const Findings& findings);
// advice() is game_folder_steps() followed by router_advice(); the report puts firewall_steps()
// between the two (the order of what is named first: doctor_verdict.cpp).
std::vector<std::string> advice(const Verdict& verdict, const Findings& findings);
// The game folder's steps where its problem joins the verdict; empty otherwise.
std::vector<std::string> game_folder_steps(const Verdict& verdict);
// What the router's answers and this machine's adapters ask for, the game folder aside.
std::vector<std::string> router_advice(const Verdict& verdict, const Findings& findings);
// A blocking firewall's steps (empty otherwise): after the game folder's, before router_advice().
// Their texts are this machine's own (program paths, rule names, commands to type).
std::vector<std::string> firewall_steps(const Findings& findings);

// The first public address some answer names: where players on the internet send to.
std::optional<std::uint32_t> first_public_address(const Findings& findings);

// What came of one way for UDP 3658: the router's words when it was asked, else why it was not
// (not needed, not offered, out of time, another machine holds the port ...).
std::string way_detail(Way way, const Findings& findings);

// The names of PCP's and NAT-PMP's result codes ("unknown" for others).
const char* pcp_result_name(int code);
const char* natpmp_result_name(int code);

std::string dotted(std::uint32_t address);
// Dotted IPv4 text to a number; nullopt for anything else.
std::optional<std::uint32_t> parse_dotted(const std::string& text);

}  // namespace doctor
