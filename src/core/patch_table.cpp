/*
 * Walks patch_table twice: a reading pass compares the sites with what the table expects, and only
 * if that finds no mismatch does a second pass write the new values and save the old destinations
 * in PluginState. The reading pass can also run alone, to report differing steps.
 */
#include "core/patch_table.h"

#include "core/code_patch.h"

namespace {

std::uint32_t new_value(const PatchStep& step, const HookDestinations& hooks) {
    // Step 17 has no hook and yields 0x8516ca; step 1 yields hooks.device_ready.
    return step.hook != nullptr ? hooks.*(step.hook) : step.fixed_value;
}

// The host routine or another mod's hook: something a hook can continue in. A copy of this
// plug-in is neither; chaining onto it would run every hook twice.
bool callable(MemoryAccess& memory, std::uint32_t destination) {
    return destination != 0 && memory.code_at(destination) == CodeKind::module_code;
}

bool step_matches(MemoryAccess& memory, const PatchStep& step) {
    // Steps that keep nothing, such as 11 and 16, pass unread.
    if (step.kept == nullptr) return true;
    switch (step.kind) {
    case PatchKind::call:
    case PatchKind::jump: {
        const BranchAtSite branch = decode_branch(memory, step.site);
        // An E8 at a jump site fails on is_call; an indirect branch whose slot lies outside the
        // image has destination 0 and fails in callable.
        return branch.length != 0 && branch.is_call == (step.kind == PatchKind::call) &&
               callable(memory, branch.destination);
    }
    case PatchKind::routine_slot:
        return callable(memory, memory.read_word(step.site));
    case PatchKind::data_word:
        return true;
    }
    return false;
}

}  // namespace

PatchPlacesCheck check_patch_sites(MemoryAccess& memory, PatchCheckExtent extent) {
    PatchPlacesCheck check;
    for (const PatchStep& step : patch_table) {
        if (step_matches(memory, step)) continue;
        // Each step adds at most one entry, so the array, sized to the table, cannot overflow.
        check.mismatched_steps[check.mismatch_count++] = step.step;
        if (extent == PatchCheckExtent::until_first_mismatch) break;
    }
    return check;
}

int find_mismatched_step(MemoryAccess& memory) {
    // Step numbers start at 1, which leaves 0 free to mean no mismatch.
    return check_patch_sites(memory, PatchCheckExtent::until_first_mismatch).first_mismatched_step();
}

const PatchStep* patch_step(int step) {
    for (const PatchStep& entry : patch_table)
        if (entry.step == step) return &entry;
    return nullptr;
}

InstallResult install_patches(MemoryAccess& memory, const HookDestinations& hooks, PluginState& state) {
    // The check finishes before the first write, so a mismatch cannot leave the host half patched.
    if (find_mismatched_step(memory) != 0) {
        state.wan_ip_text.publish(initial_wan_ip_text);
        return InstallResult::dormant;
    }

    for (const PatchStep& step : patch_table) {
        const std::uint32_t value = new_value(step, hooks);
        std::uint32_t previous = 0;
        switch (step.kind) {
        case PatchKind::call:
            previous = write_call(memory, step.site, value);
            break;
        case PatchKind::jump:
            previous = write_jump(memory, step.site, value);
            break;
        case PatchKind::routine_slot:
            // Must come before the write: read afterwards, the slot would give the hook itself as
            // the routine to continue in.
            previous = memory.read_word(step.site);  // host data: a plain read
            write_word(memory, step.site, value);
            break;
        case PatchKind::data_word:
            write_word(memory, step.site, value);
            break;
        }
        if (step.kept != nullptr) state.*(step.kept) = previous;
    }
    state.wan_ip_text.publish(initial_wan_ip_text);
    return InstallResult::installed;
}
