/*
 * Gives the overlay one set of accessors over two backends. The Windows build reads and calls into
 * the host image at fixed addresses, while other builds use a single in-memory object that also
 * records screen openings.
 */
#include "overlay/host_access.h"

#ifdef _WIN32
#include "core/hooks.h"
#include "core/host_addresses.h"
#endif

namespace overlay::host {

#ifdef _WIN32

namespace {
void* read_pointer(std::uint32_t address) {
    // Volatile makes each call read the host's variable afresh, since the host may change it
    // between frames.
    return *reinterpret_cast<void* volatile*>(static_cast<std::uintptr_t>(address));
}

template <typename T>
T* at(std::uint32_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

using OpenScreenRoutine = std::uint32_t(HOST_THISCALL*)(void* manager, const char* package, std::uint32_t a,
                                                        std::uint32_t b, std::uint32_t c);
}  // namespace

// Text and port yield the address of the host's own storage, so writes through them reach the host
// directly. The four below yield the pointer stored at the address, which can be null.
char* ip_text() { return at<char>(::host::ip_text); }
std::int32_t* port() { return at<std::int32_t>(::host::port); }
void* ui_manager() { return read_pointer(::host::ui_manager); }
void* ui_object() { return read_pointer(::host::ui_object); }
void* window_handle() { return read_pointer(::host::window_handle); }
void* d3d_device() { return read_pointer(::host::d3d_device); }

void open_screen(void* manager, const char* package, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    auto routine = reinterpret_cast<OpenScreenRoutine>(static_cast<std::uintptr_t>(::host::open_screen));
    routine(manager, package, a, b, c);
}

#else

FakeHost& fake_host() {
    // One object for the whole process, so values and recorded calls carry over until someone
    // resets them.
    static FakeHost host;
    return host;
}

char* ip_text() { return fake_host().ip_text; }
std::int32_t* port() { return &fake_host().port; }
void* ui_manager() { return fake_host().ui_manager; }
void* ui_object() { return fake_host().ui_object; }
void* window_handle() { return fake_host().window_handle; }
void* d3d_device() { return fake_host().d3d_device; }

void open_screen(void* manager, const char* package, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // The package name is copied into a string, so it must not be null but need not outlive the
    // call.
    fake_host().open_screen_calls.push_back({manager, package, a, b, c});
}

#endif

}  // namespace overlay::host
