// The simulator's real top-level window and windowed Direct3D 9 device, and the host's frame
// loop around them (commands `window`, `frames`, `frames-for`, `message`, `pump`, `screenshot`,
// and the interactive run that lasts until a quit file appears).
#pragma once

#include <windows.h>
#include <d3d9.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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

// Runs the caller stub of a site by name; `arguments` replace the defaults in order.
using ReachSite = std::function<ReachOutcome(const std::string& site, const std::vector<std::uint32_t>& arguments)>;

// Runs one line of the command language (interactive runs take commands on request).
using RunCommand = std::function<void(const std::string& line)>;

// The event the host's LAN front end reports to its UI-event routine every frame.
constexpr std::uint32_t front_end_ui_event = 0xc98356ba;

class SimulatorWindow {
public:
    explicit SimulatorWindow(ReachSite reach) : reach_(std::move(reach)) {}
    ~SimulatorWindow();
    SimulatorWindow(const SimulatorWindow&) = delete;
    SimulatorWindow& operator=(const SimulatorWindow&) = delete;

    // Runs a window command; false when `words` is not one or is malformed.
    bool run(const std::vector<std::string>& words);

    // Frames until `quit_path` exists or `max_seconds` have passed.
    void run_until_quit(const std::string& quit_path, std::uint32_t max_seconds);

    // The host's device reset (the simulator's reset routine calls it).
    void reset_device();

    // Where commands asked for during an interactive run go.
    void set_command_runner(RunCommand run_command) { run_command_ = std::move(run_command); }

    // Event lines (see README) also go to this file when set.
    void set_report(std::FILE* report) { report_ = report; }

    // The pause before each frame of a timed run (the host's frame pacing).
    void set_frame_sleep(std::uint32_t milliseconds) { frame_sleep_ms_ = milliseconds; }
    void report_line(const std::string& line);

private:
    bool create();
    void pump_messages();
    void run_frames(std::uint32_t count, std::uint32_t milliseconds, const std::string& quit_path, bool quiet = false);
    bool screenshot(const std::string& path);
    bool write_back_buffer(const std::string& path);
    void take_requested_screenshot(const std::string& request_path);
    void run_requested_commands(const std::string& request_path);
    void report_ip_text_change();
    static LRESULT CALLBACK host_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    ReachSite reach_;
    RunCommand run_command_;
    HWND window_ = nullptr;
    IDirect3D9* direct3d_ = nullptr;
    IDirect3DDevice9* device_ = nullptr;
    D3DPRESENT_PARAMETERS present_{};
    std::uint32_t frame_number_ = 0;
    std::uint32_t frame_sleep_ms_ = 16;
    std::atomic<bool> reset_requested_{false};
    int last_input_callback_ = -1;   // 1 ran, 0 skipped, -1 not yet known
    std::string last_ip_text_;        // the host's address text as last reported
    std::string pending_screenshot_;  // written in the next frame, before Present
    bool screenshot_written_ = false;
    std::FILE* report_ = nullptr;
    std::map<std::string, long long> site_ticks_;  // performance-counter ticks spent per site
    std::string failure_;             // the step of create() that failed, and its error
};

}  // namespace sim
