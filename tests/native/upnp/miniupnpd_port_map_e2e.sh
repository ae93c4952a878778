#!/usr/bin/env bash
# The other ways to a mapping against the real router daemon (miniupnpd) in namespaces of our
# own, cross-checked with independent clients (natpmpc, upnpc) and the router's nft rules:
#   PCP/NAT-PMP only: public address as natpmpc sees it, PCP and NAT-PMP maps of UDP 3658 in the
#     router's forwarding and gone after release, the trigger's fallback maps by PCP;
#   IGD version 2 only: the version-2 walk and add, listed by upnpc, and the trigger's fallback;
#   a router whose internet side is not public: refused, with its address in PCP's answer;
#   a silent gateway: the trigger ends within its deadline;
#   a busy LAN (six other devices answering every search first, twice each) beside a version-1
#     and a version-2 router: the search by name finds the router, tried first, and the trigger
#     maps through it, with the time the attempt took printed.
# usage: miniupnpd_port_map_e2e.sh PORT_MAP_PROBE BUSY_LAN_DEVICES
set -u
probe=$1
busy_lan_devices=${2:-}
[ -x "$probe" ] || { echo "missing program: $probe"; exit 1; }
[ -x "$busy_lan_devices" ] || { echo "missing program: $busy_lan_devices"; exit 1; }
[ "$(id -u)" = 0 ] && command -v miniupnpd >/dev/null && command -v upnpc >/dev/null && command -v nft >/dev/null &&
  command -v natpmpc >/dev/null || { echo "SKIPPED: needs root, miniupnpd, upnpc, natpmpc and nft"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../test_peers/router/miniupnpd_env.sh
source "$here/../../../test_peers/router/miniupnpd_env.sh"
# shellcheck source=../../lib/check.sh
source "$here/../../lib/check.sh"
at_exit router_down
at_exit busy_lan_down
in_client() { ip netns exec "$CLIENT_NS" "$@"; }
forwarded_3658() { router_forwards 3658 "$CLIENT_IP"; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<< "$2" | head -n 1; }
# The trigger's line, and its time within the attempt's 6 s and a margin for a busy machine.
trigger_within() {  # LIMIT_MS -> the trigger's output
  local line took
  line=$(in_client timeout 30 "$probe" trigger "$CLIENT_IP")
  took=$(field took_ms "$line")
  [ -n "$took" ] && [ "$took" -le "$1" ] || fail "trigger took ${took:-?} ms (limit $1): $line"
  echo "$line"
}

# --- PCP and NAT-PMP only ---
router_up v1 upnp=no natpmp=yes || exit 1
line=$(in_client "$probe" gateway)
[ "$line" = "gateway=$ROUTER_LAN_IP local=$CLIENT_IP" ] && ok "default gateway: $line" || fail "gateway: $line"

line=$(in_client "$probe" public)
theirs=$(in_client timeout 20 natpmpc -g "$ROUTER_LAN_IP" 2>&1 | sed -n 's/.*Public IP address *: *\([0-9.]*\).*/\1/p')
[ "$(field external_address "$line")" = "$ROUTER_WAN_IP" ] && [ "$theirs" = "$ROUTER_WAN_IP" ] &&
  ok "public address $ROUTER_WAN_IP, as natpmpc sees it" || fail "public address: ours '$line', natpmpc '$theirs'"

line=$(in_client "$probe" announce "$CLIENT_IP")
[ "$line" = "announce server=pcp" ] && ok "the gateway's server answers ANNOUNCE: it speaks PCP" || fail "announce: $line"

for protocol in pcp natpmp; do
  map=$(in_client "$probe" map "$protocol" "$CLIENT_IP")
  [ "$(field result "$map")" = 0 ] && [ "$(field external_port "$map")" = 3658 ] || fail "$protocol map: $map"
  [ "$protocol" = pcp ] && { [ "$(field external_address "$map")" = "$ROUTER_WAN_IP" ] || fail "pcp address: $map"; }
  forwarded_3658 && ok "$protocol maps UDP 3658 into the router's forwarding" || { fail "$protocol: no rule: $map"; router_rules; }
  released=$(in_client "$probe" release "$protocol" "$CLIENT_IP" "$(field nonce "$map")" 3658)
  [ "$(field result "$released")" = 0 ] && ! forwarded_3658 && ok "$protocol release removes it" ||
    { fail "$protocol release: $released"; router_rules; }
done
# natpmpc, an independent client on the same machine, and our NAT-PMP requests act on each
# other's mappings: NAT-PMP knows a mapping by its internal port.
in_client "$probe" map natpmp "$CLIENT_IP" >/dev/null
in_client timeout 20 natpmpc -g "$ROUTER_LAN_IP" -a 0 3658 udp 0 >/dev/null 2>&1
forwarded_3658 && { fail "natpmpc did not delete our mapping"; router_rules; } || ok "our NAT-PMP mapping deleted by natpmpc"
in_client timeout 20 natpmpc -g "$ROUTER_LAN_IP" -a 3658 3658 udp 3600 >/dev/null 2>&1
forwarded_3658 || fail "natpmpc's own mapping is not in the forwarding"
released=$(in_client "$probe" release natpmp "$CLIENT_IP" 0 0)
forwarded_3658 && fail "natpmpc's mapping survived our release: $released" || ok "natpmpc's mapping released by ours"

line=$(trigger_within 6500)
[ "$(field mapped "$line")" = "$CLIENT_IP" ] && forwarded_3658 && ok "PCP-only router: trigger maps by fallback ($line)" ||
  fail "PCP-only trigger: $line"
router_down

# --- IGD version 2 only ---
router_up v2 || exit 1
upnp_list() { in_client timeout 20 upnpc -u "$DESC_URL" -l 2>/dev/null | grep -E "3658->$CLIENT_IP:3658 *'VORSK'"; }
line=$(in_client "$probe" v2 "$DESC_URL" "$CLIENT_IP")
[ "$(field service "$line")" = urn:schemas-upnp-org:service:WANIPConnection:2 ] && [ "$(field entry_client "$line")" = "$CLIENT_IP" ] &&
  upnp_list >/dev/null && ok "version-2 walk and add, listed by upnpc" || fail "v2: $line"
in_client timeout 20 upnpc -u "$DESC_URL" -d 3658 UDP >/dev/null 2>&1
upnp_list >/dev/null && fail "upnpc could not delete the mapping"
line=$(trigger_within 6500)
# The search by name has found the version-2 service long before the version-1 steps give up
# (about 5 s here), so the fallback's add has the rest of the attempt.
[ "$(field mapped "$line")" = "$CLIENT_IP" ] && upnp_list >/dev/null && ok "version-2 router: trigger maps by fallback ($line)" ||
  fail "v2 trigger: $line"
echo "figure version-2 router: the attempt held the trigger $(field took_ms "$line") ms of its 6000"
router_down

# --- the router's internet side is not public ---
router_up v1 upnp=no natpmp=yes wan_ip=100.64.0.2 || exit 1
line=$(in_client "$probe" map pcp "$CLIENT_IP")
[ "$(field result "$line")" = 8 ] && [ "$(field external_address "$line")" = 100.64.0.2 ] &&
  ok "private internet side: PCP refuses and names 100.64.0.2" || fail "private WAN pcp: $line"
line=$(trigger_within 6500)
[ "$(field mapped "$line")" = none ] && ok "private internet side: nothing mapped ($line)" || fail "private WAN trigger: $line"
router_down

# --- a gateway that answers nothing ---
router_up v1 upnp=no natpmp=no || exit 1
line=$(trigger_within 6500)
[ "$(field mapped "$line")" = none ] && ok "silent gateway: trigger ends within its deadline ($line)" ||
  fail "silent trigger: $line"

router_down

# --- a busy LAN: six other devices answer every search first, twice each ---
for version in v1 v2; do
  router_up "$version" || exit 1
  busy_lan_up "$busy_lan_devices" || exit 1
  service_wanted=urn:schemas-upnp-org:service:WANIPConnection:1
  [ "$version" = v2 ] && service_wanted=urn:schemas-upnp-org:service:WANIPConnection:2
  line=$(in_client "$probe" search)
  # The router's address is the default gateway: its answers (its setup device's and its own) go
  # before the five others', and only the daemon's description names a WAN connection service.
  [ "$(field service "$line")" = "$service_wanted" ] && [ "$(field describe_url "$line")" = "$DESC_URL" ] &&
    [[ "$(field first_tried "$line")" == "http://$ROUTER_LAN_IP:"* ]] && [ "$(field tried "$line")" -le 2 ] &&
    ok "busy LAN ($version): the search by name finds the router first ($line)" || fail "busy LAN $version search: $line"
  line=$(trigger_within 6500)
  [ "$(field mapped "$line")" = "$CLIENT_IP" ] && upnp_list >/dev/null &&
    ok "busy LAN ($version): trigger maps UDP 3658 through the router ($line)" || fail "busy LAN $version trigger: $line"
  echo "figure busy LAN ($version): the attempt held the trigger $(field took_ms "$line") ms of its 6000"
  busy_lan_down
  counts=$(tail -n 1 "$BUSY_LAN_LOG")
  [ "$(field searches "$counts")" -gt 0 ] 2>/dev/null && ok "busy LAN ($version): the devices answered ($counts)" ||
    fail "busy LAN $version: the devices saw no search ($counts)"
  router_down
done

check_done
