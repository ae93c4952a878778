#!/usr/bin/env bash
# One bounded libFuzzer pass: fuzz_pass.sh PROGRAM SEED_CORPUS_DIR SECONDS
# Works on a scratch copy of the seeds so the repository's corpus stays as committed.
set -euo pipefail
program=$1 seeds=$2 seconds=${FUZZ_SECONDS:-$3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
[ -d "$seeds" ] && cp -r "$seeds"/. "$work/corpus/"
cd "$work"
exec "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus
