#!/usr/bin/env bash
# Runs one program of the Windows tree under 32-bit Wine for a test.
# Exit 77 tells CTest the test was skipped (no 32-bit execution on this machine).
set -u
program=$1; shift
BUILD=${BUILD:-$(cd "$(dirname "$program")/../.." && pwd)}
# shellcheck source=wine_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine_env.sh"
exit_if_no_i386
[ -f "$program" ] || { echo "missing Windows program: $program"; exit 1; }
ensure_wine_prefix
if [ -z "${DISPLAY:-}" ] && [ -f "$BUILD/wine-session" ]; then
  DISPLAY=$(sed -n 's/^DISPLAY=//p' "$BUILD/wine-session"); export DISPLAY
fi
cd "$(dirname "$program")" && exec timeout 600 wine "$program" "$@"
