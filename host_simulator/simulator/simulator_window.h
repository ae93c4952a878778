// The simulator's real top-level window and windowed Direct3D 9 device, and the host's frame
// loop around them (commands `window`, `frames`, `message`, `reset`, `screenshot`).
#pragma once

#include <windows.h>
#include <d3d9.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "simulator/host_routines.h"

namespace sim {

// What one run of a site's caller stub observed.
struct ReachOutcome {
    std::uint32_t result = 0;
    std::int32_t stack_offset = 0;   // ESP after the call minus ESP before the arguments
    bool registers_kept = true;
    std::vector<RoutineCall> calls;
};

// Runs the caller stub of a site by name with its default object and arguments.
using ReachSite = std::function<ReachOutcome(const std::string& site)>;

class SimulatorWindow {
public:
    explicit SimulatorWindow(ReachSite reach) : reach_(std::move(reach)) {}
    ~SimulatorWindow();
    SimulatorWindow(const SimulatorWindow&) = delete;
    SimulatorWindow& operator=(const SimulatorWindow&) = delete;

    // Runs a window command; false when `words` is not one or is malformed.
    bool run(const std::vector<std::string>& words);

    // The host's device reset (the simulator's reset routine calls it).
    void reset_device();

private:
    bool create();
    void pump_messages();
    void run_frames(std::uint32_t count, std::uint32_t milliseconds);
    bool screenshot(const std::string& path);
    static LRESULT CALLBACK host_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    ReachSite reach_;
    HWND window_ = nullptr;
    IDirect3D9* direct3d_ = nullptr;
    IDirect3DDevice9* device_ = nullptr;
    D3DPRESENT_PARAMETERS present_{};
    std::uint32_t frame_number_ = 0;
    std::uint32_t resets_ = 0;
};

}  // namespace sim
