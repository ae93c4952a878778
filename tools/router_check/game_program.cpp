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

std::string find_game_program(const std::string& folder, const game_folder::GameFolderFindings& scanned,
                              const std::optional<std::string>& given) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (given) {
        if (given->empty()) return "";
        const fs::path absolute = fs::absolute(fs::u8path(*given), error);
        return error ? *given : absolute.lexically_normal().u8string();
    }
    if (folder.empty() || !scanned.folder_readable || scanned.plugin_files.empty()) return "";
    std::vector<const game_folder::ExecutableCheck*> programs;
    const game_folder::ExecutableCheck* patched = nullptr;
    int patched_count = 0;
    for (const game_folder::ExecutableCheck& exe : scanned.executables) {
        if (lower(exe.name) == "router_check.exe") continue;
        programs.push_back(&exe);
        if (exe.kind == game_folder::ExecutableKind::patched_build) {
            patched = &exe;
            ++patched_count;
        }
    }
    // One program (all of them checked), or of several the one build the plug-in runs in.
    const game_folder::ExecutableCheck* chosen = nullptr;
    if (programs.size() == 1 && scanned.executables_not_checked == 0) chosen = programs.front();
    else if (patched_count == 1) chosen = patched;
    if (chosen == nullptr) return "";
    const fs::path program = fs::u8path(folder) / fs::u8path(chosen->name);
    const fs::path absolute = fs::absolute(program, error);
    return (error ? program : absolute).lexically_normal().u8string();
}

std::string find_game_program(const std::string& folder, const std::optional<std::string>& given) {
    if (given || folder.empty()) return find_game_program(folder, game_folder::GameFolderFindings{}, given);
    return find_game_program(folder, game_folder::gather_game_folder(std::filesystem::u8path(folder)), given);
}

}  // namespace doctor
