#include "game_folder.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/host_addresses.h"
#include "core/patch_table.h"
#include "pe_image.h"
#include "printable.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace game_folder {

namespace {

using router_check::printable;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool same_name(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

bool is_branch(const PatchStep& step) { return step.kind == PatchKind::call || step.kind == PatchKind::jump; }

// The bytes every patch place takes: a 6-byte indirect branch at most, a word at a slot.
struct HostRange {
    std::uint32_t begin;
    std::uint32_t end;
};
HostRange patch_places_range() {
    HostRange range{0xFFFFFFFFu, 0};
    for (const PatchStep& step : patch_table) {
        range.begin = std::min(range.begin, step.site);
        range.end = std::max(range.end, step.site + (is_branch(step) ? 6u : 4u));
    }
    return range;
}

std::string name_of(const std::filesystem::path& path) {
    const auto text = path.filename().u8string();
    return std::string(text.begin(), text.end());
}

// One entry of a listing, by name.
struct Entry {
    std::string name;
    std::filesystem::path path;
    bool file;
    bool folder;
};

// The folder's entries, at most max_entries_examined; false when it cannot be listed.
bool list_folder(const std::filesystem::path& folder, std::vector<Entry>& entries, std::string& problem) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        problem = error.message();
        return false;
    }
    for (int examined = 0; it != std::filesystem::directory_iterator() && examined < max_entries_examined;
         ++examined) {
        std::error_code kind_error;
        const bool file = it->is_regular_file(kind_error);
        const bool sub_folder = !file && it->is_directory(kind_error);
        entries.push_back({name_of(it->path()), it->path(), file, sub_folder});
        it.increment(error);
        if (error) break;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const std::string la = lower(a.name), lb = lower(b.name);
        return la != lb ? la < lb : a.name < b.name;
    });
    return true;
}

bool ends_with_exe(const std::string& name) {
    return name.size() > 4 && lower(name.substr(name.size() - 4)) == ".exe";
}

const char* place_folder(PluginPlace place) {
    switch (place) {
    case PluginPlace::game_folder: return "";
    case PluginPlace::scripts: return "scripts";
    case PluginPlace::plugins: return "plugins";
    }
    return "";
}

// Where a copy lies, names as on disk.
std::string place_words(const PluginFile& file) {
    return file.folder.empty() ? "in this folder" : "in its " + file.folder + " folder";
}

}  // namespace

ExecutableCheck check_executable(const std::filesystem::path& file) {
    ExecutableCheck check;
    check.name = name_of(file);
    PeImageMemory image(file);
    const PeHeaders& headers = image.headers();
    const HostRange range = patch_places_range();
    check.holds_host_range =
        headers.image_base == host::image_begin && headers.covers(range.begin, range.end - range.begin);
    switch (headers.problem) {
    case PeProblem::none: break;
    case PeProblem::cannot_open:
        check.kind = ExecutableKind::cannot_open;
        check.detail = headers.problem_detail;
        return check;
    case PeProblem::not_pe32:
        check.kind = ExecutableKind::not_pe32;
        check.detail = headers.problem_detail;
        return check;
    case PeProblem::truncated:
        check.kind = ExecutableKind::truncated;
        check.detail = headers.problem_detail;
        return check;
    }
    if (headers.image_base != host::image_begin) {
        check.kind = ExecutableKind::outside_image;
        check.detail = "image base " + hex(headers.image_base) + ", not " + hex(host::image_begin);
        return check;
    }
    if (!check.holds_host_range) {
        check.kind = ExecutableKind::outside_image;
        check.detail = "its image ends at " + hex(headers.image_base + headers.size_of_image) +
                       ", the patch places reach " + hex(range.end);
        return check;
    }
    // A program whose image merely spans the range (a reserved zero-filled array, say) holds no
    // code at any of the places where the game holds its branches: not the game at all.
    bool code_at_a_place = false;
    for (const PatchStep& step : patch_table) {
        const PeSection* section = is_branch(step) ? headers.section_at(step.site) : nullptr;
        code_at_a_place = code_at_a_place || (section != nullptr && section->executable());
    }
    if (!code_at_a_place) {
        check.holds_host_range = false;
        check.kind = ExecutableKind::outside_image;
        check.detail = "no code at the patch places";
        return check;
    }
    const PatchPlacesCheck places = check_patch_sites(image, PatchCheckExtent::every_place);
    check.differing_places = places.mismatch_count;
    check.kind = places.all_expected() ? ExecutableKind::patched_build : ExecutableKind::other_build;
    if (!places.all_expected()) {
        check.first_differing_step = places.first_mismatched_step();
        check.first_differing_site = patch_step(check.first_differing_step)->site;
    }
    return check;
}

GameFolderFindings gather_game_folder(const std::filesystem::path& folder) {
    GameFolderFindings findings;
    std::vector<Entry> entries;
    if (!list_folder(folder, entries, findings.folder_problem)) {
        findings.folder_readable = false;
        return findings;
    }
    for (const Entry& entry : entries) {
        if (entry.file && ends_with_exe(entry.name)) {
            if (static_cast<int>(findings.executables.size()) < max_executables_checked)
                findings.executables.push_back(check_executable(entry.path));
            else
                ++findings.executables_not_checked;
        }
        if (entry.file) {
            for (const char* loader : asi_loader_names)
                if (same_name(entry.name, loader)) findings.loader_files.push_back(entry.name);
            if (same_name(entry.name, plugin_file_name))
                findings.plugin_files.push_back({PluginPlace::game_folder, "", entry.name});
        }
    }
    for (PluginPlace place : {PluginPlace::scripts, PluginPlace::plugins}) {
        for (const Entry& entry : entries) {
            if (!entry.folder || !same_name(entry.name, place_folder(place))) continue;
            std::vector<Entry> inside;
            std::string ignored;
            if (!list_folder(entry.path, inside, ignored)) continue;
            for (const Entry& file : inside)
                if (file.file && same_name(file.name, plugin_file_name))
                    findings.plugin_files.push_back({place, entry.name, file.name});
        }
    }
    return findings;
}

GameFolderVerdict judge_game_folder(const GameFolderFindings& findings) {
    GameFolderVerdict verdict;
    verdict.loader_found = !findings.loader_files.empty();
    verdict.plugin_found = !findings.plugin_files.empty();
    const ExecutableCheck* patched = nullptr;
    const ExecutableCheck* game = nullptr;  // the first of the game's executables of any build
    for (const ExecutableCheck& exe : findings.executables) {
        if (exe.kind == ExecutableKind::patched_build && patched == nullptr) patched = &exe;
        if (exe.holds_host_range && game == nullptr) game = &exe;
    }
    if (!findings.folder_readable) {
        verdict.game = GameState::unreadable_folder;
        verdict.advice.push_back("run router_check game FOLDER with the game folder, or copy router_check.exe into the "
                                 "game folder and run it there");
        return verdict;
    }
    if (patched != nullptr) {
        verdict.game = GameState::patched_build;
        verdict.plugin_can_work = true;
        verdict.joins_doctor = verdict.plugin_found && !verdict.loader_found;
        if (verdict.joins_doctor) verdict.problem = "no ASI loader found beside the game, so the plug-in is never loaded";
        if (!verdict.loader_found)
            verdict.advice.push_back("no ASI loader found beside the game: install one for the game (it is a DLL "
                                     "such as dinput8.dll), or the plug-in is never loaded");
        if (!verdict.plugin_found)
            verdict.advice.push_back(std::string("copy ") + plugin_file_name +
                                     " into the game folder (or into its scripts or plugins folder)");
        return verdict;
    }
    if (game != nullptr) {
        verdict.game = GameState::other_build;
        verdict.joins_doctor = true;
        verdict.problem = game->name +
                          (game->kind == ExecutableKind::other_build ? " is another build" : " could not be read") +
                          ", so the plug-in stays inactive";
        verdict.advice.push_back(
            game->name +
            (game->kind == ExecutableKind::other_build ? " is another build of the game than the one the plug-in patches"
                                                       : " could not be read as the game") +
            ": the plug-in stays inactive on it (the window never opens); use the game's executable of the build the "
            "plug-in is made for");
        return verdict;
    }
    verdict.game = GameState::no_game;
    verdict.advice.push_back("no game here: copy router_check.exe into the game folder and run it there, or run "
                             "router_check game FOLDER");
    return verdict;
}

std::vector<std::string> game_folder_lines(const GameFolderFindings& findings, const GameFolderVerdict& verdict) {
    std::vector<std::string> lines;
    const ExecutableCheck* named = nullptr;
    for (const ExecutableCheck& exe : findings.executables) {
        const bool fits = verdict.game == GameState::patched_build ? exe.kind == ExecutableKind::patched_build
                                                                   : exe.holds_host_range;
        if (fits && named == nullptr) named = &exe;
    }
    // A verdict drawn from other findings names no executable of these: say what is here.
    const GameState game = named == nullptr && (verdict.game == GameState::patched_build ||
                                                verdict.game == GameState::other_build)
                               ? GameState::no_game
                               : verdict.game;
    switch (game) {
    case GameState::patched_build:
        lines.push_back("game: " + named->name + " is the build the plug-in patches");
        break;
    case GameState::other_build:
        lines.push_back("game: " + named->name +
                        (named->kind == ExecutableKind::other_build ? " is another build" : " could not be read") +
                        ": the plug-in stays inactive here");
        break;
    case GameState::no_game:
        lines.push_back("game: no game executable in this folder");
        break;
    case GameState::unreadable_folder:
        lines.push_back("game: the folder cannot be read: " + findings.folder_problem);
        break;
    }
    for (const ExecutableCheck& exe : findings.executables) {
        std::string words;
        switch (exe.kind) {
        case ExecutableKind::patched_build:
            words = "the build the plug-in patches: all " + std::to_string(patch_place_count) +
                    " patch places as expected";
            break;
        case ExecutableKind::other_build:
            words = "another build: " + std::to_string(exe.differing_places) + " of " +
                    std::to_string(patch_place_count) + " patch places differ, the first at " +
                    hex(exe.first_differing_site) + "; the plug-in stays inactive on it";
            break;
        case ExecutableKind::cannot_open: words = "could not be read: " + exe.detail; break;
        case ExecutableKind::not_pe32: words = "could not be read: not a PE32 file (" + exe.detail + ")"; break;
        case ExecutableKind::truncated: words = "could not be read: truncated (" + exe.detail + ")"; break;
        case ExecutableKind::outside_image:
            words = "could not be read: the host range is outside its image (" + exe.detail + ")";
            break;
        }
        lines.push_back("  " + exe.name + ": " + words);
    }
    if (findings.executables_not_checked > 0)
        lines.push_back("  and " + std::to_string(findings.executables_not_checked) + " more .exe files, not checked");

    const bool beside_game = game == GameState::patched_build || game == GameState::other_build;
    std::string loader = "loader: ";
    if (verdict.loader_found) {
        loader += "an ASI loader seems present (" + findings.loader_files.front() + ")";
    } else {
        loader += beside_game ? "no ASI loader found beside the game: install one" : "no ASI loader in this folder";
    }
    if (verdict.plugin_found) {
        loader += std::string("; ") + plugin_file_name + " " + place_words(findings.plugin_files.front());
    } else {
        loader += std::string("; ") + plugin_file_name + " not found in this folder or its scripts or plugins folder";
    }
    lines.push_back(loader);
    for (std::size_t i = 1; i < findings.loader_files.size(); ++i)
        lines.push_back("  also " + findings.loader_files[i]);
    if (!verdict.loader_found) {
        std::string names;
        for (const char* name : asi_loader_names) names += (names.empty() ? "" : ", ") + std::string(name);
        lines.push_back("  looked for " + names + " (a loader under another name cannot be ruled out)");
    }
    if (findings.plugin_files.size() > 1) {
        std::string places;
        for (std::size_t i = 0; i < findings.plugin_files.size(); ++i)
            places += (i == 0 ? "" : i + 1 == findings.plugin_files.size() ? " and " : ", ") +
                      place_words(findings.plugin_files[i]);
        lines.push_back("  " + std::to_string(findings.plugin_files.size()) + " copies, " + places +
                        ": the first loaded works, the others stay inactive");
    }
    return lines;
}

int doctor_exit_status(const GameFolderVerdict& folder, int router_exit_status) {
    return folder.joins_doctor && router_exit_status == 0 ? 1 : router_exit_status;
}

std::vector<std::string> doctor_advice(const GameFolderVerdict& folder, const std::vector<std::string>& router_advice) {
    std::vector<std::string> lines;
    if (folder.joins_doctor) lines = folder.advice;
    lines.insert(lines.end(), router_advice.begin(), router_advice.end());
    return lines;
}

std::string printable_path(const std::filesystem::path& path) {
    const auto text = path.u8string();
    const std::string whole(text.begin(), text.end());
#if defined(_WIN32)
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    std::string shown;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = whole.find(separator, start);
        shown += printable(whole.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        shown += separator;
        start = end + 1;
    }
    return shown;
}

void print_game_folder_lines(const GameFolderFindings& findings, const GameFolderVerdict& verdict) {
    for (const std::string& line : game_folder_lines(findings, verdict))
        std::fputs((printable(line) + "\n").c_str(), stdout);
}

std::filesystem::path own_executable_folder() {
    std::error_code error;
#if defined(_WIN32)
    std::vector<wchar_t> name(32768);
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length > 0 && length < name.size()) return std::filesystem::path(std::wstring(name.data(), length)).parent_path();
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path();
#endif
    return std::filesystem::current_path(error);
}

}  // namespace game_folder
