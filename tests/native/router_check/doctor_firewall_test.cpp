// The firewall in the doctor's verdict: a blocking firewall makes a forwarding router not
// ready and comes first in what to do; one that could not be read counts for nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "doctor_report.h"
#include "doctor_verdict.h"

namespace {

using doctor::Findings;
using doctor::VerdictKind;
using doctor::Way;

constexpr const char* game = "C:\\Games\\Racer\\Racer.exe";

Findings router(bool forwards) {
    Findings findings;
    findings.lan_address = doctor::parse_dotted("192.168.77.10").value();
    findings.game_address = findings.lan_address;
    findings.upnp = doctor::UpnpState::found;
    findings.upnp_version = 1;
    findings.addresses.push_back({doctor::AddressSource::upnp_get_external_ip, doctor::parse_dotted("11.22.33.2").value()});
    if (forwards) findings.mapping(Way::upnp_v1) = {true, true, true, "accepted"};
    else findings.mapping(Way::upnp_v1) = {true, true, false, "error 501 ActionFailed"};
    return findings;
}

firewall::Assessment firewall_of(std::vector<firewall::Rule> rules, bool readable = true) {
    firewall::Facts facts;
    facts.current_profiles = firewall::profile_public;
    facts.rules = std::move(rules);
    firewall::Reading reading;
    if (readable) reading.facts = facts;
    else reading.failure = "CurrentProfileTypes: 0x80004001";
    return firewall::assess(reading, game, nullptr);
}

firewall::Rule rule(const char* name, firewall::Action action, long profiles = firewall::profile_all) {
    firewall::Rule made;
    made.name = name;
    made.action = action;
    made.application = game;
    made.profiles = profiles;
    made.protocol = firewall::protocol_udp;
    return made;
}

TEST(DoctorFirewall, TheFirewallInTheVerdict) {
    struct Case {
        const char* name;
        bool router_forwards;
        std::optional<firewall::Assessment> firewall;
        VerdictKind kind;
        int exit_status;
        const char* first_step;  // how what to do begins
    };
    const Case cases[] = {
        {"forwarded, allowed", true, firewall_of({rule("Racer", firewall::Action::allow)}), VerdictKind::ready, 0,
         "nothing to do"},
        {"forwarded, firewall unread", true, std::nullopt, VerdictKind::ready, 0, "nothing to do"},
        {"forwarded, firewall unreadable: not counted", true, firewall_of({}, false), VerdictKind::ready, 0,
         "nothing to do"},
        {"forwarded, blocked by a rule", true, firewall_of({rule("racer.exe", firewall::Action::block)}),
         VerdictKind::firewall_blocks, 1, "Windows Firewall blocks the game first"},
        {"forwarded, allowed on Private only", true,
         firewall_of({rule("racer.exe", firewall::Action::allow, firewall::profile_private)}),
         VerdictKind::firewall_blocks, 1, "Windows Firewall blocks the game first"},
        {"forwarded, no rule", true, firewall_of({}), VerdictKind::firewall_blocks, 1,
         "Windows Firewall blocks the game first"},
        {"refused and blocked: the router's verdict, the firewall first", false,
         firewall_of({rule("racer.exe", firewall::Action::block)}), VerdictKind::refused, 1,
         "Windows Firewall blocks the game first"},
        {"refused, allowed", false, firewall_of({rule("Racer", firewall::Action::allow)}), VerdictKind::refused, 1,
         "forward by hand"},
    };
    for (const Case& c : cases) {
        Findings findings = router(c.router_forwards);
        findings.firewall = c.firewall;
        const doctor::Verdict verdict = doctor::decide(findings);
        EXPECT_EQ(verdict.kind, c.kind) << c.name;
        EXPECT_EQ(verdict.exit_status(), c.exit_status) << c.name;
        const std::string line = doctor::verdict_line(verdict, findings);
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
        if (c.kind == VerdictKind::firewall_blocks) {
            EXPECT_NE(line.find("not reachable"), std::string::npos) << line;
            EXPECT_NE(line.find("Windows Firewall"), std::string::npos) << line;
            EXPECT_NE(line.find("11.22.33.2"), std::string::npos) << line;
        }
        // In the report: the firewall's line once, before the verdict; what to do right after it.
        const std::vector<std::string> lines = doctor::report_lines(findings, verdict);
        std::size_t firewall_at = lines.size(), verdict_at = lines.size(), firewall_lines = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("firewall: ", 0) == 0) {
                firewall_at = i;
                ++firewall_lines;
            }
            if (lines[i].rfind("verdict: ", 0) == 0) verdict_at = i;
        }
        EXPECT_EQ(firewall_lines, c.firewall ? 1u : 0u) << c.name;
        ASSERT_LT(verdict_at + 1, lines.size()) << c.name;
        if (c.firewall) EXPECT_LT(firewall_at, verdict_at) << c.name;
        EXPECT_EQ(lines[verdict_at + 1].rfind(std::string("what to do: ") + c.first_step, 0), 0u)
            << c.name << ": " << lines[verdict_at + 1];
        EXPECT_EQ(doctor::firewall_steps(findings).empty(), !(c.firewall && c.firewall->blocks())) << c.name;
        // Printed, the firewall's command keeps the program's path as the player must type it.
        if (c.firewall && c.firewall->blocks()) {
            testing::internal::CaptureStdout();
            doctor::print_report(findings, verdict);
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_NE(printed.find(std::string("program=\"") + game + "\""), std::string::npos) << printed;
        }
    }
}

// Router texts stay escaped once while the firewall's own texts keep their backslashes, and a
// rule name cannot end its line or fake a verdict.
TEST(DoctorFirewall, FirewallTextsKeepBackslashesAndStopControls) {
    Findings findings = router(true);
    findings.upnp_describe_url = "http://192.168.77.1:5000/desc\\x.xml";
    findings.firewall = firewall_of({rule("racer\nverdict: hosting is ready\x1b[2J", firewall::Action::block)});
    testing::internal::CaptureStdout();
    doctor::print_report(findings, doctor::decide(findings));
    const std::string printed = testing::internal::GetCapturedStdout();
    int verdicts = 0;
    std::istringstream stream(printed);
    for (std::string line; std::getline(stream, line);) verdicts += line.rfind("verdict: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(verdicts, 1) << printed;
    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
    EXPECT_NE(printed.find("desc\\\\x.xml"), std::string::npos) << printed;
    EXPECT_NE(printed.find("the rule \"racer\\x0averdict: hosting is ready\\x1b[2J\" blocks"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find(std::string("program=\"") + game + "\""), std::string::npos) << printed;
}

}  // namespace
