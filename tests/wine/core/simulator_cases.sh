# shellcheck shell=bash
# The plug-in spine under Wine, through the host simulator: one row per case.
#   row NAME RUN 'SIMULATOR COMMANDS' 'EXPECTATIONS'
# RUN: once, or again_without_window (run once more when Wine made no window at all: on a loaded,
# emulated machine its display driver may not come up in time, and CreateWindow fails with
# error 0 before any plug-in is loaded).
# SIMULATOR COMMANDS: the simulator's arguments as shell words; @NAME stands for a list of them
# (simulator_checks.sh: @reach_all, @reach_installed, @resets, @plugin, @other_mod, @sibling)
# and @shot for the screenshot's Windows path.
# EXPECTATIONS: the checks of simulator_checks.sh, separated by ';', in the order they run.
#
# baseline - the simulator itself: every caller stub reaches its routine as documented, and its
#            Direct3D 9 device comes up;
# install  - after load every site, slot and the data word hold what installation writes, every
#            site still reaches its host routine with its arguments and results, the status text
#            is "Querying IP...", and thread notifications change nothing;
# other    - on a different build the plug-in (after another mod that recognises the build no
#            more than it does) leaves the image byte for byte unchanged;
# frames, sibling - the host's frame loop with the overlay up (alone, and with the sibling, which
#            the gate tells on every frame whether to poll); frame-sleep slows the frames that follow;
# dormant  - device-ready before the host has its window and device: the host routine runs as
#            before and the overlay stays dormant; the next device-ready with both sets it up;
# other_mod_first, other_mod_after - another mod that hooks the frame-render call, the first
#            reset call and the input-callback slot is loaded before / after the plug-in: both
#            install, and every frame, reset and input callback reaches the host routine once and
#            the other mod's hook once (the further reset sites: the host routine only).

row baseline once \
  'window @reach_all dump' \
  'device_up; blocks before; skip_jump_plain; data_word 0x1; code_execute_read'
row install once \
  'window @plugin dump @reach_installed "find-text Querying IP..." spawn-thread checksum spawn-thread checksum' \
  'plugin_loaded; blocks after; hooks_installed; skip_jump_patched; slots_hooked; data_word 0x0; code_execute_read; status_text; checksums_equal 2'
row other once \
  '--build other window @other_mod other-mod-calls checksum dump "echo ==loaded==" @plugin checksum dump "reach skip_jump" "reach forward_17_1"' \
  'plugin_loaded; other_mod_calls "hooked=0 frame_render=0 device_reset=0 input_callback=0"; image_unchanged_after ==loaded==; skip_jump_runs_host'
row frames once \
  'window @plugin "reach device_ready" "frames 3" "screenshot @shot" "frame-sleep 500" "echo ==paced==" "frames-for 2000"' \
  'frames 3; screenshot_size 800 600; screenshot_not_flat; frames_paced ==paced== 4'
row sibling once \
  'window @sibling @plugin "reach device_ready" "frames 4" sibling-calls' \
  'sibling_calls 1 "count=4 values=[01],[01],[01],[01]"; frames 4'
row dormant once \
  '@sibling @plugin "reach device_ready" window "frames 2" sibling-calls "reach device_ready" "frames 2" sibling-calls' \
  'device_ready_ran 2; device_up; sibling_calls 1 "count=0 values="; sibling_calls 2 "count=2 values=[01],[01]"; frames 2'
row other_mod_first again_without_window \
  'window @other_mod @plugin other-mod-calls dump @reach_installed other-mod-calls "echo ==resets==" @resets "frames 5" other-mod-calls "screenshot @shot"' \
  'plugin_loaded; other_mod_loaded; blocks_before ==resets== after; hooks_beside_other_mod; on_top plugin; other_mod_counts; reset_blocks_after ==resets==; frames 5; screenshot_not_flat'
row other_mod_after again_without_window \
  'window @plugin @other_mod other-mod-calls dump @reach_installed other-mod-calls "echo ==resets==" @resets "frames 5" other-mod-calls "screenshot @shot"' \
  'plugin_loaded; other_mod_loaded; blocks_before ==resets== after; hooks_beside_other_mod; on_top other_mod; other_mod_counts; reset_blocks_after ==resets==; frames 5; screenshot_not_flat'
