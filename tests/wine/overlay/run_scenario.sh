#!/usr/bin/env bash
# The overlay end to end: the rows of scenario_cases.sh one after another in the Wine session
# that scripts/windows_run.sh gives this run (a private prefix copy and an Xvfb without
# auto-repeat, this run's alone). Each row starts the host simulator with the plug-in (and,
# where asked, the sibling input double or another mod), drives the keyboard with xdotool, and
# checks the simulator's event report and screenshots of its window; each row's programs are
# stopped by their pids when it ends, so the session's Wine server serves the next.
#   run_scenario.sh [NAME...]      (every row, or those named; WINDOWS_BIN and PROJECT_ROOT come from CTest)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$WINDOWS_BIN/../.." && pwd)
source "$PROJECT_ROOT/scripts/wine_env.sh"
# shellcheck source=../lib/table.sh
source "$PROJECT_ROOT/tests/wine/lib/table.sh"
simulator=$WINDOWS_BIN/host_simulator.exe
plugin=$WINDOWS_BIN/ManualIpConnection.asi
sibling=$WINDOWS_BIN/QUIB_PadRelay.asi
other_mod=$WINDOWS_BIN/mods/OtherModDouble.asi
for needed in "$simulator" "$plugin"; do
  [ -f "$needed" ] || { echo "FAIL missing Windows program: $needed"; exit 1; }
done
[ -f "$WINE_SESSION_FILE" ] && [ -n "${DISPLAY:-}" ] ||
  { echo "run_scenario.sh runs in a Wine session: scripts/windows_run.sh $0"; exit 2; }

# ---- the steps a row names ----
# The window is closed now (after Escape).
step_closed_now() { window_closed || fail "the window stays after Escape"; }
# From here on the expectations of in_order_after_close look.
step_mark_closed() { closed_at=$(wc -l < "$report"); }
# Another window takes the focus: the host's input is held back until it comes back. Notepad is
# started shown (a minimised start may not take the activation). Xvfb has no window manager, so
# windowactivate may be refused; raising the host window and clicking into it gives it back the
# activation either way. Notepad is this row's: stopped by its pid when the row ends.
step_focus_away_and_back() {
  wine notepad >/dev/null 2>&1 &
  started $!
  wait_until 5 xdotool search --name "Notepad" >/dev/null 2>&1
  pause 1.5
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
  xdotool windowraise "$window" mousemove --window "$window" 400 300 click 1 >/dev/null 2>&1 || true
  pause 0.5
}
step_show_window() { show_window; }
step_shot() { shot "$@"; }
step_type_address() { type_address "$@"; }
step_hold() { hold "$@"; }
step_hold_until() { hold_until "$@"; }
step_pause() { pause "$@"; }
step_xdotool() { xdotool "$@"; }
step_finish() { finish; }

# ---- the expectations a row names ----
expect_report_() { expect_report "$1"; }
expect_no_report_() { expect_no_report "$1"; }
expect_pixels_below() { [ "$(window_pixels "$1")" -lt "$2" ] || fail "window pixels in $1: not below $2"; }
expect_pixels_above() { [ "$(window_pixels "$1")" -gt "$2" ] || fail "the window is not drawn over the picture in $1"; }
# After the window closed, a report line matching THEN comes after one matching FIRST.
expect_in_order_after_close() {
  awk -v n="$closed_at" -v a="$1" -v b="$2" 'NR > n && $0 ~ a {seen = 1} seen && $0 ~ b {found = 1} END {exit !found}' "$report" ||
    fail "report lacks /$2/ after /$1/ once the window had closed"
}
# The changes of polling the sibling received hold this sequence.
expect_sibling_polling() {
  local polling
  polling=$(sed -n 's/^set_polling_state //p' "$report" | tr '\n' ' ')
  case " $polling" in *" $1 "*) ;; *) fail "the sibling's polling went: $polling(not $1)" ;; esac
}

# run_each PREFIX LIST: each ';'-separated item of LIST as PREFIX_WORD ARGS (shell words).
run_each() {
  local prefix=$1 item words
  IFS=';' read -ra items <<< "$2"
  for item in "${items[@]}"; do
    eval "words=($item)" || fail "cannot read: $item"
    case $prefix:${words[0]} in
      expect:report|expect:no_report) words[0]=${words[0]}_ ;;
    esac
    "${prefix}_${words[0]}" "${words[@]:1}"
  done
}

run_row() {  # NAME PLUG-INS STEPS EXPECTATIONS
  local name=$1 plugins=$2 steps=$3 expectations=$4
  work=$(mktemp -d "${TMPDIR:-/tmp}/overlay-e2e-$name-XXXX")
  at_exit 'rm -rf "$work"'
  game=$work/game
  mkdir -p "$game"
  cp "$simulator" "$plugin" "$game/"
  cp "$WINDOWS_BIN"/*.dll "$game/" 2>/dev/null || true
  SIMULATOR_START=()
  case $plugins in
    plugin) ;;
    plugin+sibling) cp "$sibling" "$game/" ;;
    other_mod_first)
      mkdir -p "$game/mods" && cp "$other_mod" "$game/mods/" || abort "missing Windows program: $other_mod"
      SIMULATOR_START=(window 'load mods\OtherModDouble.asi' 'load ManualIpConnection.asi' 'reach device_ready') ;;
    *) abort "unknown plug-ins $plugins" ;;
  esac
  closed_at=0
  # shellcheck source=interactive_simulator.sh
  source "$here/interactive_simulator.sh"
  start_simulator "$game"
  run_each step "$steps"
  run_each expect "$expectations"
  # Keep the last picture next to the test for people to look at.
  local latest
  latest=$(ls -t "$work"/*.png 2>/dev/null | head -n 1)
  [ -n "$latest" ] && mkdir -p "$BUILD/overlay-e2e" && cp "$latest" "$BUILD/overlay-e2e/$name.png"
  return 0
}

run_table "$here/scenario_cases.sh" run_row "$@"
