// The one platform input the window and the show trigger read directly: "is this key down right
// now". On Windows it is GetAsyncKeyState's top bit; natively it is a table that tests set.
#pragma once

namespace overlay {

// Virtual-key codes (Win32 values) of the keys the overlay watches.
constexpr int key_return = 0x0D;
constexpr int key_escape = 0x1B;
constexpr int key_show = 0x32;  // the 2 key of the main keyboard row

bool key_is_down(int virtual_key);

#ifndef _WIN32
// Native builds only: the state key_is_down reports.
void set_key_down(int virtual_key, bool down);
void release_all_keys();
#endif

}  // namespace overlay
