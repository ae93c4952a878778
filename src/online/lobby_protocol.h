// The lobby server's reachability probe on UDP 9901. Both values belong to the lobby server,
// whose code we cannot see: they are kept here, in this one place, and the lobby simulator in
// test_peers/lobby_server uses the same constants. Should the server turn out to use other
// values, only these two lines change. Both travel least significant byte first.
#pragma once

#include <cstdint>

namespace lobby {

constexpr std::uint32_t probe_value = 0x53524F56;   // bytes "VORS" on the wire
constexpr std::uint32_t answer_value = 0x4B4F5253;  // bytes "SROK" on the wire

}  // namespace lobby
