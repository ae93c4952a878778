#!/usr/bin/env bash
# router_check.exe doctor under Wine against the real router daemon in namespaces: the Windows
# build's own gateway look-up (IP Helper), SSDP, UPnP versions 1 and 2, PCP, the verdict and the
# "same network:" line (Winsock's own bind and loop-back through a router with hairpin NAT, and
# one without). Three set-ups only: each starts Wine afresh in its namespace, minutes where Wine
# runs emulated; the verdict itself is portable and tested natively in every set-up. The
# hairpin one runs router_check.exe without a command, as a double-click does, its input a pipe
# that stays open: it must run the doctor and not wait for Enter.
# Wine's own firewall answers "not implemented" for the profiles and has no rules: the doctor
# must say it could not be read, and a healthy router stays ready.
# WINDOWS_BIN and PROJECT_ROOT come from CTest (wine_test).
set -uo pipefail
BUILD=$(cd "$WINDOWS_BIN/../.." && pwd)
source "$PROJECT_ROOT/scripts/wine_env.sh"
# shellcheck source=../../test_peers/router/miniupnpd_env.sh
source "$PROJECT_ROOT/test_peers/router/miniupnpd_env.sh"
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

failures=0
ready='^verdict: hosting is ready: the router forwards UDP 3658 on its public address 11\.22\.33\.2 to this machine \(192\.168\.77\.10\) through'
no_loop='^same network: the router does not loop back \(no hairpin NAT\): friends on this network should type this PC.s LAN address, 192\.168\.77\.10, in the window.s IP Address field$'
loops_back='^same network: friends on this network can join through the public address 11\.22\.33\.2$'
# name | router_up arguments | command | exit status | verdict line (ERE) | same network line (ERE)
rows=(
  "igd_v2_only|v2|doctor|0|$ready UPnP \(IGD version 2\)\$|$no_loop"
  "upnp_off_pcp_natpmp_on|v1 upnp=no natpmp=yes|doctor|0|$ready PCP\$|$no_loop"
  "igd_v1_hairpin_no_command|v1 hairpin=yes||0|$ready UPnP \(IGD version 1\)\$|$loops_back"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name up_args command want_status want_line want_same <<<"$row"
  # shellcheck disable=SC2086
  router_up $up_args || { echo "FAIL $name: the router did not come up"; failures=$((failures + 1)); router_down; continue; }
  # Wine runs inside the client namespace, its server included, so its sockets live there.
  # Standard input a pipe that stays open and sends nothing: a wait for Enter would run into
  # the timeout.
  exec {held}< <(sleep "$(scaled 70)")
  held_pid=$!
  # shellcheck disable=SC2086
  out=$(cd "$WINDOWS_BIN" && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
          timeout "$(scaled 60)" wine router_check.exe $command <&"$held" | tr -d '\r')
  status=$?
  exec {held}<&-
  kill "$held_pid" 2>/dev/null
  stop_wine
  router_down
  line=$(grep '^verdict: ' <<<"$out")
  same=$(grep '^same network: ' <<<"$out")
  firewall_line=$(grep '^firewall: ' <<<"$out")
  took=$(sed -n 's/^took \([0-9.]*\) s$/\1/p' <<<"$out")
  # The tool's own clock: its waits are bounded in real time, wherever it runs.
  if [ "$status" -eq "$want_status" ] && grep -qE -- "$want_line" <<<"$line" && [ -n "$took" ] &&
     grep -qE -- "$want_same" <<<"$same" && [ "$(grep -c '^verdict: ' <<<"$out")" -eq 1 ] &&
     grep -qE '^firewall: could not be read \(.*\): .*not counted in the verdict$' <<<"$firewall_line" &&
     [ "$(grep -c '^firewall: ' <<<"$out")" -eq 1 ] &&
     awk -v t="$took" 'BEGIN { exit !(t < 8) }'; then
    echo "ok   $name: exit $status, took $took s: $line"
    echo "     $name: $same"
    echo "     $name: $firewall_line"
  else
    echo "FAIL $name: exit $status (wanted $want_status), output:"
    echo "$out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
