# shellcheck shell=bash
# Sourced: the host simulator's interactive run with the plug-in, driven as a player drives the
# game: real key presses (xdotool) on its window, screenshots of its frames, and commands the
# host runs between two frames. Needs wine_env.sh and tests/lib/check.sh sourced, a Wine session
# (DISPLAY), and from the caller `work` (a scratch folder of this run). Every failure ends the
# run (each step needs the one before) and prints the simulator's report. The simulator is a
# process the caller started (check.sh's `started`): it is stopped when the caller ends.
#   start_simulator GAME_FOLDER [WRAPPER...]   starts it (WRAPPER, e.g. `ip netns exec NS env
#                                              WINEPREFIX=…`, runs it elsewhere) and returns once
#                                              the host runs its frames
#   show_window, type_address TEXT, hold KEY S, hold_until KEY S COMMAND..., shot NAME,
#   host_commands LINE..., finish              (each below)
# The simulator's event report is $report, its standard output $work/simulator.log.

report=$work/report.txt
sim_pid=""
# The simulator's start commands, when not its own (window, load every .asi, device ready).
SIMULATOR_START=("${SIMULATOR_START[@]}")
window=""
# How long the simulator may run in all (native seconds; scaled where the test runs emulated).
SIMULATOR_SECONDS=${SIMULATOR_SECONDS:-100}
# The pause before each of its frames (milliseconds; host_commands "frame-sleep MS" changes it).
SIMULATOR_FRAME_SLEEP=${SIMULATOR_FRAME_SLEEP:-$(scaled 16)}

CHECK_FAIL_ENDS=1
CHECK_ON_FAIL='echo "--- report"; cat "$report" 2>/dev/null'
expect_report() { grep -qE "$1" "$report" || fail "report lacks /$1/"; }
expect_no_report() { ! grep -qE "$1" "$report" || fail "report has /$1/"; }

# wait_until SECONDS COMMAND...: true once COMMAND succeeds; false after SECONDS (scaled) or as
# soon as the simulator has ended. Bounded by time, not by a count of tries: each try of a
# command costs far more under emulation than the pause between tries.
wait_until() {
  local deadline=$((SECONDS + $(scaled "$1"))); shift
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" && return 0
    kill -0 "$sim_pid" 2>/dev/null || { "$@"; return; }
    poll_pause
  done
  "$@"
}
# A window that Wine cannot make ("no driver could be loaded") most often means a display gone:
# say so beside the simulator's own log.
simulator_ended() {
  xdotool getdisplaygeometry >/dev/null 2>&1 || echo "the session's X server $DISPLAY no longer answers"
  kill -0 "$sim_pid" 2>/dev/null || wait "$sim_pid"
  echo "--- simulator log"; cat "$work/simulator.log" 2>/dev/null
  fail "$1"
}
host_window() { window=$(xdotool search --name "host simulator" 2>/dev/null | head -n 1); [ -n "$window" ]; }
first_frame() { grep -q '^input_callback ' "$report" 2>/dev/null; }

# The simulator runs until told to quit (Escape is the overlay's, so it quits on a file). Wine's
# own errors stay in its log: a failed run says why. Its frames are paced by the time factor too:
# under emulation a frame takes the host about five times as long, and frames no one looks at
# would only take the processor from the rest of the run.
start_simulator() {
  local game=$1; shift
  (cd "$game" && exec env WINEDEBUG=-all,err+all "$@" timeout "$(scaled $((SIMULATOR_SECONDS + 20)))" wine host_simulator.exe \
     --report "$(windows_path "$report")" --quit-file "$(windows_path "$work/quit")" \
     --max-seconds "$(scaled "$SIMULATOR_SECONDS")" --frame-sleep "$SIMULATOR_FRAME_SLEEP" "${SIMULATOR_START[@]}" \
     >"$work/simulator.log" 2>&1) &
  sim_pid=$!
  started "$sim_pid"
  wait_until 60 host_window || simulator_ended "the simulator window did not appear"
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  # Keys count only once the host runs its frames (the first frame reports its input callback);
  # before that, loading the plug-in and creating the device may still be under way.
  wait_until 40 first_frame || simulator_ended "the simulator ran no frame"
  sleep 0.3
}

# pause SECONDS: a wait between key events, scaled for where the test runs.
pause() { sleep "$(awk -v s="$1" -v f="$WINE_TIME_FACTOR" 'BEGIN { print s * f }')"; }
hold() { xdotool keydown "$1"; pause "${2:-0.3}"; xdotool keyup "$1"; pause 0.2; }
# hold_until KEY SECONDS COMMAND...: KEY held down until the host has reacted (COMMAND succeeds)
# or for SECONDS (scaled) at most. The window reads Return and Escape as "down now" once a frame;
# a press that begins and ends between two slow frames (two emulated jobs on two cores) is never seen.
hold_until() {
  local key=$1 seconds=$2; shift 2
  xdotool keydown "$key"
  pause 0.3
  wait_until "$seconds" "$@"
  xdotool keyup "$key"
  pause 0.2
}
# The window is closed again: the host's input callback runs again (without the sibling plug-in;
# the sibling's calls are reported only at the end).
window_closed() { grep '^input_callback' "$report" | tail -n 1 | grep -q ' ran'; }
connected() { grep -q '^open_screen' "$report"; }
# The 2 key is held until the host reports its input held back (the window is up), or for a
# bounded while where nothing reports it (with the sibling the gate calls the sibling instead):
# a slow frame must see the key down. Without auto-repeat a long hold types nothing more.
show_window() {
  xdotool keydown 2
  pause 0.6
  wait_until 4 grep -q '^input_callback skipped' "$report"
  xdotool keyup 2
  pause 0.5
}
# shot NAME: the simulator writes the next frame's back buffer (read before Present) on request.
shot() {
  local bmp=$work/$1.bmp
  printf '%s\n' "$(windows_path "$bmp")" > "$work/quit.screenshot.part"
  mv "$work/quit.screenshot.part" "$work/quit.screenshot"
  wait_until 5 test ! -e "$work/quit.screenshot"
  [ ! -e "$work/quit.screenshot" ] && [ -s "$bmp" ] || fail "no screenshot $1 from the simulator"
  convert "$bmp" -alpha off "$work/$1.png" && rm -f "$bmp"
}
# host_commands LINE...: the host runs these simulator commands on its frame thread between two
# frames (e.g. `reach local_address`); returns once the last has run, false when it did not
# within HOST_COMMAND_SECONDS (scaled, default 30). Their output is in $work/simulator.log.
commands_done() { [ "$(tr -d '\r' < "$report" | grep -cxF "command-done $1")" -gt "$2" ]; }
host_commands() {
  local last=${!#} before line
  before=$(tr -d '\r' < "$report" | grep -cxF "command-done $last")
  # The same line given twice is done once both have run.
  for line in "${@:1:$#-1}"; do [ "$line" = "$last" ] && before=$((before + 1)); done
  printf '%s\n' "$@" > "$work/quit.commands.part"
  mv "$work/quit.commands.part" "$work/quit.commands"
  wait_until "${HOST_COMMAND_SECONDS:-30}" commands_done "$last" "$before"
}
# The simulator's standard output so far, with Windows line ends taken off.
simulator_output() { tr -d '\r' < "$work/simulator.log"; }
# The report is written by a Windows program: CRLF line ends, taken off once it has ended.
finish() {
  touch "$work/quit"; wait "$sim_pid"; finished "$sim_pid"
  tr -d '\r' < "$report" > "$report.lf" && mv "$report.lf" "$report"
}
# type_address TEXT: types into the window, then waits until the host's address text reads TEXT
# (the window takes typed characters a frame at a time; slow frames take a while).
type_address() {
  xdotool type --delay 60 "$1"
  local line="^ip_text ${1//./\\.}"$'\r'"?\$"
  wait_until 10 grep -qE "$line" "$report" || fail "the host's address text never read $1"
}
# The window's title bar is drawn over the simulator's plain picture: count pixels of Dear
# ImGui's dark-style active title colour (41,74,122) in the host's 800x600 frame.
window_pixels() {
  convert "$work/$1.png" -fill black +opaque "rgb(41,74,122)" \
    -fill white -opaque "rgb(41,74,122)" -format "%[fx:int(mean*w*h)]" info:
}
