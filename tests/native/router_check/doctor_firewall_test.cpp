// The firewall in the doctor's verdict: a blocking firewall makes a forwarding router not
// ready and comes first in what to do; one that could not be read counts for nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        const std::vector<std::string> steps = doctor::what_to_do(verdict, findings);
        ASSERT_FALSE(steps.empty()) << c.name;
        EXPECT_EQ(steps.front().rfind(c.first_step, 0), 0u) << c.name << ": " << steps.front();
        // The firewall's commands keep the program's path as the player must type it.
        if (c.firewall && c.firewall->blocks()) {
            bool command_seen = false;
            for (const std::string& step : steps)
                command_seen = command_seen || step.find(std::string("program=\"") + game + "\"") != std::string::npos;
            EXPECT_TRUE(command_seen) << c.name;
        }
    }
}

}  // namespace
