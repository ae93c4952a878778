#include "host_image_layout.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/host_addresses.h"

namespace sim {
namespace {

// Emits x86 machine code and data at 32-bit addresses of the image.
class Emitter {
public:
    Emitter(const ImageBuffer& image, std::uint32_t address) : image_(image), cursor_(address) {}

    std::uint32_t here() const { return cursor_; }
    void move_to(std::uint32_t address) { cursor_ = address; }

    void byte(std::uint8_t value) { *at(cursor_++) = value; }
    void bytes(std::initializer_list<std::uint8_t> values) {
        for (std::uint8_t value : values) byte(value);
    }
    void word(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) byte(std::uint8_t(value >> (8 * i)));
    }
    // opcode + rel32 leading to `target` (E8 call, E9 jump).
    void relative(std::uint8_t opcode, std::uint32_t target) {
        byte(opcode);
        word(target - (cursor_ + 4));
    }
    // FF /r with an absolute memory operand: 15 call [abs], 25 jmp [abs], 35 push [abs].
    void indirect(std::uint8_t modrm, std::uint32_t slot) {
        bytes({0xFF, modrm});
        word(slot);
    }
    void store_word(std::uint32_t address, std::uint32_t value) {
        const std::uint32_t saved = cursor_;
        cursor_ = address;
        word(value);
        cursor_ = saved;
    }

private:
    std::uint8_t* at(std::uint32_t address) const {
        if (address < image_.begin || address - image_.begin >= image_.size) {
            throw std::runtime_error("host image layout outside the reserved range");
        }
        return image_.bytes + (address - image_.begin);
    }
    ImageBuffer image_;
    std::uint32_t cursor_;
};

constexpr std::uint8_t call_rel32 = 0xE8, jump_rel32 = 0xE9;
constexpr std::uint8_t modrm_call = 0x15, modrm_jump = 0x25, modrm_push = 0x35;
constexpr std::uint32_t other_build_marker = 0xEEEEEEEE;  // EAX of the other build's code

constexpr std::uint32_t frame_field(std::size_t offset) { return frame_address + std::uint32_t(offset); }

enum class Role { device_ready, input_poll, frame_render, device_reset, input_callback, ui_event,
                  ip_text_address, local_address, forward, sku_text, lobby_routine, skip };

struct SiteRow {
    const char* name;
    int step;
    std::uint32_t site;
    SiteForm form;
    Convention convention;
    int argument_count;
    bool returns_text;
    Role role;
};

// The host's sites as this simulator builds them. One reset call and the second forwarding call
// go through pointers (FF 15) and the input-poll jump through a pointer (FF 25), so the plug-in
// meets every encoding it must handle.
const SiteRow site_rows[] = {
    {"device_ready", 1, host::device_ready_site, SiteForm::call_rel32, Convention::thiscall, 0, false, Role::device_ready},
    {"input_poll", 2, host::input_poll_site, SiteForm::jump_pointer, Convention::cdecl_, 2, false, Role::input_poll},
    {"frame_render", 3, host::frame_render_site, SiteForm::call_rel32, Convention::thiscall, 2, false, Role::frame_render},
    {"device_reset_1", 4, host::device_reset_sites[0], SiteForm::call_rel32, Convention::thiscall, 0, false, Role::device_reset},
    {"device_reset_2", 5, host::device_reset_sites[1], SiteForm::call_pointer, Convention::thiscall, 0, false, Role::device_reset},
    {"device_reset_3", 6, host::device_reset_sites[2], SiteForm::call_rel32, Convention::thiscall, 0, false, Role::device_reset},
    {"device_reset_4", 7, host::device_reset_sites[3], SiteForm::call_rel32, Convention::thiscall, 0, false, Role::device_reset},
    {"device_reset_5", 8, host::device_reset_sites[4], SiteForm::call_rel32, Convention::thiscall, 0, false, Role::device_reset},
    {"input_callback", 9, host::input_callback_slot, SiteForm::slot_call, Convention::thiscall, 0, false, Role::input_callback},
    {"ui_event", 10, host::ui_event_slot, SiteForm::slot_call, Convention::thiscall, 4, false, Role::ui_event},
    {"ip_text_address_1", 11, host::ip_text_address_sites[0], SiteForm::call_rel32, Convention::cdecl_, 0, true, Role::ip_text_address},
    {"ip_text_address_2", 12, host::ip_text_address_sites[1], SiteForm::call_rel32, Convention::cdecl_, 0, true, Role::ip_text_address},
    {"local_address", 13, host::local_address_site, SiteForm::call_rel32, Convention::cdecl_, 2, false, Role::local_address},
    {"forward_17_1", 14, host::forward_17_sites[0], SiteForm::call_rel32, Convention::thiscall, 4, false, Role::forward},
    {"forward_17_2", 15, host::forward_17_sites[1], SiteForm::call_pointer, Convention::thiscall, 4, false, Role::forward},
    {"skip_jump", 17, host::skip_jump_site, SiteForm::skip_code, Convention::cdecl_, 0, false, Role::skip},
    {"sku_text", 18, host::sku_text_site, SiteForm::call_rel32, Convention::cdecl_, 0, true, Role::sku_text},
    {"start_responder_1", 19, host::start_responder_sites[0], SiteForm::call_rel32, Convention::thiscall, 3, false, Role::lobby_routine},
    {"start_responder_2", 20, host::start_responder_sites[1], SiteForm::call_rel32, Convention::thiscall, 3, false, Role::lobby_routine},
};

std::uint32_t trampoline_of(const RoutineEntries& t, Role role) {
    switch (role) {
    case Role::device_ready: return t.device_ready;
    case Role::input_poll: return t.input_poll;
    case Role::frame_render: return t.frame_render;
    case Role::device_reset: return t.device_reset;
    case Role::input_callback: return t.input_callback;
    case Role::ui_event: return t.ui_event;
    case Role::ip_text_address: return t.ip_text_address;
    case Role::local_address: return t.local_address;
    case Role::forward: return t.forward;
    case Role::sku_text: return t.sku_text;
    case Role::lobby_routine: return t.lobby_routine;
    case Role::skip: return 0;
    }
    return 0;
}

// Trampolines inside the image's code, one per host routine: a JMP rel32 into the simulator.
// The two host functions the plug-in calls by address sit at their real addresses.
RoutineEntries write_trampolines(const ImageBuffer& image, const RoutineEntries& routines) {
    RoutineEntries inside;
    std::uint32_t next = trampolines;
    auto place = [&](std::uint32_t RoutineEntries::*field, std::uint32_t fixed) {
        const std::uint32_t address = fixed != 0 ? fixed : next;
        if (fixed == 0) next += 0x10;
        Emitter code(image, address);
        code.relative(jump_rel32, routines.*field);
        inside.*field = address;
    };
    place(&RoutineEntries::device_ready, 0);
    place(&RoutineEntries::input_poll, 0);
    place(&RoutineEntries::frame_render, 0);
    place(&RoutineEntries::device_reset, 0);
    place(&RoutineEntries::input_callback, 0);
    place(&RoutineEntries::ui_event, 0);
    place(&RoutineEntries::ip_text_address, 0);
    place(&RoutineEntries::local_address, 0);
    place(&RoutineEntries::forward, 0);
    place(&RoutineEntries::sku_text, 0);
    place(&RoutineEntries::lobby_routine, host::lobby_routine);
    place(&RoutineEntries::open_screen, host::open_screen);
    return inside;
}

// The stub: save the C caller's registers, mark EBX/ESI/EDI/EBP, push the frame's arguments,
// load ECX, enter the site as the host does, then record what came back and restore.
void write_stub(const ImageBuffer& image, const SiteRow& row, std::uint32_t entry, std::uint32_t pointer_slot,
                std::uint32_t destination, Build build) {
    Emitter code(image, entry);
    code.bytes({0x55, 0x53, 0x56, 0x57});                            // push ebp, ebx, esi, edi
    code.bytes({0x89, 0x25}); code.word(frame_field(offsetof(StubFrame, saved_esp)));
    code.byte(0xBB); code.word(register_marks[0]);
    code.byte(0xBE); code.word(register_marks[1]);
    code.byte(0xBF); code.word(register_marks[2]);
    code.byte(0xBD); code.word(register_marks[3]);
    for (int k = row.argument_count - 1; k >= 0; --k) {
        code.indirect(modrm_push, frame_field(offsetof(StubFrame, arguments) + 4 * k));
    }
    code.bytes({0x8B, 0x0D}); code.word(frame_field(offsetof(StubFrame, object)));  // mov ecx, [object]

    const bool entered_by_call = row.form == SiteForm::jump_rel32 || row.form == SiteForm::jump_pointer;
    if (row.form == SiteForm::slot_call) {
        code.indirect(modrm_call, row.site);
    } else {
        code.relative(entered_by_call ? call_rel32 : jump_rel32, row.site);
    }
    const std::uint32_t continuation = code.here();

    if (row.convention == Convention::cdecl_ && row.argument_count > 0) {
        code.bytes({0x83, 0xC4, std::uint8_t(4 * row.argument_count)});  // add esp, n
    }
    code.byte(0xA3); code.word(frame_field(offsetof(StubFrame, result)));          // mov [result], eax
    code.bytes({0x89, 0x25}); code.word(frame_field(offsetof(StubFrame, esp_after)));
    code.bytes({0x89, 0x1D}); code.word(frame_field(offsetof(StubFrame, ebx)));
    code.bytes({0x89, 0x35}); code.word(frame_field(offsetof(StubFrame, esi)));
    code.bytes({0x89, 0x3D}); code.word(frame_field(offsetof(StubFrame, edi)));
    code.bytes({0x89, 0x2D}); code.word(frame_field(offsetof(StubFrame, ebp)));
    code.bytes({0x8B, 0x25}); code.word(frame_field(offsetof(StubFrame, saved_esp)));
    code.bytes({0x5F, 0x5E, 0x5B, 0x5D, 0xC3});                      // pop edi, esi, ebx, ebp; ret

    // The site itself.
    Emitter site(image, row.site);
    switch (row.form) {
    case SiteForm::call_rel32:
    case SiteForm::call_pointer:
        if (build == Build::other) {
            site.byte(0xB8); site.word(other_build_marker);             // mov eax, imm32
            if (row.form == SiteForm::call_pointer) site.byte(0x90);
        } else if (row.form == SiteForm::call_rel32) {
            site.relative(call_rel32, destination);
        } else {
            site.indirect(modrm_call, pointer_slot);
            site.store_word(pointer_slot, destination);
        }
        site.relative(jump_rel32, continuation);
        break;
    case SiteForm::jump_rel32:
    case SiteForm::jump_pointer:
        if (build == Build::other) {
            site.byte(0xB8); site.word(other_build_marker);
            site.byte(0xC3);                                            // ret to the stub
        } else if (row.form == SiteForm::jump_rel32) {
            site.relative(jump_rel32, destination);
        } else {
            site.indirect(modrm_jump, pointer_slot);
            site.store_word(pointer_slot, destination);
        }
        break;
    case SiteForm::slot_call:
        site.store_word(row.site, destination);                         // the routine-pointer slot
        break;
    case SiteForm::skip_code:
        site.byte(0xB8); site.word(skip_path_before);                   // mov eax, 1
        site.relative(jump_rel32, continuation);
        site.move_to(host::skip_jump_destination);
        site.byte(0xB8); site.word(skip_path_after);                    // mov eax, 2
        site.relative(jump_rel32, continuation);
        break;
    }
}

}  // namespace

Layout lay_out_host_image(ImageBuffer image, const RoutineEntries& routines, Build build) {
    if (image.begin > code_begin || image.begin + image.size < used_end) {
        throw std::runtime_error("the reserved range does not cover the host image");
    }
    Layout layout;
    layout.trampolines = write_trampolines(image, routines);

    std::uint32_t entry = stubs;
    std::uint32_t next_pointer_slot = pointer_table;
    for (const SiteRow& row : site_rows) {
        const bool indirect = row.form == SiteForm::call_pointer || row.form == SiteForm::jump_pointer;
        const std::uint32_t slot = indirect ? next_pointer_slot : 0;
        if (indirect) next_pointer_slot += 4;
        write_stub(image, row, entry, slot, trampoline_of(layout.trampolines, row.role), build);
        layout.stubs.push_back({row.name, row.step, row.site, row.form, row.convention, row.argument_count,
                                row.returns_text, entry});
        entry += stub_spacing;
    }

    Emitter data(image, host::lobby_flag_word);
    data.store_word(host::lobby_flag_word, lobby_flag_initial);
    data.store_word(host::port, std::uint32_t(initial_port));
    data.store_word(host::ui_manager, ui_manager_object);
    data.store_word(host::ui_object, ui_object_object);
    data.move_to(host::ip_text);
    for (const char* c = initial_ip_text; *c != '\0'; ++c) data.byte(std::uint8_t(*c));
    data.byte(0);
    return layout;
}

const SiteStub* find_stub(const Layout& layout, const std::string& key) {
    for (const SiteStub& stub : layout.stubs) {
        if (key == stub.name || key == std::to_string(stub.step)) return &stub;
        if (key.size() > 2 && key.compare(0, 2, "0x") == 0 &&
            std::strtoul(key.c_str(), nullptr, 16) == stub.site) {
            return &stub;
        }
    }
    return nullptr;
}

}  // namespace sim
