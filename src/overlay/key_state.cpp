/*
 * Answers whether a key is held at the moment of the call, from the system on Windows and
 * elsewhere from a table of 256 atomic flags.
 */
#include "overlay/key_state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <array>
#include <atomic>
#endif

namespace overlay {

#ifdef _WIN32

bool key_is_down(int virtual_key) {
    // The low bit can report an earlier press, so the mask drops it.
    return (static_cast<unsigned short>(GetAsyncKeyState(virtual_key)) & 0x8000u) != 0;
}

#else

namespace {
std::array<std::atomic<bool>, 256> keys_down{};
}

bool key_is_down(int virtual_key) {
    if (virtual_key < 0 || virtual_key >= static_cast<int>(keys_down.size())) return false;
    return keys_down[static_cast<std::size_t>(virtual_key)].load();
}

void set_key_down(int virtual_key, bool down) {
    if (virtual_key < 0 || virtual_key >= static_cast<int>(keys_down.size())) return;
    keys_down[static_cast<std::size_t>(virtual_key)].store(down);
}

void release_all_keys() {
    for (auto& key : keys_down) key.store(false);
}

#endif

}  // namespace overlay
