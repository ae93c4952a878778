// Which program the firewall check takes for the game: of the executables the game-folder check
// finds beside the plug-in in router_check's folder, the one there is or the one of the build the
// plug-in patches; or the path given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game_program.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own holding the named (empty) files, removed afterwards.
class Folder {
public:
    // A name ending in a slash becomes a folder and other names become files of one byte. Entries
    // are made in list order, and opening a file does not create its parent, so a file inside a
    // subfolder would need that subfolder listed before it.
    explicit Folder(const std::vector<std::string>& files) {
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps folders within one process apart: process 4242 gets game-program-4242-0, then
        // game-program-4242-1.
        path_ = fs::temp_directory_path() / ("game-program-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(path_);
        for (const std::string& file : files) {
            // back() is undefined on an empty string, so names must not be empty.
            if (file.back() == '/') fs::create_directories(path_ / file);
            else std::ofstream(path_ / file) << "x";
        }
    }
    ~Folder() {
        // With an error_code, a failed removal is reported there instead of thrown; an exception
        // leaving a destructor would end the whole test run.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would own the same path, and whichever object died first would delete the folder
    // under the other.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path() const { return path_.string(); }

private:
    // Shared by all instances and not atomic, so folders are to be made from one thread at a time.
    static inline int next_ = 0;
    fs::path path_;
};

// These cases go through the overload that scans a real folder, so they cover the scan and the
// choice together.
TEST(GameProgram, TheOneExeBesideThePlugin) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        const char* found;  // file name, or "" for none
    } cases[] = {
        {"the game beside the plug-in", {"ManualIpConnection.asi", "Racer.exe", "router_check.exe"}, "Racer.exe"},
        {"names in other cases", {"manualipconnection.ASI", "RACER.EXE", "Router_Check.exe"}, "RACER.EXE"},
        {"with other files", {"ManualIpConnection.asi", "Racer.exe", "dinput8.dll", "readme.txt", "data/"}, "Racer.exe"},
        {"no plug-in: not the game's folder", {"Racer.exe", "router_check.exe"}, ""},
        {"no game", {"ManualIpConnection.asi", "router_check.exe"}, ""},
        {"two programs: cannot tell", {"ManualIpConnection.asi", "Racer.exe", "Launcher.exe"}, ""},
        {"a folder named like a program is none", {"ManualIpConnection.asi", "Racer.exe", "old.exe/"}, "Racer.exe"},
        {"not .exe", {"ManualIpConnection.asi", "Racer.exe.bak", "Racer.exe"}, "Racer.exe"},
    };
    for (const auto& c : cases) {
        const Folder folder(c.files);
        const std::string found = doctor::find_game_program(folder.path(), std::nullopt);
        // An empty expected name means no program. Otherwise the result must be the full path with
        // the name spelled as on disk: RACER.EXE is not turned into Racer.exe.
        if (*c.found) EXPECT_EQ(found, (fs::path(folder.path()) / c.found).string()) << c.name;
        else EXPECT_EQ(found, "") << c.name;
    }
}

// The given paths are not created here, so a given path is returned without having to exist, even
// though the folder holds a Racer.exe that the search would find.
TEST(GameProgram, AGivenPathWinsAndIsMadeAbsolute) {
    const Folder folder({"ManualIpConnection.asi", "Racer.exe"});
    EXPECT_EQ(doctor::find_game_program(folder.path(), std::string("/games/Other/Other.exe")), "/games/Other/Other.exe");
    // A relative path is resolved against the current directory, not against the folder being
    // searched.
    EXPECT_EQ(doctor::find_game_program(folder.path(), std::string("Other.exe")), (fs::current_path() / "Other.exe").string());
    // The parent step is folded away in the text: /games/x/../Other.exe becomes /games/Other.exe
    // without x having to exist.
    EXPECT_EQ(doctor::find_game_program(folder.path(), std::string("/games/x/../Other.exe")), "/games/Other.exe");
    // With no path given, an empty or missing folder yields an empty string.
    EXPECT_EQ(doctor::find_game_program("", std::nullopt), "");
    EXPECT_EQ(doctor::find_game_program(folder.path() + "/missing", std::nullopt), "");
}

// Several executables: the game-folder check's reading of each decides.
TEST(GameProgram, OfSeveralTheBuildThePluginPatches) {
    using game_folder::ExecutableKind;
    // Sets only the name, the kind and the flag that goes with the two build kinds; other fields
    // keep their defaults.
    const auto exe = [](const char* name, ExecutableKind kind) {
        game_folder::ExecutableCheck check;
        check.name = name;
        check.kind = kind;
        check.holds_host_range = kind == ExecutableKind::patched_build || kind == ExecutableKind::other_build;
        return check;
    };
    const game_folder::PluginFile beside{game_folder::PluginPlace::game_folder, "", "ManualIpConnection.asi"};
    const game_folder::PluginFile in_scripts{game_folder::PluginPlace::scripts, "scripts", "ManualIpConnection.asi"};
    // The rows fix the order of choice. router_check.exe is left out first; then a single
    // patched_build wins, as Racer.exe does over Racer_old.exe; without one, a sole remaining
    // executable is taken whatever its kind. Ties give none.
    const struct {
        const char* name;
        std::vector<game_folder::ExecutableCheck> executables;
        std::vector<game_folder::PluginFile> plugins;
        // Executables present but not read. With 3 of them, a lone other_build is no longer
        // certain to be the only candidate, so the answer is none, while a patched_build still
        // wins.
        int not_checked;
        const char* found;  // file name, or "" for none
    } cases[] = {
        {"the patched build beside a launcher",
         {exe("Launcher.exe", ExecutableKind::not_pe32), exe("Racer.exe", ExecutableKind::patched_build)}, {beside}, 0,
         "Racer.exe"},
        {"the patched build beside another build",
         {exe("Racer.exe", ExecutableKind::patched_build), exe("Racer_old.exe", ExecutableKind::other_build)}, {beside}, 0,
         "Racer.exe"},
        {"two patched builds: cannot tell",
         {exe("A.exe", ExecutableKind::patched_build), exe("B.exe", ExecutableKind::patched_build)}, {beside}, 0, ""},
        {"two other builds: cannot tell",
         {exe("A.exe", ExecutableKind::other_build), exe("B.exe", ExecutableKind::other_build)}, {beside}, 0, ""},
        {"router_check itself is never the game",
         {exe("router_check.exe", ExecutableKind::not_pe32), exe("Racer.exe", ExecutableKind::other_build)}, {beside}, 0,
         "Racer.exe"},
        {"the plug-in in scripts marks the folder too", {exe("Racer.exe", ExecutableKind::not_pe32)}, {in_scripts}, 0,
         "Racer.exe"},
        {"no plug-in anywhere", {exe("Racer.exe", ExecutableKind::patched_build)}, {}, 0, ""},
        {"one checked, more not checked: cannot tell", {exe("Racer.exe", ExecutableKind::other_build)}, {beside}, 3, ""},
        {"one patched, more not checked: the patched one", {exe("Racer.exe", ExecutableKind::patched_build)}, {beside}, 3,
         "Racer.exe"},
    };
    for (const auto& c : cases) {
        // Findings filled in by hand stand in for a scan, so /games/Racer need not exist and only
        // serves as the start of the expected path.
        game_folder::GameFolderFindings scanned;
        scanned.executables = c.executables;
        scanned.plugin_files = c.plugins;
        scanned.executables_not_checked = c.not_checked;
        const std::string found = doctor::find_game_program("/games/Racer", scanned, std::nullopt);
        // No program means a wholly empty string, not the folder with nothing after it.
        EXPECT_EQ(found, *c.found ? std::string("/games/Racer/") + c.found : std::string()) << c.name;
    }
    game_folder::GameFolderFindings unreadable;
    unreadable.folder_readable = false;
    EXPECT_EQ(doctor::find_game_program("/games/Racer", unreadable, std::nullopt), "");
    // A given path does not depend on the findings, so it is returned even when the folder could
    // not be read.
    EXPECT_EQ(doctor::find_game_program("/games/Racer", unreadable, std::string("/games/Racer/Racer.exe")),
              "/games/Racer/Racer.exe");
}

}  // namespace
