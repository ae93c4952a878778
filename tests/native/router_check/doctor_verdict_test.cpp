#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "doctor_verdict.h"

namespace {

using doctor::AddressClass;
using doctor::AddressSource;
using doctor::Findings;
using doctor::UpnpState;
using doctor::VerdictKind;
using doctor::Way;

std::uint32_t ip(const char* text) { return doctor::parse_dotted(text).value(); }

constexpr const char* lan = "192.168.77.10";

// A compact description of what the router answered, for one row of the table.
struct Answers {
    UpnpState upnp = UpnpState::found;
    int upnp_version = 1;
    bool pcp = false;
    bool natpmp = false;
    std::vector<std::pair<AddressSource, const char*>> addresses;  // "" names no address
    const char* holder = nullptr;
    std::vector<Way> accepted;
    std::vector<Way> refused;
    std::vector<Way> unanswered{};  // asked, no answer
};

Findings findings_of(const Answers& answers) {
    Findings findings;
    findings.lan_address = ip(lan);
    findings.upnp = answers.upnp;
    findings.upnp_version = answers.upnp_version;
    findings.pcp_answered = answers.pcp;
    findings.natpmp_answered = answers.natpmp;
    for (const auto& [source, text] : answers.addresses)
        findings.addresses.push_back({source, *text ? ip(text) : 0u});
    if (answers.holder) findings.port_holder = ip(answers.holder);
    for (Way way : answers.accepted) findings.mapping(way) = {true, true, true, ""};
    for (Way way : answers.refused) findings.mapping(way) = {true, true, false, "718 ConflictInMappingEntry"};
    for (Way way : answers.unanswered) findings.mapping(way) = {true, false, false, ""};
    return findings;
}

constexpr AddressSource upnp_ip = AddressSource::upnp_get_external_ip;
constexpr AddressSource pcp_ip = AddressSource::pcp_map;
constexpr AddressSource pmp_ip = AddressSource::natpmp_public_address;

struct Case {
    const char* name;
    Answers answers;
    VerdictKind kind;
    const char* address;  // the verdict's address, or null when it names none
    int exit_status;
    const char* line_has;  // a piece the verdict line must hold
};

const Case cases[] = {
    {"v1 healthy", {UpnpState::found, 1, false, false, {{upnp_ip, "11.22.33.2"}}, nullptr, {Way::upnp_v1}, {}},
     VerdictKind::ready, "11.22.33.2", 0, "through UPnP (IGD version 1)"},
    {"v2 healthy", {UpnpState::found, 2, false, false, {{upnp_ip, "11.22.33.2"}}, nullptr, {Way::upnp_v2}, {}},
     VerdictKind::ready, "11.22.33.2", 0, "through UPnP (IGD version 2)"},
    {"pcp only, address from its answer",
     {UpnpState::absent, 0, true, true, {{pmp_ip, "11.22.33.2"}, {pcp_ip, "11.22.33.2"}}, nullptr, {Way::pcp}, {}},
     VerdictKind::ready, "11.22.33.2", 0, "through PCP"},
    {"natpmp after pcp refused",
     {UpnpState::absent, 0, true, true, {{pmp_ip, "11.22.33.2"}}, nullptr, {Way::natpmp}, {Way::pcp}},
     VerdictKind::ready, "11.22.33.2", 0, "through NAT-PMP"},
    {"the first accepted way in the game's order is named",
     {UpnpState::found, 1, true, false, {{upnp_ip, "11.22.33.2"}}, nullptr, {Way::natpmp, Way::upnp_v1}, {}},
     VerdictKind::ready, "11.22.33.2", 0, "UPnP (IGD version 1)"},
    {"daemon refusing behind carrier-grade NAT: PCP's failed answer names it",
     {UpnpState::found, 1, true, true, {{upnp_ip, ""}, {pmp_ip, ""}, {pcp_ip, "100.64.5.2"}}, nullptr, {},
      {Way::upnp_v1, Way::pcp, Way::natpmp}},
     VerdictKind::carrier_grade_nat, "100.64.5.2", 1, "carrier-grade NAT"},
    {"box behind carrier-grade NAT that accepts every mapping",
     {UpnpState::found, 1, false, false, {{upnp_ip, "100.127.255.254"}}, nullptr, {Way::upnp_v1}, {}},
     VerdictKind::carrier_grade_nat, "100.127.255.254", 1, "accepted the forwarding, but it ends at the router"},
    {"carrier-grade NAT wins over a public address another answer names",
     {UpnpState::found, 1, true, false, {{upnp_ip, "11.22.33.2"}, {pcp_ip, "100.64.0.1"}}, nullptr, {Way::upnp_v1}, {}},
     VerdictKind::carrier_grade_nat, "100.64.0.1", 1, "100.64.0.1"},
    {"second router in front, 10/8", {UpnpState::found, 1, true, true, {{upnp_ip, ""}, {pcp_ip, "10.0.0.2"}}, nullptr,
                                      {}, {Way::upnp_v1, Way::pcp}},
     VerdictKind::double_nat, "10.0.0.2", 1, "double NAT"},
    {"second router in front, 192.168/16, mapping accepted",
     {UpnpState::found, 1, false, false, {{upnp_ip, "192.168.1.2"}}, nullptr, {Way::upnp_v1}, {}},
     VerdictKind::double_nat, "192.168.1.2", 1, "192.168.1.2"},
    {"second router in front, 172.16/12", {UpnpState::found, 2, false, false, {{upnp_ip, "172.31.0.9"}}, nullptr,
                                           {Way::upnp_v2}, {}},
     VerdictKind::double_nat, "172.31.0.9", 1, "private address"},
    {"router names no address (UPnP only)",
     {UpnpState::found, 1, false, false, {{upnp_ip, ""}}, nullptr, {}, {Way::upnp_v1}},
     VerdictKind::no_external_address, nullptr, 1, "names no internet-side address"},
    {"NAT-PMP says 0.0.0.0", {UpnpState::absent, 0, false, true, {{pmp_ip, ""}}, nullptr, {}, {Way::natpmp}},
     VerdictKind::no_external_address, nullptr, 1, "behind another NAT"},
    {"accepted, but no answer named any address",
     {UpnpState::found, 1, false, false, {}, nullptr, {Way::upnp_v1}, {}},
     VerdictKind::no_external_address, nullptr, 1, "names no internet-side address"},
    {"held by another machine", {UpnpState::found, 1, false, false, {{upnp_ip, "11.22.33.2"}}, "192.168.77.20", {}, {}},
     VerdictKind::held_by_other, nullptr, 1, "another machine, 192.168.77.20"},
    {"held by this machine already: mapped again, ready",
     {UpnpState::found, 1, false, false, {{upnp_ip, "11.22.33.2"}}, lan, {Way::upnp_v1}, {}},
     VerdictKind::ready, "11.22.33.2", 0, "hosting is ready"},
    {"nothing answers", {UpnpState::absent, 0, false, false, {}, nullptr, {}, {}}, VerdictKind::nothing_answers, nullptr,
     1, "UPnP, NAT-PMP and PCP are off or absent"},
    {"a device without a WAN connection service is not a gateway",
     {UpnpState::unusable, 0, false, false, {}, nullptr, {}, {}}, VerdictKind::nothing_answers, nullptr, 1,
     "a UPnP device answered the search but offers no gateway service"},
    {"public side, every way refused", {UpnpState::found, 1, false, false, {{upnp_ip, "11.22.33.2"}}, nullptr, {},
                                        {Way::upnp_v1}},
     VerdictKind::refused, "11.22.33.2", 1, "UPnP v1: 718 ConflictInMappingEntry"},
    {"a control service that never answers",
     {UpnpState::found, 1, false, false, {}, nullptr, {}, {}, {Way::upnp_v1}}, VerdictKind::refused, nullptr, 1,
     "did not forward UDP 3658 (UPnP v1: no answer)"},
    {"reserved but not private: treated as a NAT in front",
     {UpnpState::found, 1, false, false, {{upnp_ip, "198.18.0.5"}}, nullptr, {Way::upnp_v1}, {}},
     VerdictKind::double_nat, "198.18.0.5", 1, "198.18.0.5"},
};

class DoctorVerdict : public ::testing::TestWithParam<Case> {};

TEST_P(DoctorVerdict, DecidesKindAddressAndExitStatus) {
    const Case& c = GetParam();
    const Findings findings = findings_of(c.answers);
    const doctor::Verdict verdict = doctor::decide(findings);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.exit_status(), c.exit_status);
    if (c.address) EXPECT_EQ(doctor::dotted(verdict.address), c.address);
    const std::string line = doctor::verdict_line(verdict, findings);
    EXPECT_EQ(line.rfind("verdict: ", 0), 0u) << line;
    EXPECT_NE(line.find(c.line_has), std::string::npos) << line;
    EXPECT_FALSE(doctor::advice(verdict, findings).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DoctorVerdict, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    for (const char* c = info.param.name; *c; ++c)
        name += (std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
    return name;
});

std::string joined_advice(const Answers& answers) {
    const Findings findings = findings_of(answers);
    std::string text;
    for (const std::string& line : doctor::advice(doctor::decide(findings), findings)) text += line + "\n";
    return text;
}

TEST(DoctorAdvice, SaysWhatToDoWithTheAddressesThatMatter) {
    // By hand: the port and this machine's address.
    const std::string by_hand = joined_advice({UpnpState::absent, 0, false, false, {}, nullptr, {}, {}});
    EXPECT_NE(by_hand.find("UDP port 3658 to this machine, 192.168.77.10"), std::string::npos) << by_hand;
    // Carrier-grade NAT: what to ask the provider for.
    const std::string cgn = joined_advice({UpnpState::found, 1, false, false, {{upnp_ip, "100.64.1.2"}}, nullptr,
                                           {Way::upnp_v1}, {}});
    EXPECT_NE(cgn.find("public IPv4 address"), std::string::npos) << cgn;
    EXPECT_NE(cgn.find("port 3658 on their side"), std::string::npos) << cgn;
    // Double NAT: bridge mode or forwarding on the router in front, to this router's address.
    const std::string double_nat = joined_advice({UpnpState::found, 1, false, false, {{upnp_ip, "10.0.0.2"}}, nullptr,
                                                  {Way::upnp_v1}, {}});
    EXPECT_NE(double_nat.find("bridge mode"), std::string::npos) << double_nat;
    EXPECT_NE(double_nat.find("router's address 10.0.0.2"), std::string::npos) << double_nat;
    // Another machine's forwarding is named and left alone.
    const std::string held = joined_advice({UpnpState::found, 1, false, false, {{upnp_ip, "11.22.33.2"}},
                                            "192.168.77.20", {}, {}});
    EXPECT_NE(held.find("host from 192.168.77.20"), std::string::npos) << held;
    EXPECT_NE(held.find("never removes another"), std::string::npos) << held;
}

// What the router's answers add to the verdict's advice: each note appears exactly where its
// cause is and nowhere else.
TEST(DoctorAdvice, NotesWhatTheRoutersAnswersAdd) {
    const Answers refused_public = {UpnpState::found, 1, false, false, {{upnp_ip, "11.22.33.2"}}, nullptr, {},
                                    {Way::upnp_v1}};
    const Answers ready_v1 = {UpnpState::found, 1, false, false, {{upnp_ip, "11.22.33.2"}}, nullptr, {Way::upnp_v1}, {}};
    struct Case {
        const char* name;
        Answers answers;
        void (*adjust)(Findings&);
        const char* note;  // a piece of the one note wanted, or null for none
    };
    const char* const all_notes[] = {"only permitted devices", "only permanent forwardings", "names no machine holding",
                                     "points at", "the game reports this machine", "UDP 9901"};
    const std::vector<Case> cases = {
        {"606: the router's permitted-devices setting", refused_public, [](Findings& f) { f.upnp_refusal = 606; },
         "only permitted devices forward ports (UPnP error 606)"},
        {"725 and lease 0 refused too", refused_public, [](Findings& f) { f.upnp_refusal = 725; },
         "refused lease 0 too"},
        {"725, then mapped with lease 0", ready_v1,
         [](Findings& f) {
             f.upnp_refusal = 725;
             f.permanent_lease = true;
         },
         "the game asked again"},
        {"718 with no holder", refused_public, [](Findings& f) { f.upnp_refusal = 718; }, "names no machine holding it"},
        {"718 for another address than the router sees: the adapters say why", refused_public,
         [](Findings& f) {
             f.upnp_refusal = 718;
             f.game_address = ip("10.8.0.2");
         },
         "the game reports this machine as 10.8.0.2, but the router sees it as 192.168.77.10"},
        {"718 with a holder: the verdict says it", refused_public,
         [](Findings& f) {
             f.upnp_refusal = 718;
             f.port_holder = ip(lan);
         },
         nullptr},
        {"entry read back points elsewhere", ready_v1, [](Findings& f) { f.read_back = ip("192.168.77.30"); },
         "points at 192.168.77.30, not at this machine"},
        {"entry read back points here", ready_v1, [](Findings& f) { f.read_back = ip(lan); }, nullptr},
        {"probe port refused while ready", ready_v1,
         [](Findings& f) { f.probe = {true, true, false, "error 718"}; }, "UDP 9901, where the lobby's"},
        {"probe port forwarded", ready_v1, [](Findings& f) { f.probe = {true, true, true, "accepted"}; }, nullptr},
        {"606 while another way mapped: nothing to add", ready_v1, [](Findings& f) { f.upnp_refusal = 606; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Findings findings = findings_of(c.answers);
        c.adjust(findings);
        std::string text;
        for (const std::string& line : doctor::advice(doctor::decide(findings), findings)) text += line + "\n";
        int notes = 0;
        for (const char* note : all_notes) notes += text.find(note) != std::string::npos ? 1 : 0;
        if (c.note) {
            EXPECT_NE(text.find(c.note), std::string::npos) << text;
            EXPECT_EQ(notes, 1) << text;
        } else {
            EXPECT_EQ(notes, 0) << text;
        }
    }
    // The ready advice names the lease that was granted.
    Findings permanent = findings_of(ready_v1);
    permanent.permanent_lease = true;
    EXPECT_NE(doctor::advice(doctor::decide(permanent), permanent)[0].find("lease 0: until removed"), std::string::npos);
}

TEST(DoctorAddresses, ClassifiesTheRangesAtTheirEdges) {
    const std::pair<const char*, AddressClass> table[] = {
        {"0.0.0.0", AddressClass::unspecified},
        {"100.63.255.255", AddressClass::public_address},
        {"100.64.0.0", AddressClass::carrier_grade_nat},
        {"100.127.255.255", AddressClass::carrier_grade_nat},
        {"100.128.0.0", AddressClass::public_address},
        {"9.255.255.255", AddressClass::public_address},
        {"10.0.0.0", AddressClass::private_range},
        {"10.255.255.255", AddressClass::private_range},
        {"11.0.0.0", AddressClass::public_address},
        {"172.15.255.255", AddressClass::public_address},
        {"172.16.0.0", AddressClass::private_range},
        {"172.31.255.255", AddressClass::private_range},
        {"172.32.0.0", AddressClass::public_address},
        {"192.167.255.255", AddressClass::public_address},
        {"192.168.0.0", AddressClass::private_range},
        {"192.169.0.0", AddressClass::public_address},
        {"127.0.0.1", AddressClass::reserved},
        {"169.254.1.1", AddressClass::reserved},
        {"203.0.113.7", AddressClass::reserved},
        {"224.0.0.1", AddressClass::reserved},
        {"255.255.255.255", AddressClass::reserved},
        {"11.22.33.2", AddressClass::public_address},
    };
    for (const auto& [text, expected] : table)
        EXPECT_EQ(doctor::classify_address(ip(text)), expected) << text;
}

TEST(DoctorAddresses, DottedTextRoundTripsAndRejectsNonAddresses) {
    EXPECT_EQ(doctor::parse_dotted("192.168.77.10"), 0xC0A84D0Au);
    EXPECT_EQ(doctor::dotted(0xC0A84D0Au), "192.168.77.10");
    EXPECT_EQ(doctor::dotted(0), "0.0.0.0");
    // Zero padding within a number's three digits, read as decimal.
    EXPECT_EQ(doctor::parse_dotted("192.168.001.020"), 0xC0A80114u);
    EXPECT_EQ(doctor::parse_dotted("010.0.0.09"), 0x0A000009u);
    EXPECT_EQ(doctor::parse_dotted("000.00.0.000"), 0u);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4", "1..3.4", "a.b.c.d",
                            "1.2.3.0004", "1.2.3.-4", "0001.2.3.4", "1.2.3.0256", "0x1.2.3.4", "1.2.3.+4"})
        EXPECT_FALSE(doctor::parse_dotted(bad).has_value()) << bad;
}

}  // namespace
