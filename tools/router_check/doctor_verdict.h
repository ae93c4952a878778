// What `router_check doctor` found out about the router, and the one verdict it draws from it.
// Pure: the probing lives in doctor.cpp; this part takes the answers and says whether players
// on the internet can reach UDP 3658 on this machine, and if not, why and what to do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firewall_rules.h"

namespace doctor {

// The ways the game asks for the forwarding, in the order it tries them.
enum class Way { upnp_v1, upnp_v2, pcp, natpmp };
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
    // Windows Firewall on this machine for the game's ports; unread or unreadable: not counted.
    std::optional<firewall::Assessment> firewall;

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
    firewall_blocks,      // the router forwards as for ready, and Windows Firewall drops it here
};

struct Verdict {
    VerdictKind kind = VerdictKind::nothing_answers;
    std::optional<Way> through;  // ready: the first way that was accepted
    std::uint32_t address = 0;   // the internet-side address the verdict is about
    std::uint32_t holder = 0;    // held_by_other: that machine
    int exit_status() const { return kind == VerdictKind::ready ? 0 : 1; }
};

Verdict decide(const Findings& findings);

// The one verdict line ("verdict: ...") and the lines of what to do about it: first for the
// verdict, then for what the router's answers (UPnP error codes, the entry read back, the
// address the game reports, the probe port) add to it.
std::string verdict_line(const Verdict& verdict, const Findings& findings);
std::vector<std::string> advice(const Verdict& verdict, const Findings& findings);
// Everything to do, each line ready for the terminal: a blocking firewall's steps first (its paths
// and commands keep their backslashes), then the router's advice (its words escaped).
std::vector<std::string> what_to_do(const Verdict& verdict, const Findings& findings);

std::string dotted(std::uint32_t address);
// Dotted IPv4 text to a number; nullopt for anything else.
std::optional<std::uint32_t> parse_dotted(const std::string& text);

}  // namespace doctor
