#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) and prints its figures and ratios against its peers.
#   scripts/bench.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
status=0
for runner in "$root"/bench/*/run.sh; do
  [ -x "$runner" ] || continue
  name=$(basename "$(dirname "$runner")")
  echo "=== benchmark: $name ==="
  "$runner" "$build/native" || { echo "benchmark $name failed"; status=1; }
  echo
done
exit $status
