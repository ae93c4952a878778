// Test double of the sibling input plug-in: exports SetPollingState and records every call for
// the simulator to read back.
#include <atomic>
#include <cstdint>

namespace {
constexpr int capacity = 4096;
std::int32_t recorded[capacity];
std::atomic<int> recorded_count{0};
}  // namespace

extern "C" __declspec(dllexport) void SetPollingState(std::int32_t polling) {
    const int slot = recorded_count.fetch_add(1);
    if (slot < capacity) recorded[slot] = polling;
}

// Copies up to `room` recorded values to `out`; returns how many calls were made in all.
extern "C" __declspec(dllexport) int sibling_double_calls(std::int32_t* out, int room) {
    const int count = recorded_count.load();
    for (int i = 0; i < count && i < room && i < capacity; ++i) out[i] = recorded[i];
    return count;
}
