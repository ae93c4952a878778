// Which program is the game, for the firewall check: its rules name programs by path.
#pragma once

#include <optional>
#include <string>

#include "game_folder.h"

namespace doctor {

// The game's .exe as a full path (UTF-8): `given` (`doctor --game PATH`) when there is one, made
// absolute; else, of the executables the game-folder check found in `folder` (router_check's
// own; `scanned` is gather_game_folder's look at it), router_check itself aside: the one there
// is, or of several the one of the build the plug-in patches. Empty when the folder holds no
// ManualIpConnection.asi (in it, or in its scripts or plugins folder where loaders look), no
// other .exe, or several to choose from.
std::string find_game_program(const std::string& folder, const game_folder::GameFolderFindings& scanned,
                              const std::optional<std::string>& given);
// The same, looking at `folder` first.
std::string find_game_program(const std::string& folder, const std::optional<std::string>& given);

}  // namespace doctor
