#!/usr/bin/env bash
# router_check.exe doctor under Wine against the real router daemon in namespaces: the Windows
# build's own gateway look-up (IP Helper), SSDP, UPnP versions 1 and 2, PCP, the verdict and the
# "same network:" line (Winsock's own bind and loop-back through a router with hairpin NAT, and
# one without). Few set-ups: each starts Wine afresh in its namespace, minutes where Wine
# runs emulated; the verdict itself is portable and tested natively in every set-up. The
# hairpin one runs router_check.exe without a command, as a double-click does, its input a pipe
# that stays open: it must run the doctor and not wait for Enter. Then the adapters as IP Helper
# lists them under Wine: a Linux tun device (Wine gives IfType 1, IF_TYPE_OTHER, and the
# interface name as friendly name and description) and a veth (IfType 6), the game's address on
# each and on the router's LAN.
# Wine's own firewall answers "not implemented" for the profiles and has no rules: the doctor
# must say it could not be read, and a healthy router stays ready.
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
no_loop='^same network: the router does not loop back \(no hairpin NAT\): friends on this network should type this PC.s LAN address, 192\.168\.77\.10, in the window.s IP Address field$'
loops_back='^same network: friends on this network can join through the public address 11\.22\.33\.2$'
off_lan='^verdict: not reachable: the game'"'"'s address'
on_lan='^adapters: +the game'"'"'s address 192\.168\.77\.10 is on eth0, which leads to the router$'
# name | router_up arguments | preparation after it | command (and GAME_ADDRESS) | exit status |
# verdict line (ERE) | same network line (ERE) | "adapters:" line (ERE)
rows=(
  "igd_v2_only|v2||doctor|0|$ready UPnP \(IGD version 2\)\$|$no_loop|$on_lan"
  "upnp_off_pcp_natpmp_on|v1 upnp=no natpmp=yes||doctor|0|$ready PCP\$|$no_loop|$on_lan"
  "igd_v1_hairpin_no_command|v1 hairpin=yes|||0|$ready UPnP \(IGD version 1\)\$|$loops_back|$on_lan"
  "game_on_the_tunnel|v1|client_adapters_up|doctor $CLIENT_TUNNEL_IP|1|$off_lan 10\.8\.0\.2 is on tun0 \(VPN or tunnel\), not on the router's network \(192\.168\.77\.0/24 on eth0\): players would be sent there\$|^same network: |^adapters: +the game's address 10\.8\.0\.2 is on tun0 \(VPN or tunnel\)"
  "game_on_the_virtual_switch|v1|client_adapters_up|doctor $CLIENT_VSWITCH_IP|1|$off_lan 172\.31\.5\.1 is on veth-vm0 \(virtual switch\), not on the router's network|^same network: |^adapters: +the game's address 172\.31\.5\.1 is on veth-vm0 \(virtual switch\)"
  "game_on_the_router_lan|v1|client_adapters_up|doctor $CLIENT_IP|0|$ready UPnP \(IGD version 1\)\$|$no_loop|$on_lan"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name up_args prepare command want_status want_line want_same want_adapters <<<"$row"
  # shellcheck disable=SC2086
  router_up $up_args || { fail "$name: the router did not come up"; router_down; continue; }
  if [ -n "$prepare" ] && ! "$prepare"; then
    fail "$name: $prepare failed"; router_down; continue
  fi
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
     grep -qE -- "$want_same" <<<"$same" && [ "$(grep -c '^verdict: ' <<<"$out")" -eq 1 ] &&
     grep -qE '^firewall: could not be read \(.*\): .*not counted in the verdict$' <<<"$firewall_line" &&
     [ "$(grep -c '^firewall: ' <<<"$out")" -eq 1 ] &&
     [ "$(grep -c '^adapters: ' <<<"$out")" -eq 1 ] && grep -qE -- "$want_adapters" <<<"$adapters" &&
     [ "$details_ok" = 1 ] && awk -v t="$took" 'BEGIN { exit !(t < 8) }'; then
    ok "$name: exit $status, took $took s: $line"
    echo "     $name: $same"
    echo "     $name: $firewall_line"
    echo "     $name: $(tr -s ' ' <<<"$adapters")"
  else
    fail "$name: exit $status (wanted $want_status), output:"
    echo "$out"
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
    grep -qE -- "$want" <<<"$out" || { fail "adapters: no line $want"; kinds_ok=0; }
  done
  [ "$kinds_ok" = 1 ] && ok "adapters: the kinds of Wine's adapters"
else
  fail "adapters: the set-up did not come up"
fi
router_down
check_done
