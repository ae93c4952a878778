#!/usr/bin/env bash
# Runs one program of the Windows tree under 32-bit Wine for a test (where 32-bit code runs:
# natively, or inside the emulated guest through windows_run.sh).
set -u
program=$1; shift
BUILD=${BUILD:-$(cd "$(dirname "$program")/../.." && pwd)}
# shellcheck source=wine_env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine_env.sh"
[ -f "$program" ] || { echo "missing Windows program: $program"; exit 1; }
ensure_wine_prefix
if [ -z "${DISPLAY:-}" ] && [ -f "$WINE_SESSION_FILE" ]; then
  DISPLAY=$(sed -n 's/^DISPLAY=//p' "$WINE_SESSION_FILE"); export DISPLAY
fi
cd "$(dirname "$program")" && exec timeout "$(scaled 120)" wine "$program" "$@"
