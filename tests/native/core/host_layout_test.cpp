// The simulator's fake host must look to the plug-in's installer exactly like the host build it
// targets (and the "other build" exactly not), or every Wine test built on it proves nothing.
#include <gtest/gtest.h>

#include <vector>

#include "core/code_patch.h"
#include "core/patch_table.h"
#include "fake_memory.h"
#include "layout/host_image_layout.h"

namespace {

// The range ends at 0xA0D000. Both values must stay multiples of the page size, because load()
// copies whole pages and would otherwise read past the end of the buffer.
constexpr std::uint32_t image_begin = 0x40d000, image_size = 0x600000;

// Gives every routine an address of its own, 0x100 apart, so that a mix-up of two routines shows
// in a comparison: device_ready gets 0x6A001000, input_poll 0x6A001100, and the last, open_screen,
// 0x6A001B00.
sim::RoutineEntries simulator_routines() {
    sim::RoutineEntries routines;
    std::uint32_t next = 0x6a001000;  // where the simulator's DLL would be
    for (std::uint32_t sim::RoutineEntries::*field :
         {&sim::RoutineEntries::device_ready, &sim::RoutineEntries::input_poll, &sim::RoutineEntries::frame_render,
          &sim::RoutineEntries::device_reset, &sim::RoutineEntries::input_callback, &sim::RoutineEntries::ui_event,
          &sim::RoutineEntries::ip_text_address, &sim::RoutineEntries::local_address, &sim::RoutineEntries::forward,
          &sim::RoutineEntries::sku_text, &sim::RoutineEntries::lobby_routine, &sim::RoutineEntries::open_screen}) {
        routines.*field = next;
        next += 0x100;
    }
    return routines;
}

// Copies the laid-out image into a fake memory with the simulator's protections.
FakeMemory load(const std::vector<std::uint8_t>& bytes) {
    FakeMemory memory;
    memory.map(image_begin, image_size, protection::read_write);
    // This has to follow the mapping of the whole image, since the later call decides the
    // protection of the pages they share.
    memory.map(sim::code_begin, sim::code_end - sim::code_begin, protection::execute_read);
    memory.add_module(image_begin, image_size);  // the simulator's own executable
    for (std::uint32_t offset = 0; offset < image_size; offset += FakeMemory::page_size) {
        std::vector<std::uint8_t> page(bytes.begin() + offset, bytes.begin() + offset + FakeMemory::page_size);
        for (std::uint8_t byte : page) {
            // Freshly mapped pages are already zero, so only a page with some other byte is
            // copied. The first such byte is enough to copy the page whole and stop looking.
            if (byte != 0) {
                memory.poke(image_begin + offset, page);
                break;
            }
        }
    }
    return memory;
}

// Several hooks share a destination here, because these tests check which host destinations are
// kept and not which hook a site ends up with.
HookDestinations plugin_hooks() {
    HookDestinations hooks;
    hooks.device_ready = hooks.input_poll = hooks.frame_render = hooks.device_reset = 0x10001000;
    hooks.device_reset_2 = hooks.device_reset_3 = hooks.device_reset_4 = hooks.device_reset_5 = 0x10001000;
    hooks.forward_17_2 = 0x10003000;
    hooks.input_callback = hooks.ui_event = hooks.ip_text_address = hooks.local_address = 0x10002000;
    hooks.forward_17 = hooks.sku_text = hooks.start_responder = 0x10003000;
    return hooks;
}

TEST(HostLayoutTest, RightBuildInstallsAndKeepsTheSimulatorsRoutines) {
    std::vector<std::uint8_t> bytes(image_size);
    // The layout writes into the buffer, so it has to run before load() copies the buffer into the
    // fake memory.
    const sim::Layout layout = sim::lay_out_host_image({image_begin, bytes.data(), image_size},
                                                       simulator_routines(), sim::Build::right);
    FakeMemory memory = load(bytes);
    PluginState state;
    // Zero means that no step differs. The check is an assertion because the comparisons below
    // mean nothing unless the image is accepted and patched.
    ASSERT_EQ(find_mismatched_step(memory), 0);
    ASSERT_EQ(install_patches(memory, plugin_hooks(), state), InstallResult::installed);

    const sim::RoutineEntries& inside = layout.trampolines;
    EXPECT_EQ(state.orig_device_ready, inside.device_ready);
    EXPECT_EQ(state.orig_input_poll, inside.input_poll);
    EXPECT_EQ(state.orig_frame_render, inside.frame_render);
    EXPECT_EQ(state.orig_device_reset, inside.device_reset);
    // The reset sites have a kept destination each, but they all lead to one trampoline, so the
    // fields must hold the same address.
    EXPECT_EQ(state.orig_device_reset_2, inside.device_reset);
    EXPECT_EQ(state.orig_device_reset_5, inside.device_reset);
    EXPECT_EQ(state.orig_input_callback, inside.input_callback);
    EXPECT_EQ(state.orig_ui_event, inside.ui_event);
    EXPECT_EQ(state.orig_local_address, inside.local_address);
    EXPECT_EQ(state.orig_forward_17, inside.forward);
    EXPECT_EQ(state.orig_forward_17_2, inside.forward);
    // These two are compared with fixed host addresses and not with kept values: the trampolines
    // must sit exactly where the host has its own routines.
    EXPECT_EQ(inside.lobby_routine, host::lobby_routine);
    EXPECT_EQ(inside.open_screen, host::open_screen);
    // Each trampoline leads on into the simulator's routine.
    EXPECT_EQ(read_branch_target(memory, inside.forward), simulator_routines().forward);
    EXPECT_EQ(read_branch_target(memory, host::lobby_routine), simulator_routines().lobby_routine);
    EXPECT_TRUE(memory.violations().empty());

    // Every stub is findable by name, step and address, and each lies in the write-protected code.
    for (const sim::SiteStub& stub : layout.stubs) {
        // Pointers are compared, so the lookup must return the element inside layout.stubs itself.
        // Two stubs sharing a name or a step number would make this fail for one of them.
        EXPECT_EQ(sim::find_stub(layout, stub.name), &stub);
        EXPECT_EQ(sim::find_stub(layout, std::to_string(stub.step)), &stub);
        EXPECT_EQ(memory.protection_at(stub.entry), protection::execute_read) << stub.name;
    }
    EXPECT_EQ(layout.stubs.size(), 19u);  // twenty patches, the data word has no caller
}

TEST(HostLayoutTest, OtherBuildIsRecognisedAndLeftAlone) {
    std::vector<std::uint8_t> bytes(image_size);
    sim::lay_out_host_image({image_begin, bytes.data(), image_size}, simulator_routines(), sim::Build::other);
    FakeMemory memory = load(bytes);
    const auto before = memory.snapshot();
    PluginState state;
    // Any step number will do, as long as it isn't zero; which place differs first is left to the
    // layout.
    EXPECT_NE(find_mismatched_step(memory), 0);
    EXPECT_EQ(install_patches(memory, plugin_hooks(), state), InstallResult::dormant);
    // The snapshot holds protections as well as bytes, so a page left unlocked would fail here
    // just like a changed byte.
    EXPECT_EQ(memory.snapshot(), before);
}

TEST(HostLayoutTest, RefusesARangeThatMissesTheHostAddresses) {
    // The buffer covers 0x880000 up to 0x980000, its size matching the range passed, so the
    // refusal can only be about where the range lies.
    std::vector<std::uint8_t> bytes(0x100000);
    EXPECT_THROW(sim::lay_out_host_image({0x880000, bytes.data(), 0x100000}, simulator_routines(), sim::Build::right),
                 std::runtime_error);
}

}  // namespace
