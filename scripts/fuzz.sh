#!/usr/bin/env bash
# Longer fuzzing: every fuzz target of the native tree, SECONDS each (default 600).
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1 seconds=${2:-600}
cd "$build/native"
FUZZ_SECONDS=$seconds ctest -L fuzz --output-on-failure --timeout $((seconds + 300))
