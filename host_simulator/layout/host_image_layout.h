// The fake host image: the bytes a host build holds at every patch site, the routine-pointer
// slots, the data word and globals, plus the caller stubs that reach each site the way the
// host does. Portable (it only emits bytes at 32-bit addresses) so it is checked natively; the
// simulator runs it into its reserved range at 0x400000.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class Build { right, other };

// Addresses of the simulator's host routines (C functions of the simulator, outside the image).
// Each is reached from inside the image through a trampoline, so site destinations lie in the
// image as in the real host.
struct RoutineEntries {
    std::uint32_t device_ready = 0;
    std::uint32_t input_poll = 0;
    std::uint32_t frame_render = 0;
    std::uint32_t device_reset = 0;
    std::uint32_t input_callback = 0;
    std::uint32_t ui_event = 0;
    std::uint32_t ip_text_address = 0;
    std::uint32_t local_address = 0;
    std::uint32_t forward = 0;
    std::uint32_t sku_text = 0;
    std::uint32_t lobby_routine = 0;
    std::uint32_t open_screen = 0;
};

// How the host reaches a site.
enum class SiteForm {
    call_rel32,       // E8 rel32, stub enters by a jump and the site returns to it by a jump
    call_pointer,     // FF 15 abs32 (6 bytes), same entry
    jump_rel32,       // E9 rel32 entered by a CALL from the stub: the routine finds the host's stack
    jump_pointer,     // FF 25 abs32, same entry
    slot_call,        // the stub calls through a routine-pointer slot (FF 15 slot)
    skip_code,        // plain code the host runs at 0x851661; 0x8516ca answers differently
};

enum class Convention {
    thiscall,  // ECX = object, arguments removed by the callee
    cdecl_,    // arguments removed by the caller (ECX still carries the object value)
};

struct SiteStub {
    const char* name;        // command-language name
    int step;                // installation step of the site
    std::uint32_t site;      // patch site (or the slot for slot_call)
    SiteForm form;
    Convention convention;
    int argument_count;      // 32-bit stack arguments
    bool returns_text;       // the result is a pointer to text
    std::uint32_t entry;     // the stub's entry: uint32_t cdecl entry(void)
};

// The simulator's frame for one stub run, at `frame_address` (host data, writable). The caller
// fills object and arguments, calls the entry, then reads what the stub saw after the call.
struct StubFrame {
    std::uint32_t object;
    std::uint32_t arguments[6];
    std::uint32_t saved_esp;   // ESP right before the arguments were pushed
    std::uint32_t esp_after;   // ESP after the call returned (and the caller cleaned, for cdecl)
    std::uint32_t result;      // EAX
    std::uint32_t ebx, esi, edi, ebp;
};
constexpr std::uint32_t frame_address = 0x960000;
constexpr std::uint32_t pointer_table = 0x961000;   // slots of the FF 15 / FF 25 sites
constexpr std::uint32_t host_objects = 0x950000;    // objects handed to routines as `this`
constexpr std::uint32_t ui_manager_object = 0x950800;
constexpr std::uint32_t ui_object_object = 0x950c00;  // 0x200 bytes
constexpr std::uint32_t register_marks[4] = {0xB0B0B0B0, 0x51515151, 0xD1D1D1D1, 0xB9B9B9B9};  // ebx esi edi ebp

// Code pages (write-protected after layout) and the data the simulator keeps writable.
constexpr std::uint32_t code_begin = 0x420000;
constexpr std::uint32_t code_end = 0x870000;
constexpr std::uint32_t trampolines = 0x420000;
constexpr std::uint32_t stubs = 0x430000;
constexpr std::uint32_t stub_spacing = 0x100;
constexpr std::uint32_t used_end = 0x983000;         // everything the layout touches lies below
constexpr std::uint32_t skip_path_before = 1;        // EAX of the code at 0x851661
constexpr std::uint32_t skip_path_after = 2;         // EAX of the code at 0x8516ca
constexpr std::uint32_t lobby_flag_initial = 1;
constexpr const char* initial_ip_text = "10.0.0.2";
constexpr std::int32_t initial_port = 3658;

// A writable view of the image range [begin, begin + size).
struct ImageBuffer {
    std::uint32_t begin;
    std::uint8_t* bytes;
    std::uint32_t size;
};

struct Layout {
    std::vector<SiteStub> stubs;
    // Host routine each site leads to before patching (the trampoline inside the image), by role.
    RoutineEntries trampolines;
};

// Writes the whole fake host into `image`. Throws std::runtime_error if the image does not
// cover [0x420000, used_end).
Layout lay_out_host_image(ImageBuffer image, const RoutineEntries& routines, Build build);

// The stub of a site by name, by step number ("5") or by site address ("0x6de185"); null if none.
const SiteStub* find_stub(const Layout& layout, const std::string& key);

}  // namespace sim
