// Which program is the game, for the firewall check: its rules name programs by path.
#pragma once

#include <optional>
#include <string>

namespace doctor {

// The name of the plug-in that marks the game's folder.
constexpr const char* plugin_file_name = "ManualIpConnection.asi";

// The game's .exe as a full path (UTF-8): `given` (`doctor --game PATH`) when there is one, made
// absolute; else the one .exe beside ManualIpConnection.asi in `folder` (router_check's own),
// router_check itself aside. Empty when the folder holds no plug-in, no other .exe, or several
// to choose from.
std::string find_game_program(const std::string& folder, const std::optional<std::string>& given);

}  // namespace doctor
