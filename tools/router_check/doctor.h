// `router_check doctor`: the one command a player runs when hosting does not work. It asks the
// router everything the game depends on (UPnP versions 1 and 2, PCP, NAT-PMP, the internet-side
// address, who holds UDP 3658), makes the game's mapping the way the game does, and ends with
// one verdict (doctor_verdict.h). Every run ends within 8 s.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace doctor {

// Prints the report and the verdict on standard output; returns the exit status: 0 when the
// router forwards UDP 3658 on a public internet side to this machine, 1 otherwise.
// `game_address`: the local address the game reports, when it is known (else the one toward
// the gateway); the game's attempt maps that one. `game_program`: the game's .exe for the
// firewall check (else the one beside the plug-in in router_check's folder).
int run_doctor(std::optional<std::uint32_t> game_address = std::nullopt,
               const std::optional<std::string>& game_program = std::nullopt);

}  // namespace doctor
