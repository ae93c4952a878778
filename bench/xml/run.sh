#!/usr/bin/env bash
# Runs the XML parse-and-walk benchmark and prints MB/s per parser and our ratio to each.
#   bench/xml/run.sh BUILD_NATIVE_DIR
set -euo pipefail
build=${1:?usage: run.sh BUILD_NATIVE_DIR}
program=$(find "$build" -type f -name xml_bench -perm -u+x | head -n 1)
if [ -z "$program" ]; then
  cmake --build "$build" --target xml_bench >/dev/null
  program=$(find "$build" -type f -name xml_bench -perm -u+x | head -n 1)
fi
[ -n "$program" ] || { echo "xml_bench not built in $build" >&2; exit 1; }
exec "$program" --benchmark_min_time=0.3
