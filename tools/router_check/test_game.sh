#!/usr/bin/env bash
# router_check game over every folder set-up of the tests: the exit status (0 only where the
# build the plug-in patches lies), the header, the game: and loader: lines in that order, the
# executables left unwritten; the no-argument form checks the folder router_check lies in; a
# wrong call is a usage error. With --table, prints each set-up's lines and exit status instead
# (for a report) and checks nothing.
#   test_game.sh [--table] ROUTER_CHECK WRITE_GAME_FOLDERS
set -uo pipefail
table=0
if [ "${1:-}" = --table ]; then table=1; shift; fi
tool=$1
writer=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/router-check-game-$$-XXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

"$writer" "$work/sets" > "$work/list" || { echo "FAIL: the fixture writer failed"; exit 1; }

if [ "$table" = 1 ]; then
  while IFS=$'\t' read -r name description; do
    out=$("$tool" game "$work/sets/$name"); status=$?
    printf '%s (%s): exit %s\n' "$name" "$description" "$status"
    sed 1d <<<"$out" | grep -v '^what to do: \|^            ' | sed 's/^/    /'
  done < "$work/list"
  exit 0
fi

# name -> wanted exit status: the build the plug-in patches is there, or not.
while IFS=$'\t' read -r name description; do
  folder=$work/sets/$name
  case $name in patched_*|two_executables) want=0 ;; *) want=1 ;; esac
  sums_before=$(cd "$folder" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
  out=$("$tool" game "$folder" 2>&1); status=$?
  sums_after=$(cd "$folder" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
  ok=1
  [ "$status" -eq "$want" ] || { ok=0; echo "(exit $status, wanted $want)"; }
  [ "$(sed -n 1p <<<"$out")" = "router_check game: can the plug-in work in $folder?" ] || { ok=0; echo "(header)"; }
  [ "$(sed -n 2p <<<"$out" | cut -c1-6)" = "game: " ] || { ok=0; echo "(no game: line second)"; }
  [ "$(grep -c '^game: ' <<<"$out")" -eq 1 ] && [ "$(grep -c '^loader: ' <<<"$out")" -eq 1 ] || { ok=0; echo "(one game: and one loader: line)"; }
  # Between the two lines only indented details; the loader's details follow it.
  between=$(sed -n '/^game: /,/^loader: /p' <<<"$out" | sed '1d;$d')
  ! grep -qv '^  ' <<<"$between" || [ -z "$between" ] || { ok=0; echo "(unindented line between game: and loader:)"; }
  [ "$sums_before" = "$sums_after" ] || { ok=0; echo "(a file in the folder changed)"; }
  if [ "$ok" = 1 ]; then echo "ok   $name: exit $status: $(sed -n 2p <<<"$out")"; else fail "$name ($description):"; echo "$out"; fi
done < "$work/list"

# Without FOLDER: the folder router_check lies in, wherever it is started from.
cp "$tool" "$work/sets/patched_asi_in_plugins/router_check"
out=$(cd / && "$work/sets/patched_asi_in_plugins/router_check" game); status=$?
if [ "$status" -eq 0 ] && grep -qxF "router_check game: can the plug-in work in $work/sets/patched_asi_in_plugins?" <<<"$out" &&
   grep -qx 'game: game.exe is the build the plug-in patches' <<<"$out"; then
  echo "ok   no FOLDER: its own folder"
else
  fail "no FOLDER: exit $status:"; echo "$out"
fi
out=$(cd "$work/sets/patched_asi_in_plugins" && "$tool" game); status=$?
grep -qx 'game: no game executable in this folder' <<<"$out" && [ "$status" -eq 1 ] ||
  { fail "no FOLDER from elsewhere: the current folder was taken, not router_check's own:"; echo "$out"; }

# Usage.
"$tool" game a b >/dev/null 2>"$work/err"; status=$?
[ "$status" -eq 2 ] && grep -q 'game takes at most FOLDER' "$work/err" || fail "game with two arguments: exit $status"
"$tool" help | grep -q '^  router_check game \[FOLDER\]$' || fail "the usage text has no game [FOLDER]"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
