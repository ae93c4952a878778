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
exec "$program" -max_total_time="$seconds" -timeout="$input_seconds" -rss_limit_mb=2048 -print_final_stats=1 "$@" corpus
