#!/usr/bin/env bash
# router_check.exe game under Wine reads the same files as the native build and says the same:
# over every folder set-up of the tests, both builds print the same lines (the header aside,
# which names the folder in each system's way) and end with the same exit status. Then the
# Windows build without FOLDER, copied into a set-up, checks the folder it lies in.
# WINDOWS_BIN, NATIVE_BIN and PROJECT_ROOT come from CTest (wine_test).
set -uo pipefail
source "$PROJECT_ROOT/scripts/wine_env.sh"
native=$NATIVE_BIN/tools/router_check/router_check
writer=$NATIVE_BIN/tests/native/router_check/write_game_folders
windows=$WINDOWS_BIN/router_check.exe
for program in "$native" "$writer" "$windows"; do [ -f "$program" ] || { echo "FAIL: $program is missing"; exit 1; }; done
ensure_wine_prefix
work=$(mktemp -d "${TMPDIR:-/tmp}/router-check-game-wine-$$-XXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
windows_game() { WINEDEBUG=-all timeout "$(scaled 60)" wine "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }

"$writer" "$work/sets" > "$work/list" || { echo "FAIL: the fixture writer failed"; exit 1; }
while IFS=$'\t' read -r name description; do
  folder=$work/sets/$name
  native_out=$("$native" game "$folder"); native_status=$?
  windows_out=$(windows_game "$windows" game "$(windows_path "$folder")"); windows_status=$?
  if [ "$(sed -n 1p <<<"$windows_out")" != "router_check game: can the plug-in work in $(windows_path "$folder")?" ]; then
    fail "$name: the Windows build's header: $(sed -n 1p <<<"$windows_out")"
  elif [ "$native_status" -ne "$windows_status" ] || [ "$(sed 1d <<<"$native_out")" != "$(sed 1d <<<"$windows_out")" ]; then
    fail "$name ($description): native exit $native_status, Windows exit $windows_status"
    diff <(sed 1d <<<"$native_out") <(sed 1d <<<"$windows_out")
  else
    echo "ok   $name: exit $windows_status, $(($(wc -l <<<"$windows_out") - 1)) lines alike: $(sed -n 2p <<<"$windows_out")"
  fi
done < "$work/list"

# Without FOLDER: the folder router_check.exe lies in, whatever the current folder; it sees
# itself there as one more executable that is not the game.
folder=$work/sets/patched_loader_asi_in_folder
cp "$windows" "$folder/router_check.exe"
windows_out=$(cd "$WINDOWS_BIN" && windows_game "$folder/router_check.exe" game); windows_status=$?
native_out=$("$native" game "$folder"); native_status=$?
if [ "$windows_status" -eq 0 ] && [ "$native_status" -eq 0 ] &&
   [ "$(sed -n 1p <<<"$windows_out")" = "router_check game: can the plug-in work in $(windows_path "$folder")?" ] &&
   [ "$(sed 1d <<<"$native_out")" = "$(sed 1d <<<"$windows_out")" ] &&
   grep -q '^  router_check.exe: could not be read: the host range is outside its image' <<<"$windows_out"; then
  echo "ok   no FOLDER: the folder router_check.exe lies in"
else
  fail "no FOLDER: Windows exit $windows_status, native exit $native_status:"
  echo "$windows_out"
fi
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
