#!/usr/bin/env bash
# The demo: what the plug-in does, shown with the pieces this machine can run.
#   scripts/demo.sh BUILD_DIR
# 1. The built plug-in (imports, exported UPNPNAT members).
# 2. Inside the host simulator under 32-bit Wine (natively, or inside the emulated guest where
#    this machine cannot run 32-bit code): the twenty patches verified; then the game on the
#    player's PC of a network made for this run (a home router with miniupnpd and NAT, the
#    address service on the internet side): the window opened with the 2 key shows the external
#    address learnt through the router, an address typed, Connect, the plug-in's own UDP 3658
#    mapping made from the game's thread and listed by upnpc -l, the lobby's probe answered, and
#    three Direct3D 9 screenshots in docs/screenshots.
# 3. The window drawn by the plug-in's own window code off-screen (Mesa), with that address.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$1
native=$BUILD/native
out=$BUILD/demo
mkdir -p "$out"

say() { printf '\n== %s\n' "$*"; }

say "The plug-in"
asi=$BUILD/windows/bin/ManualIpConnection.asi
printf '%s (%s bytes)\n' "$asi" "$(stat -c %s "$asi")"
printf 'imports: %s\n' "$(i686-w64-mingw32-objdump -p "$asi" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"
printf 'exported UPNPNAT symbols: %s\n' \
  "$(i686-w64-mingw32-objdump -p "$asi" | grep -c 'UPNPNAT' || true)"

say "In the game (host simulator, 32-bit Windows under Wine and Xvfb, on the player's PC of a network made for this run)"
windows_status=0
WINDOWS_BIN=$BUILD/windows/bin PROJECT_ROOT=$root NATIVE_BIN=$native DEMO_SCREENSHOTS=$root/docs/screenshots \
  "$root/scripts/windows_run.sh" "$root/scripts/demo_in_game.sh" 2>&1 | tee "$out/in_game.log" || windows_status=$?
[ "$windows_status" -eq 0 ] || echo "the in-game part of the demo failed (exit $windows_status)"
wan_text=$(tr -d '\r' < "$out/in_game.log" | sed -n 's/.*WAN address the window shows: \([0-9.]*\).*/\1/p' | head -n 1)

say "The window (the plug-in's own window code, drawn off-screen with Mesa)"
"$native/tools/window_preview/window_preview" "$out/window.png" --wan "${wan_text:-Querying IP...}" \
  --ip 11.22.33.44 --port 3658
exit "$windows_status"
