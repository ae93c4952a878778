#!/usr/bin/env bash
# One end-to-end overlay scenario: starts the host simulator with the plug-in (and, where asked,
# the sibling input double), drives the keyboard with xdotool, and checks the simulator's event
# report and screenshots of its window. It runs in the Wine session that scripts/windows_run.sh
# gives it: a private prefix copy and an Xvfb without auto-repeat, this run's alone.
#   run_scenario.sh SCENARIO      (WINDOWS_BIN and PROJECT_ROOT come from CTest)
set -uo pipefail
scenario=$1
BUILD=$(cd "$WINDOWS_BIN/../.." && pwd)
source "$PROJECT_ROOT/scripts/wine_env.sh"
simulator=$WINDOWS_BIN/host_simulator.exe
plugin=$WINDOWS_BIN/ManualIpConnection.asi
sibling=$WINDOWS_BIN/QUIB_PadRelay.asi
for needed in "$simulator" "$plugin"; do
  [ -f "$needed" ] || { echo "missing Windows program: $needed"; exit 1; }
done

[ -f "$WINE_SESSION_FILE" ] && [ -n "${DISPLAY:-}" ] ||
  { echo "run_scenario.sh runs in a Wine session: scripts/windows_run.sh $0 $scenario"; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/overlay-e2e-$$-XXXX")
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

game=$work/game
mkdir -p "$game"
cp "$simulator" "$plugin" "$game/"
cp "$WINDOWS_BIN"/*.dll "$game/" 2>/dev/null || true
case $scenario in *sibling*) cp "$sibling" "$game/" ;; esac
# The simulator's own start (window, load every .asi beside it, device ready) unless a scenario
# loads its plug-ins itself: another mod that hooks the frame, a reset and the input callback
# goes in before the plug-in, as the loader does when its name comes first.
SIMULATOR_START=()
case $scenario in
  show_after_other_mod)
    mkdir -p "$game/mods" && cp "$WINDOWS_BIN/mods/OtherModDouble.asi" "$game/mods/" ||
      { echo "missing Windows program: $WINDOWS_BIN/mods/OtherModDouble.asi"; exit 1; }
    SIMULATOR_START=(window 'load mods\OtherModDouble.asi' 'load ManualIpConnection.asi' 'reach device_ready') ;;
esac
# shellcheck source=interactive_simulator.sh
source "$(dirname "$0")/interactive_simulator.sh"
start_simulator "$game"

case $scenario in
  show_and_type|show_after_other_mod)
    shot before
    show_window
    shot shown
    [ "$(window_pixels before)" -lt 50 ] || fail "window pixels before showing"
    [ "$(window_pixels shown)" -gt 500 ] || fail "the window is not drawn over the picture"
    type_address 10.0.0.7
    finish
    expect_report "^host_ip_text=10\.0\.0\.7$" ;;
  connect)
    show_window
    type_address 10.1.2.3
    hold_until Return 4 connected
    finish
    expect_report "^open_screen manager=0x[0-9a-f]+ package=UI_PC_LAN\.fng args=0,0,0$"
    expect_report "^host_ip_text=10\.1\.2\.3$" ;;
  cancel)
    show_window
    hold_until Escape 4 window_closed
    shot after
    finish
    [ "$(window_pixels after)" -lt 50 ] || fail "the window stays after Escape"
    expect_no_report "^open_screen" ;;
  focus_gate|focus_gate_sibling)
    show_window
    if [ "$scenario" = focus_gate_sibling ]; then
      hold Escape 0.6
    else
      hold_until Escape 4 window_closed
      window_closed || fail "the window stays after Escape"
    fi
    # From here on the window is closed: what the gate does next is the focus's doing alone.
    closed_at=$(wc -l < "$report")
    pause 0.3
    # Another window takes the focus: the host's input is held back until it comes back. Notepad
    # is started shown (a minimised start may not take the activation). Xvfb has no window
    # manager, so windowactivate may be refused; raising the host window and clicking into it
    # gives it back the activation either way.
    wine notepad >/dev/null 2>&1 &
    wait_until 5 xdotool search --name "Notepad" >/dev/null 2>&1
    pause 1.5
    xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
    xdotool windowraise "$window" mousemove --window "$window" 400 300 click 1 >/dev/null 2>&1 || true
    pause 0.5
    finish
    # in_order FIRST THEN: after the window closed, a report line matching THEN comes after one
    # matching FIRST.
    in_order() { awk -v n="$closed_at" -v a="$1" -v b="$2" 'NR > n && $0 ~ a {seen = 1} seen && $0 ~ b {found = 1} END {exit !found}' "$report" ||
                   fail "report lacks /$2/ after /$1/ once the window had closed"; }
    if [ "$scenario" = focus_gate_sibling ]; then
      # Each change the sibling received, in order: shown (0), closed (1), focus lost (0), back (1).
      polling=$(sed -n 's/^set_polling_state //p' "$report" | tr '\n' ' ')
      case " $polling" in *" 0 1 0 1 "*) ;; *) fail "the sibling's polling went: $polling(not 0 1 0 1)" ;; esac
      expect_no_report "^input_callback skipped"
    else
      in_order "^input_callback skipped" "^input_callback ran"
    fi ;;
  device_reset)
    show_window
    hold F5 0.1   # the simulator resets its device on F5 (XTEST like the other keys: a --window key is a synthetic event)
    pause 0.8
    shot after_reset
    finish
    expect_report "^device_reset"
    [ "$(window_pixels after_reset)" -gt 500 ] || fail "the window is gone after a device reset" ;;
  messages_reach_host)
    show_window
    xdotool type --delay 60 "abc"
    hold_until Escape 4 window_closed
    finish
    expect_report "^host_wndproc WM_KEYDOWN 0x41$"
    expect_report "^host_wndproc WM_CHAR 0x61$"
    expect_report "^host_wndproc WM_KEYDOWN 0x1b$" ;;
  *) echo "unknown scenario $scenario"; exit 2 ;;
esac
# Keep the last picture next to the test for people to look at.
latest=$(ls -t "$work"/*.png 2>/dev/null | head -n 1)
[ -n "$latest" ] && mkdir -p "$BUILD/overlay-e2e" && cp "$latest" "$BUILD/overlay-e2e/$scenario.png"
echo "PASS ($scenario)"
