// Reads Windows Firewall through its COM interface (INetFwPolicy2): the current profiles, each
// profile's state and the rules. Elsewhere, and on any failure, a reading without facts that
// says what failed. Reads only: the doctor changes nothing.
#pragma once

#include <cstddef>
#include <string>

#include "firewall_rules.h"

namespace firewall {

// At most this many rules are read (a Windows machine holds some hundreds).
constexpr std::size_t rules_read_at_most = 5000;

Reading read_firewall(std::size_t rule_cap = rules_read_at_most);

// The folder of the running program (router_check's), UTF-8; empty when unknown.
std::string own_program_folder();

// This process's environment, for the %VARIABLES% in rules' program paths.
Environment process_environment();

}  // namespace firewall
