#!/usr/bin/env bash
# router_check.exe doctor under Wine against the real router daemon in namespaces: the Windows
# build's own gateway look-up (IP Helper), SSDP, UPnP version 2, PCP and the verdict. Few
# set-ups: each starts Wine afresh in its namespace, minutes where Wine runs emulated; the
# verdict itself is portable and tested natively in every set-up. Then the adapters as IP
# Helper lists them under Wine: a Linux tun device (Wine gives IfType 1, IF_TYPE_OTHER, and the
# interface name as friendly name and description) and a veth (IfType 6), the game's address on
# each and on the router's LAN.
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
off_lan='^verdict: not reachable: the game'"'"'s address'
# name | router_up arguments | preparation after it | GAME_ADDRESS (empty: none given) |
# exit status | verdict line (ERE) | "adapters:" line (ERE)
rows=(
  "igd_v2_only|v2|||0|$ready UPnP \(IGD version 2\)\$|^adapters: +the game's address 192\.168\.77\.10 is on eth0, which leads to the router\$"
  "upnp_off_pcp_natpmp_on|v1 upnp=no natpmp=yes|||0|$ready PCP\$|^adapters: "
  "game_on_the_tunnel|v1|client_adapters_up|$CLIENT_TUNNEL_IP|1|$off_lan 10\.8\.0\.2 is on tun0 \(VPN or tunnel\), not on the router's network \(192\.168\.77\.0/24 on eth0\): players would be sent there\$|^adapters: +the game's address 10\.8\.0\.2 is on tun0 \(VPN or tunnel\)"
  "game_on_the_virtual_switch|v1|client_adapters_up|$CLIENT_VSWITCH_IP|1|$off_lan 172\.31\.5\.1 is on veth-vm0 \(virtual switch\), not on the router's network|^adapters: +the game's address 172\.31\.5\.1 is on veth-vm0 \(virtual switch\)"
  "game_on_the_router_lan|v1|client_adapters_up|$CLIENT_IP|0|$ready UPnP \(IGD version 1\)\$|^adapters: +the game's address 192\.168\.77\.10 is on eth0, which leads to the router\$"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name up_args prepare game_address want_status want_line want_adapters <<<"$row"
  # shellcheck disable=SC2086
  router_up $up_args || { echo "FAIL $name: the router did not come up"; failures=$((failures + 1)); router_down; continue; }
  if [ -n "$prepare" ] && ! "$prepare"; then
    echo "FAIL $name: $prepare failed"; failures=$((failures + 1)); router_down; continue
  fi
  # Wine runs inside the client namespace, its server included, so its sockets live there.
  # shellcheck disable=SC2086
  out=$(cd "$WINDOWS_BIN" && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
          timeout "$(scaled 60)" wine router_check.exe doctor $game_address | tr -d '\r')
  status=$?
  stop_wine
  router_down
  line=$(grep '^verdict: ' <<<"$out")
  adapters=$(grep '^adapters: ' <<<"$out")
  took=$(sed -n 's/^took \([0-9.]*\) s$/\1/p' <<<"$out")
  # With the extra adapters, each is listed with its kind below the "adapters:" line.
  details_ok=1
  if [ -n "$prepare" ]; then
    for detail in "eth0 192\.168\.77\.10/24: leads to the router" "tun0 10\.8\.0\.2/24: VPN or tunnel" \
                  "veth-vm0 172\.31\.5\.1/24: virtual switch"; do
      grep -A4 '^adapters: ' <<<"$out" | grep -qE -- "^ +$detail" || details_ok=0
    done
  fi
  # The tool's own clock: its waits are bounded in real time, wherever it runs.
  if [ "$status" -eq "$want_status" ] && grep -qE -- "$want_line" <<<"$line" && [ -n "$took" ] &&
     [ "$(grep -c '^adapters: ' <<<"$out")" -eq 1 ] && grep -qE -- "$want_adapters" <<<"$adapters" &&
     [ "$details_ok" = 1 ] && awk -v t="$took" 'BEGIN { exit !(t < 8) }'; then
    echo "ok   $name: exit $status, took $took s: $line"
    echo "     $(tr -s ' ' <<<"$adapters")"
  else
    echo "FAIL $name: exit $status (wanted $want_status), output:"
    echo "$out"
    failures=$((failures + 1))
  fi
done
# What IP Helper gives under Wine for the Linux links, and the kind each gets: printed whole,
# the kinds checked (the type numbers are Wine's to choose).
if router_up v1 && client_adapters_up; then
  out=$(cd "$WINDOWS_BIN" && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
          timeout "$(scaled 60)" wine router_check.exe adapters | tr -d '\r')
  stop_wine
  sed 's/^/     /' <<<"$out"
  kinds_ok=1
  for want in "^eth0 192\.168\.77\.10/24: leads to the router \(IfType [0-9]+\)\$" \
              "^tun0 10\.8\.0\.2/24: VPN or tunnel \(IfType [0-9]+\)\$" \
              "^veth-vm0 172\.31\.5\.1/24: virtual switch \(IfType [0-9]+\)\$" \
              "^route toward the internet from: 192\.168\.77\.10\$"; do
    grep -qE -- "$want" <<<"$out" || { echo "FAIL adapters: no line $want"; kinds_ok=0; }
  done
  [ "$kinds_ok" = 1 ] && echo "ok   adapters: the kinds of Wine's adapters" || failures=$((failures + 1))
else
  echo "FAIL adapters: the set-up did not come up"; failures=$((failures + 1))
fi
router_down
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
