#include "simulator/simulator_window.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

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

// The host's own window procedure: it reports every input message it receives, so tests see
// which messages reached the host past the plug-in's subclass.
LRESULT CALLBACK SimulatorWindow::host_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if ((message >= WM_KEYFIRST && message <= WM_KEYLAST) || (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
        message == WM_ACTIVATE || message == WM_ACTIVATEAPP || message >= WM_USER) {
        std::printf("host-message 0x%04x wparam=0x%08lx lparam=0x%08lx\n", message, static_cast<unsigned long>(wparam),
                    static_cast<unsigned long>(lparam));
    }
    if (message == WM_CLOSE) return 0;  // the script decides when the simulator ends
    return DefWindowProcA(window, message, wparam, lparam);
}

bool SimulatorWindow::create() {
    if (window_ != nullptr) return true;
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = &host_window_procedure;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
    window_class.lpszClassName = "HostSimulatorWindow";
    RegisterClassA(&window_class);
    RECT frame = {0, 0, window_width, window_height};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    window_ = CreateWindowExA(0, "HostSimulatorWindow", "Host Simulator", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                              window_class.hInstance, nullptr);
    if (window_ == nullptr) return false;
    SetForegroundWindow(window_);
    direct3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    if (direct3d_ == nullptr) return false;
    present_.Windowed = TRUE;
    present_.SwapEffect = D3DSWAPEFFECT_DISCARD;
    present_.BackBufferFormat = D3DFMT_X8R8G8B8;
    present_.BackBufferWidth = window_width;
    present_.BackBufferHeight = window_height;
    present_.EnableAutoDepthStencil = TRUE;
    present_.AutoDepthStencilFormat = D3DFMT_D16;
    present_.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    if (FAILED(direct3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window_,
                                       D3DCREATE_SOFTWARE_VERTEXPROCESSING, &present_, &device_))) {
        return false;
    }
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
    ++resets_;
    const HRESULT result = device_->Reset(&present_);
    std::printf("device-reset result=0x%08lx\n", static_cast<unsigned long>(result));
}

// One host frame: messages, the input poll (its jump) and the input callback (its slot), then the
// picture: a background and a bar that moves each frame, with the frame site inside the scene so
// the plug-in draws over the host's picture, and Present.
// Runs `count` frames, or, when `milliseconds` is non-zero, frames until that time has passed
// (about 60 a second, for tests that type into the window meanwhile).
void SimulatorWindow::run_frames(std::uint32_t count, std::uint32_t milliseconds) {
    std::map<std::string, int> routine_counts;
    int unbalanced = 0, changed_registers = 0;
    auto run_site = [&](const char* site) {
        ReachOutcome outcome = reach_(site);
        if (outcome.stack_offset != 0) ++unbalanced;
        if (!outcome.registers_kept) ++changed_registers;
        for (const RoutineCall& call : outcome.calls) ++routine_counts[call.routine];
    };
    const DWORD start = GetTickCount();
    std::uint32_t done = 0;
    for (; milliseconds != 0 ? GetTickCount() - start < milliseconds : done < count; ++done, ++frame_number_) {
        if (milliseconds != 0) Sleep(16);
        pump_messages();
        run_site("input_poll");
        run_site("input_callback");
        const int bar = static_cast<int>((frame_number_ * 8) % (window_width - 100));
        device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_XRGB(20, 40, 90), 1.0f, 0);
        const D3DRECT bar_rect = {bar, 400, bar + 100, 460};
        device_->Clear(1, &bar_rect, D3DCLEAR_TARGET, D3DCOLOR_XRGB(230, 160, 20), 1.0f, 0);
        if (SUCCEEDED(device_->BeginScene())) {
            run_site("frame_render");
            device_->EndScene();
        }
        device_->Present(nullptr, nullptr, nullptr, nullptr);
    }
    std::string counts;
    for (const auto& [routine, calls] : routine_counts) counts += (counts.empty() ? "" : ",") + routine + ":" + std::to_string(calls);
    std::printf("frames %lu stack=%s registers=%s calls=%s\n", static_cast<unsigned long>(done),
                unbalanced ? "unbalanced" : "balanced", changed_registers ? "changed" : "kept", counts.c_str());
}

// The back buffer as a 24-bit bottom-up BMP (GetFrontBufferData is black under Wine).
bool SimulatorWindow::screenshot(const std::string& path) {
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
        std::printf("window %s hwnd=0x%08lx device=0x%08lx\n", created ? "ready" : "failed",
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(window_)),
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(device_)));
        return true;
    }
    if (device_ == nullptr) {
        if (command == "frames" || command == "frames-for" || command == "message" || command == "screenshot" ||
            command == "pump") {
            std::printf("error %s needs the window command first\n", command.c_str());
            return false;
        }
        return false;
    }
    std::uint32_t count = 0, message = 0, wparam = 0, lparam = 0;
    if (command == "frames" && words.size() == 2 && parse_number(words[1], count)) {
        run_frames(count, 0);
        return true;
    }
    if (command == "frames-for" && words.size() == 2 && parse_number(words[1], count)) {
        run_frames(0, count);
        return true;
    }
    if (command == "message" && words.size() == 4 && parse_number(words[1], message) &&
        parse_number(words[2], wparam) && parse_number(words[3], lparam)) {
        // Through the window's current procedure, as the system delivers it (subclass first).
        const LRESULT result = SendMessageA(window_, message, wparam, static_cast<LPARAM>(lparam));
        std::printf("message 0x%04lx result=0x%08lx\n", static_cast<unsigned long>(message),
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
