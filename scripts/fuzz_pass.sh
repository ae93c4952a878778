#!/usr/bin/env bash
# One bounded libFuzzer pass: fuzz_pass.sh PROGRAM SEED_CORPUS_DIR SECONDS [INPUT_SECONDS [FLAGS...]]
# INPUT_SECONDS is the time budget of one input (libFuzzer's -timeout, 10 by default): an input
# that takes longer is a finding. FLAGS go to libFuzzer as they are.
# Works on a scratch copy of the seeds so the repository's corpus stays as committed.
set -euo pipefail
program=$1 seeds=$2 seconds=${FUZZ_SECONDS:-$3} input_seconds=${4:-10}
shift 3
[ $# -gt 0 ] && shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
[ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/"
cd "$work"
# At a low priority: the pass runs for a set time whatever it gets, beside the time-sensitive
# tests and, natively, beside the Wine tests: every cycle it takes is one they lose. Not the
# lowest: an input's time budget is wall time, and a pass that got almost nothing would time out
# on ordinary inputs.
exec nice -n 10 "$program" -max_total_time="$seconds" -timeout="$input_seconds" -rss_limit_mb=2048 -print_final_stats=1 "$@" corpus
