#!/usr/bin/env bash
# What the plug-in's overlay adds to a host frame: the host simulator under Wine runs the same
# frames without the plug-in, with the plug-in and its window hidden, and with the window shown.
# The three configurations alternate over several rounds in one run (machine load drifts alike
# for each); each frame, and each host site's call within it, is timed inside the host's loop
# (`frame-time`). Prints the environment (native Wine, or Wine inside the emulated guest; the
# Direct3D renderer), the frame ratios, and the hidden overlay's own work (the time its hooks
# add inside the host's sites) against the host-only frame.
#   bench/overlay/run.sh NATIVE_BUILD_DIR     (the Windows tree is its sibling "windows")
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:-$root/build/native}
export BUILD=$(cd "$native/.." && pwd)
export WINDOWS_BIN=${WINDOWS_BIN:-$BUILD/windows/bin}
for needed in host_simulator.exe ManualIpConnection.asi; do
  [ -f "$WINDOWS_BIN/$needed" ] || { echo "overlay benchmark: missing $WINDOWS_BIN/$needed"; exit 1; }
done
# The measurement runs in a Wine session of its own (inside the emulated guest where this
# machine cannot run 32-bit code).
[ -n "${OVERLAY_BENCH_INSIDE:-}" ] ||
  exec env OVERLAY_BENCH_INSIDE=1 "$root/scripts/windows_run.sh" "$0" "$native"

source "$root/scripts/wine_env.sh"
ensure_wine_prefix
work=$(mktemp -d "${TMPDIR:-/tmp}/overlay-bench-$$-XXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
[ -n "${DISPLAY:-}" ] || { echo "overlay benchmark: no X display"; exit 1; }

frames=300
rounds=3
# One configuration: prints the mean frame time in microseconds. For the shown window the show
# key is held during paced warm-up frames, so the window is up before the timed frames start.
measure() {
  local name=$1 with_plugin=$2 show=$3 game=$work/$1
  rm -rf "$game" && mkdir -p "$game"
  cp "$WINDOWS_BIN/host_simulator.exe" "$game/"
  cp "$WINDOWS_BIN"/*.dll "$game/" 2>/dev/null || true
  [ "$with_plugin" = yes ] && cp "$WINDOWS_BIN/ManualIpConnection.asi" "$game/"
  local out=$game/out.txt
  : > "$out"
  (cd "$game" && timeout "$(scaled 120)" wine host_simulator.exe window load "reach device_ready" \
     "frames-for $(scaled 2500)" "frame-time $frames" > "$out" 2>/dev/null) &
  local run=$!
  if [ "$show" = yes ]; then
    # The show key is held until the host reports its input held back (the window is up).
    local deadline=$((SECONDS + $(scaled 20)))
    until grep -q '^window ready' "$out" || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
    sleep "$(scaled 1)"
    xdotool keydown 2
    until grep -q '^input_callback skipped' "$out" || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
    xdotool keyup 2
  fi
  wait "$run"
  # Each figure counts only when the window was in the state measured: the host's input callback
  # runs while the window is hidden and is held back while it is shown.
  local state expected=ran
  [ "$show" = yes ] && expected=skipped
  state=$(tr -d '\r' < "$out" | awk '$1 == "input_callback" { s = $2 } END { print s }')
  if [ "$state" != "$expected" ]; then
    echo "overlay benchmark: $name ended with the input callback '${state:-never reported}', expected '$expected'" >&2
    return 1
  fi
  # "FRAME_US SITES_US": the mean frame, and the part of it spent in the host's sites (their
  # routines and any hook; Present excluded).
  tr -d '\r' < "$out" | awk '$1 == "frame-time" {
    frame = 0; sites = 0
    for (i = 2; i <= NF; ++i) {
      split($i, field, "=")
      if (field[1] == "mean_us") frame = field[2]
      else if (field[1] ~ /_us$/ && field[1] != "present_us" && field[1] != "total_us") sites += field[2]
    }
    printf "%s %.1f\n", frame, sites; exit }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
frame_of() { local pair; for pair in "$@"; do echo "${pair% *}"; done; }
sites_of() { local pair; for pair in "$@"; do echo "${pair#* }"; done; }
none=(); hidden=(); shown=()
for _ in $(seq 1 "$rounds"); do
  none+=("$(measure none no no)") && hidden+=("$(measure hidden yes no)") && shown+=("$(measure shown yes yes)") || exit 1
done
where="native 32-bit Wine"; [ -n "${GUEST_EMULATED:-}" ] && where="32-bit Wine inside the emulated x86-64 guest (QEMU TCG, about 5x slower than native)"
renderer=$(DISPLAY=$DISPLAY timeout 20 glxinfo -B 2>/dev/null | sed -n 's/^OpenGL renderer string: //p')
echo "environment: $where; Direct3D 9 through wined3d on ${renderer:-Mesa (renderer not reported)}"
echo "mean frame time, us (median of $rounds alternated rounds of $frames frames):"
row() { local label=$1; shift; local frames sites
  frames=$(frame_of "$@"); sites=$(sites_of "$@")
  echo "  $label $(echo $frames) -> $(median $frames); in the host's sites $(echo $sites) -> $(median $sites)"; }
row "host only     " "${none[@]}"
row "overlay hidden" "${hidden[@]}"
row "window shown  " "${shown[@]}"
# The frame ratio carries Present's swings; the sites' time is the hidden overlay's own work (its
# hooks run inside them), so it is also given against the host-only frame. (With the window shown
# its drawing moves work between the sites and Present, so only the frame ratio says anything.)
awk -v n="$(median $(frame_of "${none[@]}"))" -v h="$(median $(frame_of "${hidden[@]}"))" \
    -v s="$(median $(frame_of "${shown[@]}"))" -v ns="$(median $(sites_of "${none[@]}"))" \
    -v hs="$(median $(sites_of "${hidden[@]}"))" 'BEGIN {
  if (n <= 0) { print "no frame time measured"; exit 1 }
  printf "frame time ratio, hidden overlay / host only: %.3f (goal: at most 1.02)\n", h / n
  printf "  work of the hidden overlay: %.0f us a frame, %.3f of the host-only frame\n", hs - ns, (n + hs - ns) / n
  printf "frame time ratio, window shown / host only:   %.3f\n", s / n }'
