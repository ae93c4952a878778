// The whole installation against a fake host image laid out at the real addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/code_patch.h"
#include "core/patch_table.h"
#include "fake_memory.h"

namespace {

// Host routines of the fake image, one per role (inside the image's code).
constexpr std::uint32_t routine_device_ready = 0x401000;
constexpr std::uint32_t routine_input_poll = 0x401100;
constexpr std::uint32_t routine_frame_render = 0x401200;
constexpr std::uint32_t routine_device_reset = 0x401300;
constexpr std::uint32_t routine_input_callback = 0x401400;
constexpr std::uint32_t routine_ui_event = 0x401500;
constexpr std::uint32_t routine_ip_text = 0x401600;
constexpr std::uint32_t routine_local_address = 0x401700;
constexpr std::uint32_t routine_forward = 0x401800;
constexpr std::uint32_t routine_sku = 0x401900;
// The first word serves the second reset call, the next (+4) the second forwarding call, and one
// case below uses +8 for an input-poll call.
constexpr std::uint32_t pointer_table = 0x8b0000;  // slots of the indirect calls

// Unlike host routines, which several sites may share, each hook gets a destination of its own,
// 0x40 apart from 0x10001000 to 0x100013C0. A site patched with its neighbour's hook is therefore
// noticed.
HookDestinations plugin_hooks() {
    HookDestinations hooks;
    std::uint32_t next = 0x10001000;
    for (std::uint32_t HookDestinations::*field :
         {&HookDestinations::device_ready, &HookDestinations::input_poll, &HookDestinations::frame_render,
          &HookDestinations::device_reset, &HookDestinations::device_reset_2, &HookDestinations::device_reset_3,
          &HookDestinations::device_reset_4, &HookDestinations::device_reset_5, &HookDestinations::input_callback,
          &HookDestinations::ui_event, &HookDestinations::ip_text_address, &HookDestinations::local_address,
          &HookDestinations::forward_17, &HookDestinations::forward_17_2, &HookDestinations::sku_text,
          &HookDestinations::start_responder}) {
        hooks.*field = next;
        next += 0x40;
    }
    return hooks;
}

// Writes a five-byte branch: the opcode, then the distance from the end of the instruction. From
// 0x401000 to 0x401100 that is 0x100 - 5 = 0xFB. For a destination further down, the unsigned
// subtraction wraps to the right negative distance.
void poke_rel32(FakeMemory& memory, std::uint32_t site, std::uint8_t opcode, std::uint32_t destination) {
    memory.poke(site, {opcode});
    memory.poke_word(site + 1, destination - (site + 5));
}

// Writes a six-byte branch through a pointer, with modrm 0x15 making it a call, and fills the
// pointer too. The instruction holds the slot's address, the slot holds the destination, and a
// test can alter either one alone.
void poke_indirect(FakeMemory& memory, std::uint32_t site, std::uint8_t modrm, std::uint32_t slot,
                   std::uint32_t destination) {
    memory.poke(site, {0xFF, modrm});
    memory.poke_word(site + 2, slot);
    memory.poke_word(slot, destination);
}

// The right build: code read-only and executable, data writable, every site as the host has it
// (one reset call and the second forwarding call through pointers, as an optimising compiler
// may emit them).
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        memory.map(host::image_begin, host::image_end - host::image_begin, protection::execute_read);
        memory.add_module(host::image_begin, host::image_end - host::image_begin);
        // These pages are remapped after the image, so that those inside it change from
        // execute_read to read_write. Each address is rounded down to its page: 0x8B0004 would
        // give 0x8B0000.
        for (std::uint32_t data : {host::ui_event_slot, host::input_callback_slot, pointer_table,
                                   host::lobby_flag_word, host::ip_text, host::ui_manager, host::d3d_device}) {
            memory.map(data & ~0xFFFu, 0x1000, protection::read_write);
        }
        poke_rel32(memory, host::device_ready_site, 0xE8, routine_device_ready);
        poke_rel32(memory, host::input_poll_site, 0xE9, routine_input_poll);
        poke_rel32(memory, host::frame_render_site, 0xE8, routine_frame_render);
        poke_rel32(memory, host::device_reset_sites[0], 0xE8, routine_device_reset);
        poke_indirect(memory, host::device_reset_sites[1], 0x15, pointer_table, routine_device_reset);
        // Starts at 2 because the first two sites are written above, the second as an indirect
        // call.
        for (int i = 2; i < 5; ++i) poke_rel32(memory, host::device_reset_sites[i], 0xE8, routine_device_reset);
        memory.poke_word(host::input_callback_slot, routine_input_callback);
        memory.poke_word(host::ui_event_slot, routine_ui_event);
        for (std::uint32_t site : host::ip_text_address_sites) poke_rel32(memory, site, 0xE8, routine_ip_text);
        poke_rel32(memory, host::local_address_site, 0xE8, routine_local_address);
        poke_rel32(memory, host::forward_17_sites[0], 0xE8, routine_forward);
        poke_indirect(memory, host::forward_17_sites[1], 0x15, pointer_table + 4, routine_forward);
        memory.poke_word(host::lobby_flag_word, 1);
        memory.poke(host::skip_jump_site, {0xB8, 0x01, 0x00, 0x00, 0x00});  // plain code, no branch
        poke_rel32(memory, host::sku_text_site, 0xE8, routine_sku);
        // The destination is the host's fixed routine address, not one of the made-up routines at
        // the top.
        for (std::uint32_t site : host::start_responder_sites) poke_rel32(memory, site, 0xE8, host::lobby_routine);
        memory.clear_log();
    }
    FakeMemory memory;
    PluginState state;
    HookDestinations hooks = plugin_hooks();
};

TEST_F(InstallTest, RightBuildGetsEveryPatchAndKeepsTheHostDestinations) {
    const auto before = memory.snapshot();
    ASSERT_EQ(install_patches(memory, hooks, state), InstallResult::installed);

    for (const PatchStep& step : patch_table) {
        // A step either names a hook, whose destination is then expected, or has a null member
        // pointer and carries its value in the table.
        const std::uint32_t expected = step.hook ? hooks.*(step.hook) : step.fixed_value;
        switch (step.kind) {
        case PatchKind::call:
        case PatchKind::jump:
            // The opcode is checked apart from the destination, so an indirect call that still led
            // to the right place would fail: FF 15 must have become a direct E8.
            EXPECT_EQ(memory.peek(step.site, 1)[0], step.kind == PatchKind::call ? 0xE8 : 0xE9) << step.step;
            EXPECT_EQ(read_branch_target(memory, step.site), expected) << step.step;
            break;
        case PatchKind::routine_slot:
        case PatchKind::data_word:
            // Slots and data words hold the value itself, so they are compared as plain words,
            // with no branch to decode.
            EXPECT_EQ(memory.read_word(step.site), expected) << step.step;
            break;
        }
    }
    // The distance 0x64 counts from the end of the five-byte jump, so it lands at the site + 0x69.
    // The bytes replaced are the plain instruction that SetUp put there.
    EXPECT_EQ(memory.peek(host::skip_jump_site, 5), (std::vector<std::uint8_t>{0xE9, 0x64, 0x00, 0x00, 0x00}));
    // A five-byte call replaces a six-byte one here. The byte left over belonged to the old slot
    // address and would be decoded as the start of an instruction after the call returns, so it
    // must become a no-op (0x90).
    EXPECT_EQ(memory.peek(host::device_reset_sites[1] + 5, 1)[0], 0x90);
    EXPECT_EQ(memory.peek(host::forward_17_sites[1] + 5, 1)[0], 0x90);

    EXPECT_EQ(state.orig_device_ready, routine_device_ready);
    EXPECT_EQ(state.orig_input_poll, routine_input_poll);
    EXPECT_EQ(state.orig_frame_render, routine_frame_render);
    // The second site called through a pointer. Its kept value must be the routine found in the
    // slot, 0x401300, and not the address of the slot.
    for (std::uint32_t PluginState::*reset : {&PluginState::orig_device_reset, &PluginState::orig_device_reset_2,
                                              &PluginState::orig_device_reset_3, &PluginState::orig_device_reset_4,
                                              &PluginState::orig_device_reset_5}) {
        EXPECT_EQ(state.*reset, routine_device_reset);
    }
    EXPECT_EQ(state.orig_input_callback, routine_input_callback);
    EXPECT_EQ(state.orig_ui_event, routine_ui_event);
    EXPECT_EQ(state.orig_local_address, routine_local_address);
    EXPECT_EQ(state.orig_forward_17, routine_forward);
    EXPECT_EQ(state.orig_forward_17_2, routine_forward);
    EXPECT_STREQ(state.wan_ip_text.read(), "Querying IP...");

    // Protections are all back as they were, nothing was touched outside the patched bytes, and
    // no access went through a protection that forbids it.
    const auto after = memory.snapshot();
    // Only the protection is compared, since the bytes of patched pages have changed.
    for (const auto& [page, content] : before) EXPECT_EQ(after.at(page).first, content.first) << page;
    EXPECT_TRUE(memory.violations().empty());
    // These are the bytes of 0x00401300, still the host's reset routine: the call site was
    // rewritten and the pointer it used was left alone, as other host code could read it as well.
    EXPECT_EQ(memory.peek(pointer_table, 4), (std::vector<std::uint8_t>{0x00, 0x13, 0x40, 0x00}));

    // The slots are read as host data, without a guard; only their write and the data word's are
    // guarded, each by one change and its restore.
    for (std::uint32_t data : {host::input_callback_slot, host::ui_event_slot, host::lobby_flag_word}) {
        std::vector<ProtectionChange> at_data;
        for (const ProtectionChange& change : memory.changes()) {
            // Only changes starting exactly at the word are collected, so a guard over a wider
            // range would leave the list short and fail the comparison.
            if (change.address == data) at_data.push_back(change);
        }
        // The order matters: first the page becomes writable and executable with read_write
        // reported as previous, then that value is put back. A missing restore or a second guard
        // makes the lists differ.
        EXPECT_EQ(at_data, (std::vector<ProtectionChange>{{data, 4, protection::execute_read_write, protection::read_write},
                                                         {data, 4, protection::read_write, protection::execute_read_write}}))
            << data;
    }
}

// A different build must be left byte for byte as it is, and no hook gets a destination.
TEST_F(InstallTest, MismatchedBuildStaysDormantAndUntouched) {
    struct Case {
        const char* name;
        void (*alter)(FakeMemory&);
        int step;
    };
    // Each case spoils one place of a good image and names the step that must be reported. Some
    // break the instruction, some the address it leads to, and some keep a valid destination but
    // use the wrong kind of branch.
    const Case cases[] = {
        {"device-ready site holds no branch", [](FakeMemory& m) { m.poke(host::device_ready_site, {0x90, 0x90, 0x90, 0x90, 0x90}); }, 1},
        {"input-poll jump leads outside the image",
         [](FakeMemory& m) { poke_rel32(m, host::input_poll_site, 0xE9, 0x10000000); }, 2},
        {"shared reset site leads outside the image",
         [](FakeMemory& m) { poke_rel32(m, host::device_reset_sites[4], 0xE8, 0x00300000); }, 8},
        {"input-callback slot is empty", [](FakeMemory& m) { m.poke_word(host::input_callback_slot, 0); }, 9},
        {"ui-event slot points outside", [](FakeMemory& m) { m.poke_word(host::ui_event_slot, 0x77001000); }, 10},
        {"indirect forwarding call through a pointer outside the image",
         [](FakeMemory& m) { m.poke_word(host::forward_17_sites[1] + 2, 0x00100000); }, 15},
        {"frame-render call leads into host data",
         [](FakeMemory& m) { poke_rel32(m, host::frame_render_site, 0xE8, host::ip_text); }, 3},
        {"reset call leads into executable memory of no module",
         [](FakeMemory& m) {
             // The page is executable but no module is registered for it, so code_at() answers
             // none. Being executable isn't enough for a destination to be accepted.
             m.map(0x02000000, 0x1000, protection::execute_read_write);
             poke_rel32(m, host::device_reset_sites[0], 0xE8, 0x02000010);
         }, 4},
        {"input-callback slot points into another module's data",
         [](FakeMemory& m) {
             m.map(0x10000000, 0x1000, protection::execute_read);
             // The module covers both pages, but only the first is executable. The slot's value,
             // 0x10001010, falls in the second, so lying inside a module isn't enough either.
             m.map(0x10001000, 0x1000, protection::read_write);
             m.add_module(0x10000000, 0x2000);
             m.poke_word(host::input_callback_slot, 0x10001010);
         }, 9},
        {"another module's code, but execute-only (not readable)",
         [](FakeMemory& m) {
             // 0x10 is none of the three protections code_at() accepts, so the address counts as
             // no code although a module covers it.
             m.map(0x10000000, 0x1000, 0x10);
             m.add_module(0x10000000, 0x1000);
             poke_rel32(m, host::local_address_site, 0xE8, 0x10000010);
         }, 13},
        {"frame-render site jumps where the host calls",
         [](FakeMemory& m) { poke_rel32(m, host::frame_render_site, 0xE9, routine_frame_render); }, 3},
        {"input-poll site calls where the host jumps",
         [](FakeMemory& m) { poke_indirect(m, host::input_poll_site, 0x15, pointer_table + 8, routine_input_poll); }, 2},
    };
    for (const Case& c : cases) {
        // Each case works on its own copy of the pages, modules and logs, so alterations don't add
        // up and the fixture's image stays good.
        FakeMemory image = memory;
        c.alter(image);
        // Taken before both the check and the installation, so the comparison below covers changes
        // made by either.
        const auto before = image.snapshot();
        PluginState fresh;
        EXPECT_EQ(find_mismatched_step(image), c.step) << c.name;
        EXPECT_EQ(install_patches(image, hooks, fresh), InstallResult::dormant) << c.name;
        EXPECT_EQ(image.snapshot(), before) << c.name;
        // The values are joined by OR, so the result is zero only if each of these fields is zero.
        EXPECT_EQ(fresh.orig_device_ready | fresh.orig_input_poll | fresh.orig_frame_render | fresh.orig_device_reset |
                      fresh.orig_device_reset_2 | fresh.orig_ui_event | fresh.orig_input_callback |
                      fresh.orig_local_address | fresh.orig_forward_17 | fresh.orig_forward_17_2,
                  0u) << c.name;
        // The check has to ask before it follows an address. In the case with the slot address
        // 0x00100000, for example, reading the pointer from that unmapped page would be recorded
        // here.
        EXPECT_TRUE(image.violations().empty()) << c.name;
    }
}

// Every place that differs is named, in table order; the check at load stops at the first, and
// both agree on which one that is. Places the plug-in only writes (no kept destination) are
// never counted, whatever they hold.
TEST_F(InstallTest, CheckNamesEveryDifferingPlaceInTableOrder) {
    struct Case {
        const char* name;
        void (*alter)(FakeMemory&);
        // Expected step numbers in ascending order; an empty list stands for an image in which
        // nothing differs.
        std::vector<int> steps;
    };
    const Case cases[] = {
        {"the right build", [](FakeMemory&) {}, {}},
        {"only places the plug-in writes without keeping are changed",
         [](FakeMemory& m) {
             m.poke(host::sku_text_site, {0x90, 0x90, 0x90, 0x90, 0x90});
             m.poke(host::start_responder_sites[1], {0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
             m.poke_word(host::lobby_flag_word, 0);
         }, {}},
        {"the last reset call and the ui-event slot",
         [](FakeMemory& m) {
             // Step 10 is spoiled before step 8 on purpose of order: the expected list is 8, 10,
             // so the result must follow the table and not the sequence of alterations.
             m.poke_word(host::ui_event_slot, 0);
             m.poke(host::device_reset_sites[4], {0x90, 0x90, 0x90, 0x90, 0x90});
         }, {8, 10}},
        {"device ready, an indirect reset call, local address, second forwarding call",
         [](FakeMemory& m) {
             m.poke(host::device_ready_site, {0xB8, 0xEE, 0xEE, 0xEE, 0xEE});
             // The call instruction of step 5 stays intact and only its pointer becomes zero, so
             // the difference shows only if the check follows the pointer.
             m.poke_word(pointer_table, 0);
             // The destination is still the right routine. Only the opcode differs, a jump where
             // the host has a call, and that alone must count as a mismatch.
             poke_rel32(m, host::local_address_site, 0xE9, routine_local_address);
             m.poke_word(host::forward_17_sites[1] + 2, 0x00100000);
         }, {1, 5, 13, 15}},
        {"every branch and slot that is kept",
         [](FakeMemory& m) {
             for (const PatchStep& step : patch_table) {
                 // Steps without a kept destination are left alone, which is why 11 and 12 are
                 // absent from the expected list.
                 if (step.kept == nullptr) continue;
                 // A slot is spoiled with a null address, a branch with six no-ops, enough to
                 // cover the longer indirect form. At a five-byte site the sixth also overwrites
                 // the byte that follows, which doesn't affect the result.
                 if (step.kind == PatchKind::routine_slot) m.poke_word(step.site, 0);
                 else m.poke(step.site, {0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
             }
         }, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15}},
    };
    for (const Case& c : cases) {
        FakeMemory image = memory;
        c.alter(image);
        const auto before = image.snapshot();
        // The two extents must agree on the first differing place. For the case with steps 8 and
        // 10, every_place reports both, while until_first_mismatch reports one, which is 8.
        const PatchPlacesCheck every = check_patch_sites(image, PatchCheckExtent::every_place);
        // The vector is built from the first mismatch_count entries; what the array holds beyond
        // them is not looked at.
        EXPECT_EQ(std::vector<int>(every.mismatched_steps, every.mismatched_steps + every.mismatch_count), c.steps)
            << c.name;
        EXPECT_EQ(every.all_expected(), c.steps.empty()) << c.name;
        const PatchPlacesCheck first = check_patch_sites(image, PatchCheckExtent::until_first_mismatch);
        EXPECT_EQ(first.mismatch_count, c.steps.empty() ? 0 : 1) << c.name;
        // Steps are numbered from 1, which leaves 0 free to mean that no place differs.
        const int first_step = c.steps.empty() ? 0 : c.steps.front();
        EXPECT_EQ(first.first_mismatched_step(), first_step) << c.name;
        EXPECT_EQ(every.first_mismatched_step(), first_step) << c.name;
        EXPECT_EQ(find_mismatched_step(image), first_step) << c.name;
        EXPECT_EQ(image.snapshot(), before) << c.name;
        EXPECT_TRUE(image.violations().empty()) << c.name;
    }
    // Looking up a number must give the step that carries it. The numbers just outside the range,
    // 0 and patch_place_count + 1, must give null and not a neighbouring entry.
    for (int step = 1; step <= patch_place_count; ++step) {
        ASSERT_NE(patch_step(step), nullptr) << step;
        EXPECT_EQ(patch_step(step)->step, step);
    }
    EXPECT_EQ(patch_step(0), nullptr);
    EXPECT_EQ(patch_step(patch_place_count + 1), nullptr);
}

// The host routine each kept step of the fake image leads to.
std::uint32_t host_routine_of(int step) {
    // Sites that share a routine share an answer: steps 4 to 8 all give 0x401300. A step with no
    // kept destination falls through to 0, and the caller skips those.
    switch (step) {
    case 1: return routine_device_ready;
    case 2: return routine_input_poll;
    case 3: return routine_frame_render;
    case 4: case 5: case 6: case 7: case 8: return routine_device_reset;
    case 9: return routine_input_callback;
    case 10: return routine_ui_event;
    case 13: return routine_local_address;
    case 14: case 15: return routine_forward;
    }
    return 0;
}

// Another mod, loaded first, has redirected some of the same calls and slots to its own hooks
// (keeping what was there to call it on). The plug-in installs on top, and each site's hook
// continues in what that site led to: the other mod's hook where it has one, the host routine
// elsewhere, even where the other mod hooked only one of the sites that share a host routine.
TEST_F(InstallTest, InstallsOnTopOfAnotherModsHooksAndKeepsEachSitesDestination) {
    constexpr std::uint32_t mod_code = 0x6c000000;
    // Each step gets its own address in the other mod's code, step 4 for instance 0x6C000400.
    // Sites sharing a host routine can thus be told apart once they are redirected.
    auto mod_hook = [](int step) { return mod_code + 0x100 * std::uint32_t(step); };
    struct Redirect {
        int step;
        bool through_pointer;  // the mod changed the pointer an indirect branch reads, not the site
    };
    struct Case {
        const char* name;
        std::vector<Redirect> redirects;
    };
    // Taken from the table, so a newly kept step is covered without a change here. With
    // through_pointer false, the indirect calls are overwritten by direct ones in this case.
    std::vector<Redirect> every_kept_step;
    for (const PatchStep& step : patch_table) {
        if (step.kept != nullptr) every_kept_step.push_back({step.step, false});
    }
    const Case cases[] = {
        {"frame render, first reset call, input-callback slot", {{3, false}, {4, false}, {9, false}}},
        {"only a further reset call, through its pointer", {{5, true}}},
        {"only the last reset call", {{8, false}}},
        {"device ready, input poll as a direct jump, ui-event slot, second forwarding call",
         {{1, false}, {2, false}, {10, false}, {15, false}}},
        {"second forwarding call through its pointer, local address", {{15, true}, {13, false}}},
        {"every kept site and slot", every_kept_step},
    };
    for (const Case& c : cases) {
        FakeMemory image = memory;
        image.map(mod_code, 0x10000, protection::execute_read);
        // Without this registration code_at() would find no module at the mod's hooks, and the
        // image would be refused as a different build. It isn't marked as a plug-in copy, which is
        // what separates this test from the next.
        image.add_module(mod_code, 0x10000);
        for (const Redirect& redirect : c.redirects) {
            // Steps count from 1 but the table is indexed from 0, so step 5 is patch_table[4].
            const PatchStep& step = patch_table[redirect.step - 1];
            if (step.kind == PatchKind::routine_slot) {
                image.poke_word(step.site, mod_hook(redirect.step));
            } else if (redirect.through_pointer) {
                // The slot's address is taken from the instruction itself, after its two opcode
                // bytes. For step 5 the bytes 00 00 8B 00 give 0x8B0000, and the mod's hook is
                // written there while the site stays as it was.
                const std::vector<std::uint8_t> slot = image.peek(step.site + 2, 4);
                image.poke_word(slot[0] | slot[1] << 8 | slot[2] << 16 | std::uint32_t(slot[3]) << 24,
                                mod_hook(redirect.step));
            } else {
                // Five bytes are written even where the host had a six-byte call. The old sixth
                // byte then stays behind, and the site must still be accepted as a direct branch.
                poke_rel32(image, step.site, step.kind == PatchKind::call ? 0xE8 : 0xE9, mod_hook(redirect.step));
            }
        }
        image.clear_log();
        PluginState fresh;
        ASSERT_EQ(install_patches(image, hooks, fresh), InstallResult::installed) << c.name;
        for (const PatchStep& step : patch_table) {
            if (step.kept == nullptr) continue;
            bool redirected = false;
            for (const Redirect& redirect : c.redirects) redirected |= redirect.step == step.step;
            // A redirect affects its own step alone. If only step 8 is redirected, its field holds
            // 0x6C000800 while steps 4 to 7 still hold the host's 0x401300.
            EXPECT_EQ(fresh.*(step.kept), redirected ? mod_hook(step.step) : host_routine_of(step.step))
                << c.name << ", step " << step.step;
            // A slot holds the destination directly, while a branch has to be decoded. Either way
            // the place must now lead to the plug-in's hook, whoever held it before.
            const std::uint32_t now = step.kind == PatchKind::routine_slot ? image.read_word(step.site)
                                                                           : read_branch_target(image, step.site);
            EXPECT_EQ(now, hooks.*(step.hook)) << c.name << ", step " << step.step;
        }
        EXPECT_TRUE(image.violations().empty()) << c.name;
    }
}

// Loaded twice (a second copy of the plug-in), the image already leads into the first copy's
// hooks: the second installation must not chain onto them.
TEST_F(InstallTest, SecondInstallationLeavesTheFirstInPlace) {
    memory.map(0x10000000, 0x10000, protection::execute_read);
    // The hooks at 0x10001000 to 0x100013C0 lie in this range, marked as a plug-in copy. After the
    // first installation code_at() answers plugin_code for them, and that distinguishes this case
    // from another mod's hooks.
    memory.add_module(0x10000000, 0x10000, true);
    ASSERT_EQ(install_patches(memory, hooks, state), InstallResult::installed);
    const auto patched = memory.snapshot();
    PluginState second;
    HookDestinations other = hooks;
    // One destination differs from the first installation's, so if the second one wrote its hooks
    // after all, the snapshot comparison would show it.
    other.device_ready = 0x20001000;
    EXPECT_EQ(install_patches(memory, other, second), InstallResult::dormant);
    EXPECT_EQ(memory.snapshot(), patched);
    // Nothing may be kept either: a value here would be the first copy's hook, taken for the
    // host's routine.
    EXPECT_EQ(second.orig_device_ready, 0u);
}

}  // namespace
