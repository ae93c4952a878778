// `router_check game [FOLDER]`: can the plug-in work in this game folder? At load the plug-in
// checks every patch place against the one build of the game it binds to, and on any other
// build it stays inactive without a word: the window simply never opens. This looks at the
// folder instead: which executable is there and whether it is that build (read from the file
// with the plug-in's own check), whether an ASI loader seems to be beside it, and where
// ManualIpConnection.asi lies.
//
// Three pieces, so that the doctor takes it in one call each: gathering (files only, no
// network), a pure judgement, and the report's two lines ("game:" and "loader:", each with
// indented detail lines).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace game_folder {

// The file names ASI loaders take, in one table (a game folder does not otherwise ship them).
constexpr const char* asi_loader_names[] = {"dinput8.dll", "dsound.dll", "winmm.dll",      "version.dll", "d3d9.dll",
                                            "ddraw.dll",   "xlive.dll",  "vorbisFile.dll", "binkw32.dll"};
constexpr const char* plugin_file_name = "ManualIpConnection.asi";

// Where loaders look for .asi files: the game folder itself, or its scripts\ or plugins\.
enum class PluginPlace { game_folder, scripts, plugins };

struct PluginFile {
    PluginPlace place;
    std::string folder;  // scripts or plugins as named on disk; empty in the folder itself
    std::string name;    // as named on disk
};

enum class ExecutableKind {
    patched_build,  // every patch place as the plug-in expects
    other_build,    // some differ: the plug-in stays inactive on it
    cannot_open,
    not_pe32,
    truncated,
    outside_image,  // the host range is not in its image (another base, too small, no code there)
};

struct ExecutableCheck {
    std::string name;  // file name as found (UTF-8)
    ExecutableKind kind = ExecutableKind::not_pe32;
    // Its headers put an image at 0x400000 that holds every patch place: the game, of some
    // build, even where the rest could not be read.
    bool holds_host_range = false;
    int differing_places = 0;
    int first_differing_step = 0;
    std::uint32_t first_differing_site = 0;
    std::string detail;  // why it could not be read
};

// Checks one executable with the plug-in's own rule, over the file's sections.
ExecutableCheck check_executable(const std::filesystem::path& file);

// What the folder holds, as far as the plug-in's start goes. Plain data.
struct GameFolderFindings {
    bool folder_readable = true;
    std::string folder_problem;
    std::vector<ExecutableCheck> executables;  // every *.exe (any case), by name
    int executables_not_checked = 0;           // beyond max_executables_checked
    std::vector<std::string> loader_files;     // loader-named DLLs present, as named on disk
    std::vector<PluginFile> plugin_files;      // every place where ManualIpConnection.asi lies
};

constexpr int max_executables_checked = 16;
constexpr int max_entries_examined = 10000;  // of a folder's listing

// Looks at `folder` (read-only; names compared case-insensitively, as Windows does).
GameFolderFindings gather_game_folder(const std::filesystem::path& folder);

enum class GameState {
    patched_build,      // an executable of the build the plug-in patches is here
    other_build,        // the game is here, but no executable of that build (another, or damaged)
    no_game,            // no executable of the game here at all
    unreadable_folder,
};

struct GameFolderVerdict {
    GameState game = GameState::no_game;
    bool loader_found = false;
    bool plugin_found = false;
    // The plug-in can work here: the build it patches is present. The loader is a hint only (a
    // loader under another name cannot be ruled out), so it never fails this.
    bool plugin_can_work = false;
    // The folder's problem decides the doctor's verdict too: the game is here but of another
    // build, or the plug-in lies beside the game with no loader. A folder without the game
    // (router_check run from anywhere by a router owner, or from the unpacked release) is
    // information only.
    bool joins_doctor = false;
    std::string problem;              // where it joins the doctor: the problem in a few words
    std::vector<std::string> advice;  // what to do, the folder's main problem first; empty: nothing
    int exit_status() const { return plugin_can_work ? 0 : 1; }
};

GameFolderVerdict judge_game_folder(const GameFolderFindings& findings);

// What the doctor makes of the folder beside its own verdict about the router: its exit status
// (non-zero when the folder's problem joins it), and its lines of what to do (the folder's
// problem first when it joins). Texts unescaped, as the doctor escapes what it prints.
int doctor_exit_status(const GameFolderVerdict& folder, int router_exit_status);
std::vector<std::string> doctor_advice(const GameFolderVerdict& folder, const std::vector<std::string>& router_advice);

// "game: ..." and "loader: ..." with their indented detail lines, as text (file names as found,
// not yet escaped). Printing escapes each line once (printable.h), as the doctor's report does.
std::vector<std::string> game_folder_lines(const GameFolderFindings& findings, const GameFolderVerdict& verdict);
void print_game_folder_lines(const GameFolderFindings& findings, const GameFolderVerdict& verdict);

// A path as shown: each name made printable, joined by the system's separator.
std::string printable_path(const std::filesystem::path& path);

// The folder router_check's own executable lies in (the game folder when copied there).
std::filesystem::path own_executable_folder();

}  // namespace game_folder
