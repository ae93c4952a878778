#include "simulator/simulator_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "core/host_addresses.h"

namespace sim {
namespace {

constexpr int window_width = 800, window_height = 600;
SimulatorWindow* active_window = nullptr;

template <typename T>
T* at(std::uint32_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

bool parse_number(const std::string& text, std::uint32_t& value) {
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

}  // namespace

SimulatorWindow::~SimulatorWindow() {
    // The plug-in keeps the device and window until the process ends, as in the game.
    active_window = nullptr;
}

const char* message_name(UINT message) {
    switch (message) {
    case WM_KEYDOWN: return "WM_KEYDOWN";
    case WM_KEYUP: return "WM_KEYUP";
    case WM_CHAR: return "WM_CHAR";
    case WM_SYSKEYDOWN: return "WM_SYSKEYDOWN";
    case WM_SYSKEYUP: return "WM_SYSKEYUP";
    case WM_SYSCHAR: return "WM_SYSCHAR";
    case WM_MOUSEMOVE: return "WM_MOUSEMOVE";
    case WM_LBUTTONDOWN: return "WM_LBUTTONDOWN";
    case WM_LBUTTONUP: return "WM_LBUTTONUP";
    case WM_RBUTTONDOWN: return "WM_RBUTTONDOWN";
    case WM_RBUTTONUP: return "WM_RBUTTONUP";
    case WM_MOUSEWHEEL: return "WM_MOUSEWHEEL";
    case WM_ACTIVATE: return "WM_ACTIVATE";
    case WM_ACTIVATEAPP: return "WM_ACTIVATEAPP";
    default: return nullptr;
    }
}

// The host's own window procedure: it reports the input and activation messages it receives, so
// tests see which messages got past the plug-in's subclass. F5 asks for a device reset, which
// the host carries out at the start of its next frame.
LRESULT CALLBACK SimulatorWindow::host_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const char* name = message_name(message);
    if ((name != nullptr || message >= WM_USER) && active_window != nullptr && message != WM_MOUSEMOVE) {
        char line[96];
        if (name != nullptr) {
            std::snprintf(line, sizeof line, "host_wndproc %s 0x%lx", name, static_cast<unsigned long>(wparam));
        } else {
            std::snprintf(line, sizeof line, "host_wndproc 0x%x 0x%lx", message, static_cast<unsigned long>(wparam));
        }
        active_window->report_line(line);
    }
    if (message == WM_KEYDOWN && wparam == VK_F5 && active_window != nullptr) active_window->reset_requested_ = true;
    if (message == WM_CLOSE) return 0;  // the script decides when the simulator ends
    return DefWindowProcA(window, message, wparam, lparam);
}

void SimulatorWindow::report_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (report_ != nullptr) {
        std::fprintf(report_, "%s\n", line.c_str());
        std::fflush(report_);
    }
}

// The window and the device; on failure `failure_` says which step failed and with what error,
// so a failed test run says more than "no window".
bool SimulatorWindow::create() {
    if (device_ != nullptr) return true;
    if (window_ == nullptr) {
        WNDCLASSA window_class{};
        window_class.lpfnWndProc = &host_window_procedure;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
        window_class.lpszClassName = "HostSimulatorWindow";
        RegisterClassA(&window_class);
        RECT frame = {0, 0, window_width, window_height};
        AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
        // Wine starts its desktop process with the first window and gives up waiting for it after
        // a while, failing CreateWindow with error 0; on a loaded, emulated machine the desktop
        // may come up later. It is up for a second try once it has come; a real error ends at once.
        constexpr int window_attempts = 4;
        for (int attempt = 0; attempt < window_attempts && window_ == nullptr; ++attempt) {
            if (attempt > 0) Sleep(2000);
            SetLastError(0);
            window_ = CreateWindowExA(0, "HostSimulatorWindow", "host simulator", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                      0, 0, frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                                      window_class.hInstance, nullptr);
            if (window_ == nullptr && GetLastError() != 0) break;
        }
        if (window_ == nullptr) {
            failure_ = "create-window error=" + std::to_string(GetLastError());
            return false;
        }
        SetForegroundWindow(window_);
    }
    if (direct3d_ == nullptr) direct3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    if (direct3d_ == nullptr) {
        failure_ = "direct3d-create";
        return false;
    }
    present_.Windowed = TRUE;
    present_.SwapEffect = D3DSWAPEFFECT_DISCARD;
    present_.BackBufferFormat = D3DFMT_X8R8G8B8;
    present_.BackBufferWidth = window_width;
    present_.BackBufferHeight = window_height;
    present_.EnableAutoDepthStencil = TRUE;
    present_.AutoDepthStencilFormat = D3DFMT_D16;
    present_.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    const HRESULT created = direct3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window_,
                                                    D3DCREATE_SOFTWARE_VERTEXPROCESSING, &present_, &device_);
    if (FAILED(created)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(created));
        failure_ = std::string("create-device result=") + code;
        device_ = nullptr;
        return false;
    }
    failure_.clear();
    *at<HWND>(host::window_handle) = window_;
    *at<IDirect3DDevice9*>(host::d3d_device) = device_;
    active_window = this;
    pump_messages();
    return true;
}

void SimulatorWindow::pump_messages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

void SimulatorWindow::reset_device() {
    if (device_ == nullptr) return;
    const HRESULT result = device_->Reset(&present_);
    std::printf("device-reset result=0x%lx\n", static_cast<unsigned long>(result));
}

// One host frame: messages, a device reset when one was asked for (through the first reset site),
// the input poll (its jump) and the input callback (its slot), the front end's UI event (its
// slot), then the picture: a background and a bar that moves each frame, with the frame site
// inside the scene so the plug-in draws over the host's picture, and Present. A screenshot asked
// for is read between the end of the scene and Present: after Present the back buffer's content
// is undefined (discard swap effect; black under Wine).
// Runs `count` frames, or frames for `milliseconds`, or until `quit_path` exists; prints the
// summary line unless `quiet`.
void SimulatorWindow::run_frames(std::uint32_t count, std::uint32_t milliseconds, const std::string& quit_path,
                                 bool quiet) {
    std::map<std::string, int> routine_counts;
    int unbalanced = 0, changed_registers = 0;
    auto run_site = [&](const char* site, const std::vector<std::uint32_t>& arguments) {
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        ReachOutcome outcome = reach_(site, arguments);
        QueryPerformanceCounter(&after);
        site_ticks_[site] += after.QuadPart - before.QuadPart;
        if (outcome.stack_offset != 0) ++unbalanced;
        if (!outcome.registers_kept) ++changed_registers;
        bool callback_ran = false;
        for (const RoutineCall& call : outcome.calls) {
            ++routine_counts[call.routine];
            if (call.routine == "input_callback") callback_ran = true;
            if (call.routine == "device_reset") report_line("device_reset");
            if (call.routine == "open_screen" && call.arguments.size() == 4) {
                char line[160];
                std::snprintf(line, sizeof line, "open_screen manager=0x%lx package=%s args=%lu,%lu,%lu",
                              static_cast<unsigned long>(call.object), call.text.c_str(),
                              static_cast<unsigned long>(call.arguments[1]), static_cast<unsigned long>(call.arguments[2]),
                              static_cast<unsigned long>(call.arguments[3]));
                report_line(line);
            }
        }
        if (std::string(site) == "input_callback" && int(callback_ran) != last_input_callback_) {
            last_input_callback_ = callback_ran;
            report_line(callback_ran ? "input_callback ran" : "input_callback skipped");
        }
    };
    const DWORD start = GetTickCount();
    std::uint32_t done = 0;
    auto more = [&] {
        if (!quit_path.empty()) return GetFileAttributesA(quit_path.c_str()) == INVALID_FILE_ATTRIBUTES &&
                                       GetTickCount() - start < milliseconds;
        return milliseconds != 0 ? GetTickCount() - start < milliseconds : done < count;
    };
    for (; more(); ++done, ++frame_number_) {
        if (milliseconds != 0) Sleep(frame_sleep_ms_);
        pump_messages();
        if (!quit_path.empty()) run_requested_commands(quit_path + ".commands");
        if (reset_requested_.exchange(false)) run_site("device_reset_1", {});
        run_site("input_poll", {});
        run_site("input_callback", {});
        run_site("ui_event", {front_end_ui_event, 0, 0, 0});
        const int bar = static_cast<int>((frame_number_ * 8) % (window_width - 100));
        device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_XRGB(20, 40, 90), 1.0f, 0);
        const D3DRECT bar_rect = {bar, 400, bar + 100, 460};
        device_->Clear(1, &bar_rect, D3DCLEAR_TARGET, D3DCOLOR_XRGB(230, 160, 20), 1.0f, 0);
        if (SUCCEEDED(device_->BeginScene())) {
            run_site("frame_render", {});
            device_->EndScene();
        }
        if (!quit_path.empty()) take_requested_screenshot(quit_path + ".screenshot");
        if (!pending_screenshot_.empty()) {
            screenshot_written_ = write_back_buffer(pending_screenshot_);
            pending_screenshot_.clear();
        }
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        device_->Present(nullptr, nullptr, nullptr, nullptr);
        QueryPerformanceCounter(&after);
        site_ticks_["present"] += after.QuadPart - before.QuadPart;
        if (report_ != nullptr) report_ip_text_change();
    }
    if (quiet) return;
    std::string counts;
    for (const auto& [routine, calls] : routine_counts) counts += (counts.empty() ? "" : ",") + routine + ":" + std::to_string(calls);
    std::printf("frames %lu stack=%s registers=%s calls=%s\n", static_cast<unsigned long>(done),
                unbalanced ? "unbalanced" : "balanced", changed_registers ? "changed" : "kept", counts.c_str());
}

// Interactive runs take screenshots on request: a file next to the quit file names the picture
// to write (a Windows path, one line); it is removed once the picture is written, and a line
// `screenshot PATH written|failed` goes to the report.
void SimulatorWindow::take_requested_screenshot(const std::string& request_path) {
    std::ifstream request(request_path);
    if (!request) return;
    std::string target;
    std::getline(request, target);
    request.close();
    while (!target.empty() && (target.back() == '\r' || target.back() == ' ')) target.pop_back();
    if (target.empty()) return;  // still being written
    const bool written = write_back_buffer(target);
    DeleteFileA(request_path.c_str());
    report_line("screenshot " + target + (written ? " written" : " failed"));
}

// Interactive runs also take commands on request, on the host's own thread between two frames,
// as the game calls into its network code between frames: a file next to the quit file holds
// command lines (written whole, e.g. renamed into place). The file is removed, each line runs as
// on the command line (its output on standard output), then `command-done LINE` goes to the report.
void SimulatorWindow::run_requested_commands(const std::string& request_path) {
    std::ifstream request(request_path);
    if (!request || !run_command_) return;
    std::vector<std::string> lines;
    for (std::string line; std::getline(request, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    request.close();
    DeleteFileA(request_path.c_str());
    for (const std::string& line : lines) {
        run_command_(line);
        report_line("command-done " + line);
    }
}

// With a report, each change of the host's address text is reported after the frame that made
// it: a test types into the window and waits until the text has arrived.
void SimulatorWindow::report_ip_text_change() {
    const char* text = at<const char>(host::ip_text);
    const std::string current(text, strnlen(text, host::ip_text_size));
    if (current == last_ip_text_) return;
    last_ip_text_ = current;
    report_line("ip_text " + current);
}

void SimulatorWindow::run_until_quit(const std::string& quit_path, std::uint32_t max_seconds) {
    if (!create()) {
        std::printf("error no window for the interactive run: %s\n", failure_.c_str());
        return;
    }
    run_frames(0, max_seconds * 1000, quit_path);
}

// One more host frame whose picture is written before Present.
bool SimulatorWindow::screenshot(const std::string& path) {
    pending_screenshot_ = path;
    screenshot_written_ = false;
    run_frames(1, 0, {}, true);
    return screenshot_written_;
}

// The back buffer as a 24-bit bottom-up BMP (GetFrontBufferData is black under Wine).
bool SimulatorWindow::write_back_buffer(const std::string& path) {
    IDirect3DSurface9* back_buffer = nullptr;
    IDirect3DSurface9* copy = nullptr;
    bool written = false;
    if (SUCCEEDED(device_->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back_buffer))) {
        D3DSURFACE_DESC description;
        back_buffer->GetDesc(&description);
        if (SUCCEEDED(device_->CreateOffscreenPlainSurface(description.Width, description.Height, description.Format,
                                                           D3DPOOL_SYSTEMMEM, &copy, nullptr)) &&
            SUCCEEDED(device_->GetRenderTargetData(back_buffer, copy))) {
            D3DLOCKED_RECT locked;
            if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
                const std::uint32_t width = description.Width, height = description.Height;
                const std::uint32_t row_size = (width * 3 + 3) & ~3u;
                std::vector<std::uint8_t> file(54 + row_size * height);
                auto put = [&](std::size_t offset, std::uint32_t value, int size) {
                    for (int k = 0; k < size; ++k) file[offset + k] = std::uint8_t(value >> (8 * k));
                };
                file[0] = 'B';
                file[1] = 'M';
                put(2, std::uint32_t(file.size()), 4);
                put(10, 54, 4);
                put(14, 40, 4);
                put(18, width, 4);
                put(22, height, 4);
                put(26, 1, 2);
                put(28, 24, 2);
                put(34, row_size * height, 4);
                for (std::uint32_t y = 0; y < height; ++y) {
                    const auto* source = static_cast<const std::uint8_t*>(locked.pBits) + y * locked.Pitch;
                    std::uint8_t* target = &file[54 + (height - 1 - y) * row_size];
                    for (std::uint32_t x = 0; x < width; ++x) {
                        target[3 * x] = source[4 * x];
                        target[3 * x + 1] = source[4 * x + 1];
                        target[3 * x + 2] = source[4 * x + 2];
                    }
                }
                copy->UnlockRect();
                std::ofstream out(path, std::ios::binary);
                out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
                written = static_cast<bool>(out);
            }
        }
    }
    if (copy) copy->Release();
    if (back_buffer) back_buffer->Release();
    return written;
}

bool SimulatorWindow::run(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    if (command == "window" && words.size() == 1) {
        const bool created = create();
        std::printf("window %s hwnd=0x%lx device=0x%lx%s%s\n", created ? "ready" : "failed",
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(window_)),
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(device_)),
                    created ? "" : " step=", failure_.c_str());
        return true;
    }
    if (device_ == nullptr) {
        if (command == "frames" || command == "frame-time" || command == "frames-for" || command == "message" || command == "screenshot" ||
            command == "pump") {
            std::printf("error %s needs the window command first\n", command.c_str());
            return false;
        }
        return false;
    }
    std::uint32_t count = 0, message = 0, wparam = 0, lparam = 0;
    if (command == "frames" && words.size() == 2 && parse_number(words[1], count)) {
        run_frames(count, 0, {});
        return true;
    }
    if (command == "frame-time" && words.size() == 2 && parse_number(words[1], count) && count > 0) {
        // Wall time of K frames back to back, measured inside the host's loop.
        LARGE_INTEGER frequency, start, end;
        QueryPerformanceFrequency(&frequency);
        site_ticks_.clear();
        QueryPerformanceCounter(&start);
        run_frames(count, 0, {}, true);
        QueryPerformanceCounter(&end);
        const double microseconds = double(end.QuadPart - start.QuadPart) * 1e6 / double(frequency.QuadPart);
        // Then where the frame's time went: each site's call (host routine and any hook) and Present.
        std::string parts;
        for (const auto& [site, ticks] : site_ticks_) {
            char part[96];
            std::snprintf(part, sizeof part, " %s_us=%.1f", site.c_str(),
                          double(ticks) * 1e6 / double(frequency.QuadPart) / count);
            parts += part;
        }
        std::printf("frame-time frames=%lu total_us=%.0f mean_us=%.1f%s\n", static_cast<unsigned long>(count),
                    microseconds, microseconds / count, parts.c_str());
        return true;
    }
    if (command == "frames-for" && words.size() == 2 && parse_number(words[1], count)) {
        run_frames(0, count, {});
        return true;
    }
    if (command == "message" && words.size() == 4 && parse_number(words[1], message) &&
        parse_number(words[2], wparam) && parse_number(words[3], lparam)) {
        // Through the window's current procedure, as the system delivers it (subclass first).
        const LRESULT result = SendMessageA(window_, message, wparam, static_cast<LPARAM>(lparam));
        std::printf("message 0x%lx result=0x%lx\n", static_cast<unsigned long>(message),
                    static_cast<unsigned long>(result));
        return true;
    }
    if (command == "screenshot" && words.size() == 2) {
        std::printf("screenshot %s %s\n", words[1].c_str(), screenshot(words[1]) ? "written" : "failed");
        return true;
    }
    if (command == "pump" && words.size() == 1) {
        pump_messages();
        return true;
    }
    return false;
}

}  // namespace sim
