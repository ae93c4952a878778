#!/usr/bin/env bash
# router_check.exe doctor under Wine against the real router daemon in namespaces: the Windows
# build's own gateway look-up (IP Helper), SSDP, UPnP version 2, PCP and the verdict. Two
# set-ups only: each starts Wine afresh in its namespace, minutes where Wine runs emulated; the
# verdict itself is portable and tested natively in every set-up.
# WINDOWS_BIN and PROJECT_ROOT come from CTest (wine_test).
set -uo pipefail
BUILD=$(cd "$WINDOWS_BIN/../.." && pwd)
source "$PROJECT_ROOT/scripts/wine_env.sh"
# shellcheck source=../../test_peers/router/miniupnpd_env.sh
source "$PROJECT_ROOT/test_peers/router/miniupnpd_env.sh"
# shellcheck source=../../tests/lib/check.sh
source "$PROJECT_ROOT/tests/lib/check.sh"
[ "$(id -u)" = 0 ] || { echo "FAIL: needs root for network namespaces"; exit 1; }
tool=$WINDOWS_BIN/router_check.exe
[ -f "$tool" ] || { echo "FAIL: $tool is missing"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/doctor-wine-$$-XXXX")
template=$WINEPREFIX
export WINEPREFIX=$work/prefix
stop_wine() { [ -n "${CLIENT_NS:-}" ] && ip netns exec "$CLIENT_NS" wineserver -k >/dev/null 2>&1; true; }
cleanup() { stop_wine; router_down; rm -rf "$work"; }
trap cleanup EXIT
ensure_wine_prefix_at "$template"
copy_wine_prefix "$template" "$WINEPREFIX"

ready='^verdict: hosting is ready: the router forwards UDP 3658 on its public address 11\.22\.33\.2 to this machine \(192\.168\.77\.10\) through'
# name | router_up arguments | exit status | verdict line (ERE)
rows=(
  "igd_v2_only|v2|0|$ready UPnP \(IGD version 2\)\$"
  "upnp_off_pcp_natpmp_on|v1 upnp=no natpmp=yes|0|$ready PCP\$"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name up_args want_status want_line <<<"$row"
  # shellcheck disable=SC2086
  router_up $up_args || { fail "$name: the router did not come up"; router_down; continue; }
  # Wine runs inside the client namespace, its server included, so its sockets live there.
  out=$(cd "$WINDOWS_BIN" && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
          timeout "$(scaled 60)" wine router_check.exe doctor | tr -d '\r')
  status=$?
  stop_wine
  router_down
  line=$(grep '^verdict: ' <<<"$out")
  took=$(sed -n 's/^took \([0-9.]*\) s$/\1/p' <<<"$out")
  # The tool's own clock: its waits are bounded in real time, wherever it runs.
  if [ "$status" -eq "$want_status" ] && grep -qE -- "$want_line" <<<"$line" && [ -n "$took" ] &&
     awk -v t="$took" 'BEGIN { exit !(t < 8) }'; then
    ok "$name: exit $status, took $took s: $line"
  else
    fail "$name: exit $status (wanted $want_status), output:"
    echo "$out"
  fi
done
check_done
