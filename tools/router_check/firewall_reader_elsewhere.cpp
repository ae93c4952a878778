// Outside Windows there is no Windows Firewall to read.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "firewall_reader.h"

namespace firewall {

// Carrying no facts, this makes assess() stop at once and pass "not Windows" on as the failure
// text.
Reading read_firewall(std::size_t) { return Reading{std::nullopt, "not Windows"}; }

std::string own_program_folder() {
    // With an error_code the call reports failure here instead of throwing, and the folder comes
    // back empty.
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().u8string();
}

// An unset name must give nullopt, which keeps %NAME% as written; a set but empty one is replaced
// by nothing.
Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

}  // namespace firewall
