# shellcheck shell=bash
# The overlay end to end, one row per scenario: the host simulator with the plug-in, driven with
# real key presses.
#   row NAME PLUG-INS 'STEPS' 'EXPECTATIONS'
# PLUG-INS: plugin (the simulator's own start: window, every .asi beside it, device ready);
#   plugin+sibling (the sibling input double beside it); other_mod_first (another mod that hooks
#   the frame, a reset and the input callback loaded before the plug-in, as the loader does when
#   its name comes first).
# STEPS: what the player does, in order, ';' between them (run_scenario.sh: show_window, shot,
#   type_address, hold, hold_until, pause, xdotool, focus_away_and_back, mark_closed, finish).
# EXPECTATIONS: checked once the simulator has ended (run_scenario.sh: report, no_report,
#   pixels_below, pixels_above, in_order_after_close, sibling_polling).
row show_and_type plugin \
  'shot before; show_window; shot shown; type_address 10.0.0.7; finish' \
  'pixels_below before 50; pixels_above shown 500; report "^host_ip_text=10\.0\.0\.7$"'
row show_after_other_mod other_mod_first \
  'shot before; show_window; shot shown; type_address 10.0.0.7; finish' \
  'pixels_below before 50; pixels_above shown 500; report "^host_ip_text=10\.0\.0\.7$"'
row connect plugin \
  'show_window; type_address 10.1.2.3; hold_until Return 4 connected; finish' \
  'report "^open_screen manager=0x[0-9a-f]+ package=UI_PC_LAN\.fng args=0,0,0$"; report "^host_ip_text=10\.1\.2\.3$"'
row cancel plugin \
  'show_window; hold_until Escape 4 window_closed; shot after; finish' \
  'pixels_below after 50; no_report "^open_screen"'
# From the mark on the window is closed: what the gate does next is the focus's doing alone.
row focus_gate plugin \
  'show_window; hold_until Escape 4 window_closed; closed_now; mark_closed; pause 0.3; focus_away_and_back; finish' \
  'in_order_after_close "^input_callback skipped" "^input_callback ran"'
# Each change the sibling receives, in order: shown (0), closed (1), focus lost (0), back (1).
row focus_gate_sibling plugin+sibling \
  'show_window; hold Escape 0.6; mark_closed; pause 0.3; focus_away_and_back; finish' \
  'sibling_polling "0 1 0 1"; no_report "^input_callback skipped"'
# The simulator resets its device on F5 (XTEST like the other keys: a --window key is a
# synthetic event).
row device_reset plugin \
  'show_window; hold F5 0.1; pause 0.8; shot after_reset; finish' \
  'report "^device_reset"; pixels_above after_reset 500'
row messages_reach_host plugin \
  'show_window; xdotool type --delay 60 abc; hold_until Escape 4 window_closed; finish' \
  'report "^host_wndproc WM_KEYDOWN 0x41$"; report "^host_wndproc WM_CHAR 0x61$"; report "^host_wndproc WM_KEYDOWN 0x1b$"'
