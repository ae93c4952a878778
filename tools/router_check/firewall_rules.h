// Windows Firewall as the doctor sees it: what was read (the current network profiles, each
// profile's state, the rules) and whether inbound UDP to the game's two ports gets through,
// decided the way Windows decides it. Pure: the reading lives in firewall_reader.h; this part
// takes the facts and says, in one line and a few lines of what to do, whether the firewall
// stops players who reach this machine through the router.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace firewall {

// Profile bits as Windows numbers them (a rule's Profiles and CurrentProfileTypes).
constexpr long profile_domain = 0x1;
constexpr long profile_private = 0x2;
constexpr long profile_public = 0x4;
constexpr long profile_all = 0x7fffffff;

// IP protocol numbers of a rule; 256 stands for any protocol.
constexpr long protocol_tcp = 6;
constexpr long protocol_udp = 17;
constexpr long protocol_any = 256;

enum class Direction { inbound = 1, outbound = 2 };
enum class Action { block = 0, allow = 1 };

struct ProfileState {
    bool firewall_enabled = true;
    bool block_all_inbound = false;  // "blocks all incoming connections, including allowed apps"
    Action default_inbound = Action::block;
};

struct Rule {
    std::string name;
    bool enabled = true;
    Direction direction = Direction::inbound;
    Action action = Action::allow;
    long profiles = profile_all;
    std::string application;  // empty: any program
    std::string service;      // empty or "*": not restricted to one service
    long protocol = protocol_any;
    std::string local_ports;  // empty or "*": any port
};

struct Facts {
    long current_profiles = 0;
    ProfileState domain, private_network, public_network;
    std::vector<Rule> rules;
    bool rules_capped = false;  // more rules than the reader takes: the rest were not read

    const ProfileState& state(long profile) const;
};

// What the reader got: the facts, or why there are none.
struct Reading {
    std::optional<Facts> facts;
    std::string failure;  // when there are no facts: what failed ("CoCreateInstance: 0x80040154")
};

// Expands an environment variable of a rule's program path ("ProgramFiles" for %ProgramFiles%);
// nullopt for one that is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Program paths as Windows compares them: environment-style variables expanded, quotes and a
// "\\?\" prefix dropped, '/' as '\', repeated separators and "." / ".." segments resolved,
// letters folded (ASCII). Two paths name the same program when these are equal.
std::string normalized_program(const std::string& path, const Environment& environment);

// Whether a rule's local-port text takes `port`: "*" or "Any", a comma list of numbers and
// ranges ("3000-4000"); keywords such as RPC or IPHTTPS stand for system ports and never take
// a game port.
bool local_ports_take(const std::string& ports, std::uint16_t port);

// What one profile does with inbound UDP to one port of the game's program.
enum class Decision { firewall_off, block_all, blocked_by_rule, allowed_by_rule, allowed_by_default, blocked_by_default };

struct PortDecision {
    Decision decision = Decision::blocked_by_default;
    const Rule* rule = nullptr;  // the rule that decided, for the *_by_rule decisions
};

// `game_program`: the game's .exe as a full path, or empty when it is not known (then only
// rules for any program can match).
PortDecision decide_port(const Facts& facts, long profile, const std::string& game_program, std::uint16_t port,
                         const Environment& environment);

// The one outcome for the game's ports over the current profiles.
enum class Verdict {
    allowed,
    firewall_off,
    blocked_by_rule,       // a block rule, e.g. what a cancelled first-start question leaves
    other_profile_only,    // allowed on another network type only (Private) while this one is Public
    block_all,             // every incoming connection blocked, allowed programs included
    not_allowed,           // no rule allows the game and the profile blocks what no rule allows
    unreadable,
};

struct Assessment {
    Verdict verdict = Verdict::unreadable;
    std::string failure;                 // unreadable: what failed
    long profile = 0;                    // the current profile the verdict is about
    long allowed_on = 0;                 // other_profile_only: the profiles where the game is let in
    std::string rule_name;               // blocked_by_rule (and other_profile_only when a rule blocks here)
    std::string rule_application;        // the blocking rule's program, as the rule names it
    std::vector<std::uint16_t> ports;    // the game's ports the verdict is about
    std::string game_program;            // as given (empty: not known)
    bool rules_capped = false;

    bool blocks() const {
        return verdict == Verdict::blocked_by_rule || verdict == Verdict::other_profile_only ||
               verdict == Verdict::block_all || verdict == Verdict::not_allowed;
    }
};

// The game's ports, in the order they are named: the host's game port, then the probe's.
std::vector<std::uint16_t> game_ports();

Assessment assess(const Reading& reading, const std::string& game_program, const Environment& environment);

// "firewall: ..." in plain words, one line.
std::string firewall_line(const Assessment& assessment);
// What to do about a blocking firewall (empty otherwise): the steps and the exact commands, for
// the player to run as administrator. The doctor itself changes nothing.
std::vector<std::string> firewall_advice(const Assessment& assessment);
// The netsh command that lets the game's UDP ports in on every network type.
std::string allow_command(const std::string& game_program);

const char* profile_name(long profile);

// A firewall text (a rule's name, a program path, a command) for the terminal: control bytes and
// bytes from 0x7f up as \xNN, so it stays on its line; backslashes stay single, as a path or a
// command the player copies must read.
std::string terminal_text(const std::string& text);

}  // namespace firewall
