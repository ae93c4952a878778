#!/usr/bin/env bash
# The Windows build of the port-mapping pieces under Wine, as the LAN client of a real router
# daemon that speaks only PCP and NAT-PMP: IP Helper names the router as the default gateway,
# and the Winsock exchanges get the public address and map UDP 3658 (seen in the router's rules).
# WINDOWS_BIN and PROJECT_ROOT come from CTest.
set -uo pipefail
source "$PROJECT_ROOT/scripts/wine_env.sh"
# shellcheck source=../../lib/check.sh
source "$PROJECT_ROOT/tests/lib/check.sh"
[ "$(id -u)" = 0 ] || abort "needs root for network namespaces"
command -v miniupnpd >/dev/null && command -v nft >/dev/null || abort "miniupnpd or nft is not installed"
work=$(mktemp -d "${TMPDIR:-/tmp}/port-map-wine-$$-XXXX")
template=$WINEPREFIX
export WINEPREFIX=$work/prefix
source "$PROJECT_ROOT/test_peers/router/miniupnpd_env.sh"
cleanup() {
  [ -n "${CLIENT_NS:-}" ] && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1
  router_down
  rm -rf "$work"
}
at_exit cleanup
ensure_wine_prefix_at "$template"
copy_wine_prefix "$template" "$WINEPREFIX"
router_up v1 upnp=no natpmp=yes || abort "router did not come up"
# Wine runs inside the client namespace, its server included, so its sockets and routes are there.
out=$(cd "$WINDOWS_BIN" && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
        timeout "$(scaled 120)" wine port_map_wine_probe.exe | tr -d '\r')
echo "$out"
grep -qx "gateway=$ROUTER_LAN_IP local=$CLIENT_IP" <<<"$out" || fail "default gateway"
grep -qx "public answered=1 result=0 external_port=0 external_address=$ROUTER_WAN_IP" <<<"$out" || fail "public address"
grep -qx "pcp answered=1 result=0 external_port=3658 external_address=$ROUTER_WAN_IP" <<<"$out" || fail "pcp map"
grep -qx "natpmp answered=1 result=0 external_port=3658 external_address=none" <<<"$out" || fail "natpmp map"
router_forwards 3658 "$CLIENT_IP" ||
  fail "no rule in the router's forwarding"
[ "$(check_failures)" = 0 ] && ok "port map under Wine"
check_done
