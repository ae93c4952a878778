// The simulator's executable: it only reserves the host's address range (image base 0x400000,
// a zero-filled static array right after the program's own small sections) and hands it to the
// simulator DLL. It must stay small so that its own code ends below the lowest host address.
#include <cstdint>
#include <cstdio>

extern "C" __declspec(dllimport) int simulator_main(int argc, char** argv, unsigned char* range,
                                                    unsigned size);

namespace {
constexpr unsigned reserved_size = 0x600000;
unsigned char reserved_host_range[reserved_size];
constexpr std::uintptr_t lowest_needed = 0x420000;   // first simulator code page
constexpr std::uintptr_t highest_needed = 0x983000;  // past the last host global
}  // namespace

int main(int argc, char** argv) {
    const auto begin = reinterpret_cast<std::uintptr_t>(reserved_host_range);
    if (begin > lowest_needed || begin + reserved_size < highest_needed) {
        std::fprintf(stderr, "host_simulator: the reserved range 0x%08lx-0x%08lx does not cover the host addresses "
                             "0x%08lx-0x%08lx; the executable has grown too large\n",
                     static_cast<unsigned long>(begin), static_cast<unsigned long>(begin + reserved_size),
                     static_cast<unsigned long>(lowest_needed), static_cast<unsigned long>(highest_needed));
        return 3;
    }
    return simulator_main(argc, argv, reserved_host_range, reserved_size);
}
