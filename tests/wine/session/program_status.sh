#!/usr/bin/env bash
# The least a Windows-side test does: in its Wine session, start one Windows program that prints
# a line and ends with a status of its own. Its output and its status must come back to the
# caller unchanged, wherever the session runs (here, or in the emulated guest), and the session's
# network holds loopback only (a plug-in loaded outside a test's namespaces must not reach the
# real address service). Its time is the fixed cost of every Wine test.
set -uo pipefail
: "${PROJECT_ROOT:?}"
source "$PROJECT_ROOT/scripts/wine_env.sh"
# shellcheck source=../../lib/check.sh
source "$PROJECT_ROOT/tests/lib/check.sh"
[ -f "${WINE_SESSION_FILE:-}" ] && [ -n "${DISPLAY:-}" ] ||
  { echo "program_status.sh runs in a Wine session: scripts/windows_run.sh $0"; exit 2; }
raw=$(mktemp)
at_exit 'rm -f "$raw"'
status=0
timeout "$(scaled 120)" wine cmd /c "echo windows side %PROCESSOR_ARCHITECTURE%& exit 7" >"$raw" 2>/dev/null || status=$?
out=$(tr -d '\r' < "$raw")
echo "$out"
[ "$status" -eq 7 ] || abort "the program's status came back as $status, not 7"
grep -qx "windows side x86" <<<"$out" || abort "the program's line did not come back"
# (Links that a kernel module adds to every namespace, a tunnel's, may be there, down and bare.)
outside=$(ip -o addr show | awk '$2 != "lo" {print $2, $4}' | sort -u | tr '\n' ' ')
[ -z "$outside" ] || abort "the session's network has addresses beyond loopback: $outside"
[ -z "$(ip route show default; ip -6 route show default)" ] || abort "the session's network has a default route"
ok "a Windows program's line and status came back from its Wine session, whose network is loopback only"
