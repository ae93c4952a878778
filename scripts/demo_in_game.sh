#!/usr/bin/env bash
# The demo's in-game part, run by demo.sh through windows_run.sh (a Wine session of its own,
# inside the emulated guest where this machine cannot run 32-bit code):
#   1. the twenty places the plug-in patches, before and after the host simulator loads it, and
#      the check that every one holds what installation writes and still reaches its routine;
#   2. the game on the player's PC behind a home router made for this run (miniupnpd, NAT, the
#      address service on the internet side): the window opened with the 2 key shows the external
#      address the plug-in learnt through the router; an address typed, Connect; the host reports
#      its local address and the plug-in maps UDP 3658 from the game's thread (the router's rules
#      and upnpc -l list it); the lobby's probe answered. Three Direct3D 9 screenshots (the host's
#      back buffer) go to DEMO_SCREENSHOTS.
set -uo pipefail
: "${WINDOWS_BIN:?}" "${PROJECT_ROOT:?}"
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-in-game-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

"$PROJECT_ROOT/scripts/wine_run.sh" "$WINDOWS_BIN/host_simulator.exe" window dump "echo ==loaded==" \
  "load ManualIpConnection.asi" dump 2>/dev/null | tr -d '\r' > "$work/dump"
places='^(site|slot|word) '
grep -q '^loaded ManualIpConnection.asi ' "$work/dump" || { echo "the simulator did not load the plug-in"; exit 1; }
echo "-- the places the plug-in patches (host simulator's image at the game's addresses): before -> after"
paste -d'|' <(sed '/^==loaded==$/q' "$work/dump" | grep -E "$places") <(sed '1,/^==loaded==$/d' "$work/dump" | grep -E "$places") |
  awk -F'|' '{ split($1, a, " "); split($2, b, " "); before = $1; after = $2
    sub(/^[a-z]+ [a-z_0-9]+ 0x[0-9a-f]+ /, "", before); sub(/^[a-z]+ [a-z_0-9]+ 0x[0-9a-f]+ /, "", after)
    if (before != after) { printf "   %-5s %-18s %s  %s -> %s\n", a[1], a[2], a[3], before, after; changed++ } }
    END { printf "   %d places changed\n", changed }'

echo "-- checking every patch and every site's routine, arguments and results:"
if "$PROJECT_ROOT/tests/wine/core/simulator_checks.sh" install > "$work/check" 2>&1; then
  echo "   all twenty patches verified and installed; every site still reaches its host routine"
else
  status=1; sed 's/^/   /' "$work/check"
fi

echo "-- the game on the player's PC behind a home router: the 2 key held in the LAN front end, an"
echo "   address typed, Connect (Return), then the host's local address and the lobby's probe:"
"$PROJECT_ROOT/tests/wine/online/run_in_game.sh" demo 2>&1 | sed 's/^/   /'
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
exit $status
