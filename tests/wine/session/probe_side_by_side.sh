#!/usr/bin/env bash
# Where the Windows side runs is decided by each test as it starts (can_run_i386), and tests
# start side by side. Many callers at once must all get the same answer: a wrong "no" sends a
# test into the emulated guest with a native time limit.
set -uo pipefail
: "${PROJECT_ROOT:?}"
# shellcheck source=../../lib/check.sh
source "$PROJECT_ROOT/tests/lib/check.sh"
BUILD=$(mktemp -d)
at_exit 'rm -rf "$BUILD"'
source "$PROJECT_ROOT/scripts/wine_env.sh"
callers=48
for ((i = 0; i < callers; i++)); do
  ( if can_run_i386; then echo runs; else echo refused; fi ) > "$BUILD/answer.$i" &
done
wait
answers=$(cat "$BUILD"/answer.*)
sort <<<"$answers" | uniq -c
[ "$(wc -l <<<"$answers")" -eq "$callers" ] || abort "not every caller answered"
[ "$(sort -u <<<"$answers" | wc -l)" -eq 1 ] || abort "callers side by side got different answers"
leftovers=$(find "$BUILD" -name '.i386-probe*' | wc -l)
[ "$leftovers" -eq 0 ] || abort "$leftovers probe files left behind"
ok "$callers callers side by side got one answer"
