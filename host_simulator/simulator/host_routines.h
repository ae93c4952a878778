// The simulator's host routines: each records the call it received and returns a known value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "layout/host_image_layout.h"

namespace sim {

struct RoutineCall {
    std::string routine;
    bool has_object;        // thiscall: `object` is what arrived in ECX
    std::uint32_t object;
    std::vector<std::uint32_t> arguments;
    std::string text;       // open_screen: the package name
};

// Calls recorded since the last take (any thread).
std::vector<RoutineCall> take_routine_calls();

// Values some routines answer with (set by script).
void set_local_address_result(std::uint32_t value);
void set_lobby_routine_result(std::uint32_t value);
// What the host's device-reset routine does besides recording (the real device reset).
void set_device_reset_action(std::function<void()> action);

// The addresses of the routines, for the image's trampolines.
RoutineEntries routine_entries();

constexpr const char* host_sku_text = "SKU_HOST";

}  // namespace sim
