/*
 * Plays the host's side of a stub run: each routine appends its name, object and arguments to one
 * shared list, then returns a fixed mark or a value set by script. routine_entries hands the
 * addresses to the layout, whose trampolines lead here, and take_routine_calls empties the list
 * for its caller. A mutex guards the list and the settable results are atomic, so routines may run
 * on several threads.
 */
#include "simulator/host_routines.h"

#include <atomic>
#include <mutex>

#define SIM_THISCALL __attribute__((thiscall))
#define SIM_CDECL __attribute__((cdecl))

namespace sim {
namespace {

std::mutex calls_mutex;
std::vector<RoutineCall> calls;
std::atomic<std::uint32_t> local_address_result{0xC0A8010A};
std::atomic<std::uint32_t> lobby_routine_result{0xD100000B};
// Read without the mutex, so it has to be set before routines can run on another thread. While it
// is empty, a reset is only recorded.
std::function<void()> device_reset_action;

// The lock covers just the append, so list order is order of arrival. Routines without an object
// pass null, and has_object tells that apart from a thiscall whose object was null.
void record(const char* routine, bool has_object, void* object, std::vector<std::uint32_t> arguments,
            std::string text = {}) {
    std::lock_guard<std::mutex> lock(calls_mutex);
    calls.push_back({routine, has_object, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object)),
                     std::move(arguments), std::move(text)});
}

std::uint32_t SIM_THISCALL device_ready(void* self) {
    record("device_ready", true, self, {});
    return 0xD1000001;
}
std::uint32_t SIM_CDECL input_poll(std::uint32_t a, std::uint32_t b) {
    record("input_poll", false, nullptr, {a, b});
    return 0xD1000002;
}
std::uint32_t SIM_THISCALL frame_render(void* self, std::uint32_t first, std::uint32_t second) {
    record("frame_render", true, self, {first, second});
    return 0xD1000003;
}
std::uint32_t SIM_THISCALL device_reset(void* self) {
    record("device_reset", true, self, {});
    // Runs after record has released the mutex, so the action may itself lead to recorded calls
    // without a deadlock, and the reset stands before them in the list.
    if (device_reset_action) device_reset_action();
    return 0xD1000004;
}
std::uint32_t SIM_THISCALL input_callback(void* self) {
    record("input_callback", true, self, {});
    return 0xD1000005;
}
std::uint32_t SIM_THISCALL ui_event(void* self, std::uint32_t event, std::uint32_t second, std::uint32_t third,
                                    std::uint32_t fourth) {
    record("ui_event", true, self, {event, second, third, fourth});
    return 0xD1000006;
}
std::uint32_t SIM_CDECL ip_text_address() {
    record("ip_text_address", false, nullptr, {});
    return 0xD1000007;
}
std::uint32_t SIM_CDECL local_address(std::uint32_t x, std::uint32_t y) {
    record("local_address", false, nullptr, {x, y});
    return local_address_result.load();
}
std::uint32_t SIM_THISCALL forward(void* self, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    record("forward", true, self, {a, b, c, d});
    return 0xD1000009;
}
const char* SIM_CDECL sku_text() {
    record("sku_text", false, nullptr, {});
    return host_sku_text;
}
std::uint32_t SIM_THISCALL lobby_routine(void* self, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    record("lobby_routine", true, self, {a, b, c});
    return lobby_routine_result.load();
}
std::uint32_t SIM_THISCALL open_screen(void* self, const char* package, std::uint32_t a, std::uint32_t b,
                                       std::uint32_t c) {
    // The package name is copied now, as its memory may change before the list is read. A null
    // package gives an empty text and an argument of 0.
    record("open_screen", true, self, {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(package)), a, b, c},
           package != nullptr ? std::string(package) : std::string());
    return 0;
}

template <typename Routine>
std::uint32_t address_of(Routine routine) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(routine));
}

}  // namespace

std::vector<RoutineCall> take_routine_calls() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    std::vector<RoutineCall> taken;
    // Swapping under the lock hands over the whole list and empties it in one step, so a call
    // recorded meanwhile is neither lost nor taken twice.
    taken.swap(calls);
    return taken;
}

void set_local_address_result(std::uint32_t value) { local_address_result.store(value); }
void set_lobby_routine_result(std::uint32_t value) { lobby_routine_result.store(value); }
void set_device_reset_action(std::function<void()> action) { device_reset_action = std::move(action); }

RoutineEntries routine_entries() {
    RoutineEntries entries;
    entries.device_ready = address_of(&device_ready);
    entries.input_poll = address_of(&input_poll);
    entries.frame_render = address_of(&frame_render);
    entries.device_reset = address_of(&device_reset);
    entries.input_callback = address_of(&input_callback);
    entries.ui_event = address_of(&ui_event);
    entries.ip_text_address = address_of(&ip_text_address);
    entries.local_address = address_of(&local_address);
    entries.forward = address_of(&forward);
    entries.sku_text = address_of(&sku_text);
    entries.lobby_routine = address_of(&lobby_routine);
    entries.open_screen = address_of(&open_screen);
    return entries;
}

}  // namespace sim
