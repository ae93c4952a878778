#!/usr/bin/env bash
# Frames per second of the host simulator under Wine without the plug-in, with the plug-in and
# its window hidden, and with the window shown, measured in one run and printed as ratios.
# Goal: hidden >= 0.98 of no plug-in. The rate is timed from outside over a fixed number of frames.
#   bench/overlay/run.sh NATIVE_BUILD_DIR     (the Windows tree is its sibling "windows")
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:-$root/build/native}
BUILD=$(cd "$native/.." && pwd)
windows_bin=${WINDOWS_BIN:-$BUILD/windows/bin}
source "$root/scripts/wine_env.sh"
if ! can_run_i386; then
  echo "overlay frame-rate benchmark SKIPPED: $WINE_SKIP_REASON"
  exit 0
fi
for needed in host_simulator.exe ManualIpConnection.asi; do
  [ -f "$windows_bin/$needed" ] || { echo "overlay benchmark: missing $windows_bin/$needed"; exit 1; }
done
ensure_wine_prefix
work=$(mktemp -d "${TMPDIR:-/tmp}/overlay-bench-$$-XXXX")
xvfb_pid=""
cleanup() { wineserver -k >/dev/null 2>&1 || true; [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
n=$((500 + $$ % 400))
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$n"
sleep 0.5

frames=600
# Runs the simulator in one configuration and prints its frames per second. The simulator has no
# frame-rate report of its own: `frames K` runs K host frames back to back (no pacing sleep), and
# the wall time between the `echo` line printed right before them and the `frames K ...` line
# printed right after them gives the rate (the simulator flushes after every command). For the
# shown configuration the show key is held during a paced warm-up, so the window is up before
# the timed frames start.
measure() {
  local name=$1 with_plugin=$2 show=$3 game=$work/$1
  mkdir -p "$game"
  cp "$windows_bin/host_simulator.exe" "$game/"
  cp "$windows_bin"/*.dll "$game/" 2>/dev/null || true
  [ "$with_plugin" = yes ] && cp "$windows_bin/ManualIpConnection.asi" "$game/"
  local stamped=$game/stamped.txt
  : > "$stamped"
  (cd "$game" && timeout 120 wine host_simulator.exe window load "reach device_ready" "frames-for 2500" \
     "echo timed-frames-start" "frames $frames" 2>/dev/null |
     while IFS= read -r line; do printf '%s %s\n' "$(date +%s%N)" "${line%$'\r'}"; done > "$stamped") &
  local run=$!
  if [ "$show" = yes ]; then
    for _ in $(seq 1 200); do grep -q ' window ready' "$stamped" && break; sleep 0.05; done
    sleep 0.3
    xdotool keydown 2; sleep 0.6; xdotool keyup 2
  fi
  wait "$run"
  awk -v k="$frames" '$2 == "timed-frames-start" { start = $1 }
    $2 == "frames" && $3 == k && start { printf "%.1f\n", k / (($1 - start) / 1e9); exit }' "$stamped"
}
# Interleave the configurations twice so drifting machine load hits each alike; keep the best.
best() { printf '%s\n' "$@" | sort -g | tail -n 1; }
none=(); hidden=(); shown=()
for _ in 1 2; do
  none+=("$(measure none no no)"); hidden+=("$(measure hidden yes no)"); shown+=("$(measure shown yes yes)")
done
fps_none=$(best "${none[@]}"); fps_hidden=$(best "${hidden[@]}"); fps_shown=$(best "${shown[@]}")
echo "simulator fps: no plug-in $fps_none, plug-in hidden $fps_hidden, window shown $fps_shown"
awk -v n="$fps_none" -v h="$fps_hidden" -v s="$fps_shown" 'BEGIN {
  if (n <= 0) { print "no frame rate measured"; exit 1 }
  printf "ratio hidden/no plug-in: %.3f (goal >= 0.98)\nratio shown/no plug-in:  %.3f\n", h / n, s / n }'
