// Which program the firewall check takes for the game: the one .exe beside the plug-in in
// router_check's folder, or the path given.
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
    explicit Folder(const std::vector<std::string>& files) {
        path_ = fs::temp_directory_path() / ("game-program-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        fs::create_directories(path_);
        for (const std::string& file : files) {
            if (file.back() == '/') fs::create_directories(path_ / file);
            else std::ofstream(path_ / file) << "x";
        }
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path() const { return path_.string(); }

private:
    static inline int next_ = 0;
    fs::path path_;
};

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
        if (*c.found) EXPECT_EQ(found, (fs::path(folder.path()) / c.found).string()) << c.name;
        else EXPECT_EQ(found, "") << c.name;
    }
}

TEST(GameProgram, AGivenPathWinsAndIsMadeAbsolute) {
    const Folder folder({"ManualIpConnection.asi", "Racer.exe"});
    EXPECT_EQ(doctor::find_game_program(folder.path(), std::string("/games/Other/Other.exe")), "/games/Other/Other.exe");
    EXPECT_EQ(doctor::find_game_program(folder.path(), std::string("Other.exe")), (fs::current_path() / "Other.exe").string());
    EXPECT_EQ(doctor::find_game_program(folder.path(), std::string("/games/x/../Other.exe")), "/games/Other.exe");
    EXPECT_EQ(doctor::find_game_program("", std::nullopt), "");
    EXPECT_EQ(doctor::find_game_program(folder.path() + "/missing", std::nullopt), "");
}

}  // namespace
