#include "doctor_verdict.h"

#include <cstdio>
#include <initializer_list>

#include "port_mapping/mapping_report.h"
#include "port_mapping/upnp_answers.h"

namespace doctor {

namespace {

bool in_block(std::uint32_t address, std::uint32_t block, int prefix_bits) {
    const std::uint32_t mask = prefix_bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_bits);
    return (address & mask) == block;
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

// The first address some answer names in `wanted`, or nothing.
std::optional<std::uint32_t> first_address_of(const Findings& findings, AddressClass wanted) {
    for (const AddressReport& report : findings.addresses)
        if (report.address != 0 && classify_address(report.address) == wanted) return report.address;
    return std::nullopt;
}

std::optional<Way> first_accepted(const Findings& findings) {
    for (Way way : ways_in_game_order)
        if (findings.mapping(way).accepted) return way;
    return std::nullopt;
}

std::string way_phrase(Way way) {
    switch (way) {
    case Way::upnp_v1: return "UPnP (IGD version 1)";
    case Way::upnp_v2: return "UPnP (IGD version 2)";
    case Way::pcp: return "PCP";
    case Way::natpmp: return "NAT-PMP";
    case Way::client_fallback: break;  // not one the doctor lists
    }
    return "";
}

bool is_upnp(Way way) { return port_mapping::is_upnp_way(way); }

bool upnp_accepted(const Findings& findings) {
    return findings.mapping(Way::upnp_v1).accepted || findings.mapping(Way::upnp_v2).accepted;
}

// The router's words for a way, or why it was not asked where that follows from the other
// ways' answers; empty when neither says anything.
std::string way_words(Way way, const Findings& findings) {
    const MappingAnswer& answer = findings.mapping(way);
    if (is_upnp(way)) {
        const Way stopped_way = findings.upnp_version == 2 ? Way::upnp_v2 : Way::upnp_v1;
        if (findings.stopped_before_add && way == stopped_way)
            return "not asked: the forwarding belongs to " + dotted(findings.port_holder.value_or(0)) +
                   ", and asking again could take it from that machine";
        return answer.detail;
    }
    // PCP and NAT-PMP come after UPnP in the game's order, NAT-PMP after PCP.
    if (upnp_accepted(findings)) {
        if (!answer.tried) return "not needed: UPnP took the mapping";
    } else if (findings.stopped_before_add) {
        return "not asked: UDP 3658 is forwarded to another machine";
    } else if (findings.default_gateway == 0) {
        if (!answer.tried) return "not asked: no gateway in the routing table";
    } else {
        if (way == Way::natpmp && findings.mapping(Way::pcp).accepted) return "not needed: PCP took the mapping";
        if (!answer.tried) return "not asked: out of time";
    }
    return answer.detail;
}

// The router's own words for the first way that was asked, in the game's order.
std::string first_refusal(const Findings& findings) {
    for (Way way : ways_in_game_order) {
        const MappingAnswer& answer = findings.mapping(way);
        if (answer.tried && !answer.accepted) {
            const std::string words = way_words(way, findings);
            return std::string(way_name(way)) + ": " +
                   (!words.empty() ? words : answer.answered ? "refused" : "no answer");
        }
    }
    return "nothing was asked";
}

std::string by_hand(const Findings& findings) {
    const std::string machine =
        findings.lan_address != 0 ? dotted(findings.lan_address) : "at its address on the local network";
    return "forward by hand in the router's settings: UDP port 3658 to this machine, " + machine + ", port 3658";
}

}  // namespace

// The game's own names of its first request each way.
const char* way_name(Way way) {
    return way == Way::client_fallback ? "" : port_mapping::way_text(way, false);
}

std::string way_detail(Way way, const Findings& findings) {
    std::string words = way_words(way, findings);
    if (!words.empty()) return words;
    if (is_upnp(way) && findings.upnp == UpnpState::found)
        return "not offered: the router speaks IGD version " + std::to_string(findings.upnp_version);
    if (is_upnp(way)) return "no UPnP gateway";
    return "not asked";
}

const char* address_source_name(AddressSource source) {
    switch (source) {
    case AddressSource::upnp_get_external_ip: return "UPnP GetExternalIPAddress";
    case AddressSource::pcp_map: return "PCP MAP answer";
    case AddressSource::natpmp_public_address: return "NAT-PMP public address answer";
    }
    return "";
}

AddressClass classify_address(std::uint32_t address) {
    if (address == 0) return AddressClass::unspecified;
    if (in_block(address, ip(100, 64, 0, 0), 10)) return AddressClass::carrier_grade_nat;
    if (in_block(address, ip(10, 0, 0, 0), 8) || in_block(address, ip(172, 16, 0, 0), 12) ||
        in_block(address, ip(192, 168, 0, 0), 16))
        return AddressClass::private_range;
    // Not reachable from the internet either: this network, loopback, link-local, the IETF and
    // documentation blocks, benchmarking, multicast and the reserved rest.
    struct Block {
        std::uint32_t start;
        int bits;
    };
    static const Block reserved_blocks[] = {
        {ip(0, 0, 0, 0), 8},       {ip(127, 0, 0, 0), 8},    {ip(169, 254, 0, 0), 16}, {ip(192, 0, 0, 0), 24},
        {ip(192, 0, 2, 0), 24},    {ip(198, 18, 0, 0), 15},  {ip(198, 51, 100, 0), 24}, {ip(203, 0, 113, 0), 24},
        {ip(224, 0, 0, 0), 4},     {ip(240, 0, 0, 0), 4},
    };
    for (const Block& block : reserved_blocks)
        if (in_block(address, block.start, block.bits)) return AddressClass::reserved;
    return AddressClass::public_address;
}

Verdict decide(const Findings& findings) {
    Verdict verdict;
    const bool anything_answered =
        findings.upnp == UpnpState::found || findings.pcp_answered || findings.natpmp_answered;
    if (!anything_answered) {
        verdict.kind = VerdictKind::nothing_answers;
        return verdict;
    }
    // The internet side decides first: behind a provider's NAT or a second router, a forwarding
    // on this router reaches this router only, whatever it accepted.
    if (auto address = first_address_of(findings, AddressClass::carrier_grade_nat)) {
        verdict.kind = VerdictKind::carrier_grade_nat;
        verdict.address = *address;
        return verdict;
    }
    auto inner = first_address_of(findings, AddressClass::private_range);
    if (!inner) inner = first_address_of(findings, AddressClass::reserved);
    if (inner) {
        verdict.kind = VerdictKind::double_nat;
        verdict.address = *inner;
        return verdict;
    }
    const std::optional<Way> accepted = first_accepted(findings);
    if (!accepted && findings.port_holder && *findings.port_holder != findings.lan_address) {
        verdict.kind = VerdictKind::held_by_other;
        verdict.holder = *findings.port_holder;
        return verdict;
    }
    const std::optional<std::uint32_t> public_address = first_address_of(findings, AddressClass::public_address);
    if (accepted) {
        if (public_address) {
            verdict.kind = VerdictKind::ready;
            verdict.through = accepted;
            verdict.address = *public_address;
        } else {
            // Accepted, but nothing says the other side of it is the internet.
            verdict.kind = VerdictKind::no_external_address;
        }
        return verdict;
    }
    bool named_none = false;
    for (const AddressReport& report : findings.addresses) named_none = named_none || report.address == 0;
    if (!public_address && named_none) {
        verdict.kind = VerdictKind::no_external_address;
        return verdict;
    }
    verdict.kind = VerdictKind::refused;
    verdict.address = public_address.value_or(0);
    return verdict;
}

std::string verdict_line(const Verdict& verdict, const Findings& findings) {
    const std::string address = dotted(verdict.address);
    std::string line = "verdict: ";
    switch (verdict.kind) {
    case VerdictKind::ready:
        line += "hosting is ready: the router forwards UDP 3658 on its public address " + address +
                " to this machine (" + dotted(findings.lan_address) + ") through " + way_phrase(*verdict.through);
        break;
    case VerdictKind::carrier_grade_nat:
        line += "not reachable: the router's internet side (" + address +
                ") is inside the provider's carrier-grade NAT (100.64.0.0/10)";
        if (first_accepted(findings)) line += "; the router accepted the forwarding, but it ends at the router";
        break;
    case VerdictKind::double_nat:
        line += "not reachable: the router's internet side (" + address +
                ") is a private address: a second router stands in front of it (double NAT)";
        break;
    case VerdictKind::no_external_address:
        line += "not reachable: the router names no internet-side address: it sits behind another NAT";
        break;
    case VerdictKind::held_by_other:
        line += "not reachable: UDP 3658 is already forwarded to another machine, " + dotted(verdict.holder);
        break;
    case VerdictKind::nothing_answers:
        if (findings.upnp == UpnpState::unusable)
            line += "not reachable: nothing answers usably: a UPnP device answered the search but offers no "
                    "gateway service that could be read, and NAT-PMP and PCP are off or absent";
        else
            line += "not reachable: nothing answers: UPnP, NAT-PMP and PCP are off or absent on the router";
        break;
    case VerdictKind::refused:
        line += "not reachable: the router did not forward UDP 3658 (" + first_refusal(findings) + ")";
        break;
    }
    return line;
}

namespace {

std::vector<std::string> verdict_advice(const Verdict& verdict, const Findings& findings) {
    const std::string address = dotted(verdict.address);
    switch (verdict.kind) {
    case VerdictKind::ready:
        if (findings.permanent_lease)
            return {"nothing to do: the forwarding stays in place, as the game leaves it (lease 0: until removed)"};
        return {"nothing to do: the forwarding stays in place, as the game leaves it (lease 86400 s)"};
    case VerdictKind::carrier_grade_nat:
        return {"forwarding on your router cannot help: the provider's NAT stands between it and the internet",
                "ask your internet provider for a public IPv4 address, or for a forward of UDP port 3658 on their side",
                "to your router (" + address + ")"};
    case VerdictKind::double_nat:
        return {"put the router in front (often the provider's modem) into bridge mode, so that this router gets the",
                "public address; or forward UDP port 3658 on that router too, to this router's address " + address};
    case VerdictKind::no_external_address:
        return {"look at the router's internet status page: a private or 100.64.x.x address there means a NAT in front",
                "forward UDP port 3658 on the box in front to this router, put that box into bridge mode, or ask the",
                "provider for a public IPv4 address"};
    case VerdictKind::held_by_other:
        return {"only one machine on this network can take UDP 3658: host from " + dotted(verdict.holder) +
                    ", or remove its forwarding",
                "of UDP 3658 in the router's settings and run this again (router_check never removes another",
                "machine's forwarding)"};
    case VerdictKind::nothing_answers:
        return {by_hand(findings), "or switch on UPnP (or NAT-PMP/PCP) in the router's settings"};
    case VerdictKind::refused:
        return {by_hand(findings)};
    }
    return {};
}

}  // namespace

// ---- advice rules ----
// Each rule adds the lines that one kind of fact adds to the verdict's advice; they run in the
// order of advice_rules. A later check adds its rule at the end of that list.
namespace {

using AdviceLines = std::vector<std::string>;
using AdviceRule = void (*)(const Verdict&, const Findings&, AdviceLines&);

void add(AdviceLines& lines, std::initializer_list<std::string> more) { lines.insert(lines.end(), more); }

// A fault in the router's words for a person, as the mapping's table says it: "the router
// takes only permanent forwardings (UPnP error 725)".
std::string fault_words(int code) {
    const port_mapping::UpnpFault* fault = port_mapping::find_upnp_fault(code);
    return std::string(fault ? fault->meaning : "the router refused") + " (UPnP error " + std::to_string(code) + ")";
}

void lease_zero_note(const Verdict&, const Findings& findings, AdviceLines& lines) {
    if (findings.permanent_lease && upnp_accepted(findings))
        add(lines, {std::string(port_mapping::find_upnp_fault(port_mapping::upnp_only_permanent_leases)->meaning) +
                        " (UPnP error " + std::to_string(findings.upnp_refusal) + " to the game's " + std::to_string(port_mapping::mapping_lease_seconds) + " s): the game asked again",
                    "with lease 0, so the forwarding stays until it is removed in the router's settings"});
}

void upnp_fault_note(const Verdict&, const Findings& findings, AdviceLines& lines) {
    if (upnp_accepted(findings)) return;
    switch (findings.upnp_refusal) {
    case port_mapping::upnp_action_not_authorized:
        // Not one of the game's own answers: routers with UPnP access control refuse with it.
        add(lines, {fault_words(port_mapping::upnp_action_not_authorized) + ": in its UPnP settings, allow",
                    "this machine to open ports (often called \"UPnP access control\" or \"allowed devices\"), or switch",
                    "that restriction off"});
        break;
    case port_mapping::upnp_only_permanent_leases:
        add(lines, {fault_words(port_mapping::upnp_only_permanent_leases) + " and refused lease 0 too: forward",
                    "UDP port 3658 by hand"});
        break;
    case port_mapping::upnp_conflict_in_mapping_entry:
        // Secure routers answer 718 for a forwarding to an address other than the asker's:
        // then the adapters' note says why.
        if (!findings.port_holder && (findings.game_address == 0 || findings.game_address == findings.lan_address))
            add(lines, {"the router says UDP 3658 is taken (UPnP error 718) but names no machine holding it: a",
                        "forwarding it does not list, or a service of the router itself, uses the port; remove that",
                        "forwarding in the router's settings, or restart the router to clear old UPnP forwardings"});
        break;
    default: break;
    }
}

void read_back_note(const Verdict&, const Findings& findings, AdviceLines& lines) {
    if (findings.read_back && findings.lan_address != 0 && *findings.read_back != findings.lan_address)
        add(lines, {"the router's forwarding of UDP 3658 points at " + dotted(*findings.read_back) +
                        ", not at this machine (" + dotted(findings.lan_address) + ")"});
}

void adapters_note(const Verdict&, const Findings& findings, AdviceLines& lines) {
    if (findings.game_address != 0 && findings.lan_address != 0 && findings.game_address != findings.lan_address)
        add(lines, {"the game reports this machine as " + dotted(findings.game_address) + ", but the router sees it as " +
                        dotted(findings.lan_address) + ": with several",
                    "network adapters (a VPN, Hyper-V or another virtual switch) the forwarding goes to the wrong one;",
                    "switch the others off while hosting"});
}

void probe_port_note(const Verdict& verdict, const Findings& findings, AdviceLines& lines) {
    if (verdict.kind == VerdictKind::ready && findings.probe.tried && !findings.probe.accepted)
        add(lines, {"UDP 9901, where the lobby's reachability probe arrives, is not forwarded: the lobby may list you",
                    "as unreachable; forward UDP port 9901 to this machine by hand as well"});
}

constexpr AdviceRule advice_rules[] = {lease_zero_note, upnp_fault_note, read_back_note, adapters_note,
                                       probe_port_note};

}  // namespace

std::vector<std::string> advice(const Verdict& verdict, const Findings& findings) {
    AdviceLines lines = verdict_advice(verdict, findings);
    for (const AdviceRule rule : advice_rules) rule(verdict, findings, lines);
    return lines;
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

std::string dotted(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

std::optional<std::uint32_t> parse_dotted(const std::string& text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        unsigned value = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits > 3 || value > 255) return std::nullopt;
        address = (address << 8) | value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

}  // namespace doctor
