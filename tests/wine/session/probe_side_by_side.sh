#!/usr/bin/env bash
# Where the Windows side runs is decided by each test as it starts (can_run_i386), and tests
# start side by side. Many callers at once must all get the same answer: a wrong "no" sends a
# test into the emulated guest with a native time limit.
set -uo pipefail
: "${PROJECT_ROOT:?}"
BUILD=$(mktemp -d)
trap 'rm -rf "$BUILD"' EXIT
source "$PROJECT_ROOT/scripts/wine_env.sh"
callers=48
for ((i = 0; i < callers; i++)); do
  ( if can_run_i386; then echo runs; else echo refused; fi ) > "$BUILD/answer.$i" &
done
wait
answers=$(cat "$BUILD"/answer.*)
sort <<<"$answers" | uniq -c
[ "$(wc -l <<<"$answers")" -eq "$callers" ] || { echo "FAIL: not every caller answered"; exit 1; }
[ "$(sort -u <<<"$answers" | wc -l)" -eq 1 ] || { echo "FAIL: callers side by side got different answers"; exit 1; }
leftovers=$(find "$BUILD" -name '.i386-probe*' | wc -l)
[ "$leftovers" -eq 0 ] || { echo "FAIL: $leftovers probe files left behind"; exit 1; }
echo "ok: $callers callers side by side got one answer"
