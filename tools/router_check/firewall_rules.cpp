#include "firewall_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "port_mapping/game_ports.h"

namespace firewall {

namespace {

constexpr long profiles_in_order[] = {profile_public, profile_private, profile_domain};

char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lower(std::string text) {
    for (char& c : text) c = folded(c);
    return text;
}

std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// %NAME% replaced by its value; a name that is not set, or a lone '%', stays as written.
std::string expanded(const std::string& path, const Environment& environment) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t open = path.find('%', i);
        if (open == std::string::npos) break;
        const std::size_t close = path.find('%', open + 1);
        if (close == std::string::npos) break;
        out.append(path, i, open - i);
        const std::string name = path.substr(open + 1, close - open - 1);
        const std::optional<std::string> value =
            name.empty() || !environment ? std::nullopt : environment(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // Not a variable: keep the first '%' and look for one from the second on.
            out += '%';
            i = open + 1;
        }
    }
    out.append(path, i, std::string::npos);
    return out;
}

bool parse_port_number(const std::string& text, long& value) {
    if (text.empty() || text.size() > 5) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

bool program_matches(const Rule& rule, const std::string& game_program, const Environment& environment) {
    const std::string application = trimmed(rule.application);
    if (application.empty() || application == "*" || lower(application) == "any") return true;
    if (game_program.empty()) return false;
    return normalized_program(application, environment) == normalized_program(game_program, environment);
}

bool service_matches(const Rule& rule) {
    const std::string service = trimmed(rule.service);
    return service.empty() || service == "*";
}

// Whether `rule` takes inbound UDP to `port` of the game's program on `profile`.
bool rule_takes(const Rule& rule, long profile, const std::string& game_program, std::uint16_t port,
                const Environment& environment) {
    return rule.enabled && rule.direction == Direction::inbound && (rule.profiles & profile) != 0 &&
           (rule.protocol == protocol_udp || rule.protocol == protocol_any) && local_ports_take(rule.local_ports, port) &&
           service_matches(rule) && program_matches(rule, game_program, environment);
}

// The rules alone on `profile`: a matching block rule wins over every allow rule.
std::optional<PortDecision> rule_decision(const Facts& facts, long profile, const std::string& game_program,
                                          std::uint16_t port, const Environment& environment) {
    const Rule* allowing = nullptr;
    for (const Rule& rule : facts.rules) {
        if (!rule_takes(rule, profile, game_program, port, environment)) continue;
        if (rule.action == Action::block) return PortDecision{Decision::blocked_by_rule, &rule};
        if (!allowing) allowing = &rule;
    }
    if (allowing) return PortDecision{Decision::allowed_by_rule, allowing};
    return std::nullopt;
}

int severity(Decision decision) {
    switch (decision) {
    case Decision::block_all: return 3;
    case Decision::blocked_by_rule: return 2;
    case Decision::blocked_by_default: return 1;
    case Decision::firewall_off:
    case Decision::allowed_by_rule:
    case Decision::allowed_by_default: return 0;
    }
    return 0;
}

std::string ports_phrase(const std::vector<std::uint16_t>& ports) {
    std::string text = "UDP ";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) text += i + 1 == ports.size() ? " and " : ", ";
        text += std::to_string(ports[i]);
    }
    return text;
}

std::string ports_list(const std::vector<std::uint16_t>& ports) {
    std::string text;
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? "," : "") + std::to_string(ports[i]);
    return text;
}

std::string profiles_phrase(long profiles) {
    std::string text;
    for (long profile : {profile_private, profile_domain, profile_public}) {
        if (!(profiles & profile)) continue;
        if (!text.empty()) text += " and ";
        text += profile_name(profile);
    }
    return text;
}

const char* netsh_profile_keyword(long profile) {
    switch (profile) {
    case profile_domain: return "domainprofile";
    case profile_private: return "privateprofile";
    default: return "publicprofile";
    }
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string delete_command(const Assessment& assessment) {
    std::string command = "netsh advfirewall firewall delete rule name=" + quoted(assessment.rule_name) + " dir=in";
    if (!trimmed(assessment.rule_application).empty()) command += " program=" + quoted(assessment.rule_application);
    return command;
}

}  // namespace

const ProfileState& Facts::state(long profile) const {
    switch (profile) {
    case profile_domain: return domain;
    case profile_private: return private_network;
    default: return public_network;
    }
}

const char* profile_name(long profile) {
    switch (profile) {
    case profile_domain: return "Domain";
    case profile_private: return "Private";
    case profile_public: return "Public";
    default: return "unknown";
    }
}

std::string terminal_text(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0x0f];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::vector<std::uint16_t> game_ports() { return {port_mapping::host_game_port, port_mapping::probe_port}; }

std::string normalized_program(const std::string& path, const Environment& environment) {
    std::string text = trimmed(path);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = trimmed(text.substr(1, text.size() - 2));
    text = expanded(text, environment);
    std::replace(text.begin(), text.end(), '/', '\\');
    for (const char* prefix : {"\\\\?\\", "\\??\\"})
        if (text.rfind(prefix, 0) == 0) text.erase(0, std::char_traits<char>::length(prefix));
    // A UNC path keeps its leading pair; every other run of separators is one.
    const bool unc = text.rfind("\\\\", 0) == 0;
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\\', start);
        if (end == std::string::npos) end = text.size();
        const std::string segment = text.substr(start, end - start);
        if (segment == "..") {
            if (segments.size() > 1) segments.pop_back();  // never above the drive or share
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out = unc ? "\\\\" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) out += (i ? "\\" : "") + segments[i];
    return lower(out);
}

bool local_ports_take(const std::string& ports, std::uint16_t port) {
    const std::string all = trimmed(ports);
    if (all.empty()) return true;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string item = trimmed(all.substr(start, end - start));
        start = end + 1;
        if (item == "*" || lower(item) == "any") return true;
        const std::size_t dash = item.find('-');
        long low = 0, high = 0;
        if (dash == std::string::npos) {
            if (parse_port_number(item, low) && low == port) return true;
        } else if (parse_port_number(trimmed(item.substr(0, dash)), low) &&
                   parse_port_number(trimmed(item.substr(dash + 1)), high)) {
            // "RPC-EPMap" and the like fail the number parse and so never match.
            if (low <= port && port <= high) return true;
        }
    }
    return false;
}

PortDecision decide_port(const Facts& facts, long profile, const std::string& game_program, std::uint16_t port,
                         const Environment& environment) {
    const ProfileState& state = facts.state(profile);
    if (!state.firewall_enabled) return {Decision::firewall_off, nullptr};
    if (state.block_all_inbound) return {Decision::block_all, nullptr};
    if (auto decided = rule_decision(facts, profile, game_program, port, environment)) return *decided;
    return {state.default_inbound == Action::allow ? Decision::allowed_by_default : Decision::blocked_by_default,
            nullptr};
}

Assessment assess(const Reading& reading, const std::string& game_program, const Environment& environment) {
    Assessment assessment;
    assessment.game_program = game_program;
    assessment.ports = game_ports();
    if (!reading.facts) {
        assessment.failure = reading.failure.empty() ? "no answer" : reading.failure;
        return assessment;
    }
    const Facts& facts = *reading.facts;
    assessment.rules_capped = facts.rules_capped;
    std::vector<long> current;
    for (long profile : profiles_in_order)
        if (facts.current_profiles & profile) current.push_back(profile);
    if (current.empty()) {
        assessment.failure = "no current network profile";
        return assessment;
    }

    // The worst of every current profile and port: whichever network the players' packets
    // come in on, it must let them through.
    int worst = -1;
    long worst_profile = current.front();
    for (long profile : current)
        for (std::uint16_t port : game_ports()) {
            const int level = severity(decide_port(facts, profile, game_program, port, environment).decision);
            if (level > worst) {
                worst = level;
                worst_profile = profile;
            }
        }
    assessment.profile = worst_profile;

    if (worst == 0) {
        bool all_off = true;
        for (long profile : current) all_off = all_off && !facts.state(profile).firewall_enabled;
        assessment.verdict = all_off ? Verdict::firewall_off : Verdict::allowed;
        for (long profile : current)
            for (std::uint16_t port : game_ports()) {
                const PortDecision decided = decide_port(facts, profile, game_program, port, environment);
                if (decided.rule && assessment.rule_name.empty()) assessment.rule_name = decided.rule->name;
            }
        return assessment;
    }

    // The ports of that profile at that level, and the rule that blocks the first of them.
    assessment.ports.clear();
    for (std::uint16_t port : game_ports()) {
        const PortDecision decided = decide_port(facts, worst_profile, game_program, port, environment);
        if (severity(decided.decision) != worst) continue;
        assessment.ports.push_back(port);
        if (decided.rule && assessment.rule_name.empty()) {
            assessment.rule_name = decided.rule->name;
            assessment.rule_application = decided.rule->application;
        }
    }
    if (worst == severity(Decision::block_all)) {
        assessment.verdict = Verdict::block_all;
        return assessment;
    }
    // Another network type whose rules let every one of those ports in: the game was allowed
    // there (the first-start question's Private box), not on this network.
    for (long other : {profile_private, profile_domain, profile_public}) {
        if (other == worst_profile) continue;
        bool lets_in = true;
        for (std::uint16_t port : assessment.ports) {
            const auto decided = rule_decision(facts, other, game_program, port, environment);
            lets_in = lets_in && decided && decided->decision == Decision::allowed_by_rule;
        }
        if (lets_in) assessment.allowed_on |= other;
    }
    if (assessment.allowed_on != 0) assessment.verdict = Verdict::other_profile_only;
    else assessment.verdict = worst == severity(Decision::blocked_by_rule) ? Verdict::blocked_by_rule : Verdict::not_allowed;
    return assessment;
}

std::string firewall_line(const Assessment& assessment) {
    const std::string ports = ports_phrase(assessment.ports);
    const std::string network = std::string("this ") + profile_name(assessment.profile) + " network";
    std::string line = "firewall: ";
    switch (assessment.verdict) {
    case Verdict::allowed:
        line += "allowed: Windows Firewall lets " + ports + " in to the game on " + network;
        if (!assessment.rule_name.empty()) line += " (rule \"" + assessment.rule_name + "\")";
        break;
    case Verdict::firewall_off:
        line += "off on " + network + ": Windows Firewall lets everything in";
        break;
    case Verdict::blocked_by_rule:
        line += "blocked: the rule \"" + assessment.rule_name + "\" blocks " + ports + " to the game on " + network +
                " (pressing Cancel at the firewall's question when the game first started leaves such rules)";
        break;
    case Verdict::other_profile_only:
        line += "blocked: the game is allowed on " + profiles_phrase(assessment.allowed_on) +
                " networks only, while this network is " + profile_name(assessment.profile);
        if (!assessment.rule_name.empty()) line += " (the rule \"" + assessment.rule_name + "\" blocks it here)";
        break;
    case Verdict::block_all:
        line += "blocked: Windows Firewall blocks all incoming connections on " + network +
                ", allowed programs included";
        break;
    case Verdict::not_allowed:
        line += "blocked: no rule lets " + ports + " in to the game on " + network +
                ", and the firewall blocks what no rule allows";
        break;
    case Verdict::unreadable:
        return line + "could not be read (" + assessment.failure +
               "): another security product may manage the firewall, or this is not Windows; not counted in the verdict";
    }
    if (assessment.game_program.empty() && assessment.verdict != Verdict::firewall_off)
        line += "; the game's program was not found (router_check doctor --game PATH): rules for one program not counted";
    if (assessment.rules_capped) line += "; not every rule could be read";
    return line;
}

std::string allow_command(const std::string& game_program) {
    std::string command = "netsh advfirewall firewall add rule name=\"Racing game UDP in\" dir=in action=allow";
    if (!game_program.empty()) command += " program=" + quoted(game_program);
    return command + " protocol=UDP localport=" + ports_list(game_ports()) + " enable=yes";
}

std::vector<std::string> firewall_advice(const Assessment& assessment) {
    if (!assessment.blocks()) return {};
    const std::string allow = "  " + allow_command(assessment.game_program);
    std::vector<std::string> lines;
    switch (assessment.verdict) {
    case Verdict::blocked_by_rule:
        lines = {"Windows Firewall blocks the game first: remove the rule \"" + assessment.rule_name +
                     "\" and let the game in; as administrator:",
                 "  " + delete_command(assessment), allow};
        break;
    case Verdict::other_profile_only:
        if (assessment.profile == profile_public && (assessment.allowed_on & profile_private))
            lines.push_back("Windows Firewall blocks the game first: on your own home network, make this network "
                            "Private (Settings > Network & internet > Wi-Fi or Ethernet > this network > Network "
                            "profile type: Private);");
        else
            lines.push_back(std::string("Windows Firewall blocks the game first on this ") +
                            profile_name(assessment.profile) + " network;");
        lines.push_back(std::string("or let the game in on ") + profile_name(assessment.profile) +
                        " networks too; as administrator:");
        if (!assessment.rule_name.empty()) lines.push_back("  " + delete_command(assessment));
        lines.push_back(allow);
        break;
    case Verdict::block_all:
        lines = {std::string("Windows Firewall blocks all incoming connections first: untick \"Blocks all incoming "
                             "connections, including those in the list of allowed apps\" in Windows Security > "
                             "Firewall & network protection > ") +
                     profile_name(assessment.profile) + " network, and let the game in; as administrator:",
                 std::string("  netsh advfirewall set ") + netsh_profile_keyword(assessment.profile) +
                     " firewallpolicy blockinbound,allowoutbound",
                 allow};
        break;
    case Verdict::not_allowed:
        lines = {"Windows Firewall blocks the game first: let it in; as administrator:", allow};
        break;
    default: break;
    }
    lines.push_back("(router_check changes nothing: run these in a command prompt opened with \"Run as administrator\")");
    return lines;
}

}  // namespace firewall
