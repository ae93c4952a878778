#include "game_program.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace doctor {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string find_game_program(const std::string& folder, const std::optional<std::string>& given) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (given) {
        if (given->empty()) return "";
        const fs::path absolute = fs::absolute(fs::u8path(*given), error);
        return error ? *given : absolute.lexically_normal().u8string();
    }
    if (folder.empty()) return "";
    bool plugin_here = false;
    std::vector<fs::path> programs;
    // Bounded: a game folder holds a few dozen entries; one that holds thousands is not read on.
    constexpr int entries_read_at_most = 4096;
    int entries = 0;
    for (fs::directory_iterator it(fs::u8path(folder), error), end; !error && it != end && entries < entries_read_at_most;
         it.increment(error), ++entries) {
        if (!it->is_regular_file(error)) continue;
        const std::string name = lower(it->path().filename().u8string());
        if (name == lower(plugin_file_name)) plugin_here = true;
        else if (name != "router_check.exe" && it->path().extension().u8string().size() == 4 &&
                 lower(it->path().extension().u8string()) == ".exe")
            programs.push_back(it->path());
    }
    if (!plugin_here || programs.size() != 1) return "";
    const fs::path absolute = fs::absolute(programs.front(), error);
    return (error ? programs.front() : absolute).lexically_normal().u8string();
}

}  // namespace doctor
