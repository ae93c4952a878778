#!/usr/bin/env bash
# The local-address trigger with the real UPNPNAT against a real router daemon (miniupnpd) in
# namespaces of our own: a reported address is mapped once (UDP 3658 -> A:3658 "VORSK"), the
# same address again makes no UPnP traffic at all, and a new address is mapped again.
# usage: netns_upnp_mapping.sh PROBES_PROGRAM
set -u
probes=$1
[ -x "$probes" ] || { echo "missing program: $probes"; exit 1; }
[ "$(id -u)" = 0 ] && command -v miniupnpd >/dev/null && command -v upnpc >/dev/null && command -v nft >/dev/null ||
  { echo "SKIPPED: needs root, miniupnpd, upnpc and nft"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../test_peers/router/miniupnpd_env.sh
source "$here/../../../test_peers/router/miniupnpd_env.sh"
# shellcheck source=../../lib/check.sh
source "$here/../../lib/check.sh"
at_exit router_down
router_up v1 || exit 1

# Count what reaches the router from the LAN: SSDP searches and HTTP (description and SOAP).
ip netns exec "$RTR_NS" nft -f - <<'NFT' || exit 1
table inet onlinecount {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "lan0" udp dport 1900 counter
    iifname "lan0" tcp dport 5000 tcp flags syn counter
  }
}
NFT
router_traffic() {
  ip netns exec "$RTR_NS" nft list chain inet onlinecount input | awk '/counter/ {for (i = 1; i <= NF; i++) if ($i == "packets") s += $(i + 1)} END {print s + 0}'
}
mappings() {
  ip netns exec "$CLIENT_NS" timeout 20 upnpc -u "$DESC_URL" -l 2>/dev/null | grep -E '^ *[0-9]+ UDP'
}

coproc PROBE { ip netns exec "$CLIENT_NS" "$probes" map; }
probe_pid=$PROBE_PID
started "$probe_pid"
report() {  # address -> the probe's line
  local line
  echo "$1" >&"${PROBE[1]}"
  read -r -t 60 line <&"${PROBE[0]}" || line="(no reply)"
  echo "$line"
}

line=$(report "$CLIENT_IP")
[ "$line" = "reported=$CLIENT_IP passed=same mapped=$CLIENT_IP" ] || fail "first report: $line"
mappings | grep -q "3658->$CLIENT_IP:3658 *'VORSK'" || { fail "no mapping to $CLIENT_IP"; mappings; }

before=$(router_traffic)
line=$(report "$CLIENT_IP")
[ "$line" = "reported=$CLIENT_IP passed=same mapped=$CLIENT_IP" ] || fail "same address: $line"
after=$(router_traffic)
[ "$before" = "$after" ] || fail "same address made traffic ($before -> $after packets)"
[ "$before" -gt 0 ] || fail "the traffic counter saw nothing of the first mapping"

# The machine moves to another LAN address; the router refuses one external port for two
# clients, so the old mapping goes first (as its lease would), then the new address is mapped.
ip netns exec "$CLIENT_NS" timeout 20 upnpc -u "$DESC_URL" -d 3658 UDP >/dev/null 2>&1
new_ip=192.168.77.11
ip netns exec "$CLIENT_NS" sysctl -q -w net.ipv4.conf.eth0.promote_secondaries=1
ip -n "$CLIENT_NS" addr add "$new_ip/24" dev eth0
ip -n "$CLIENT_NS" addr del "$CLIENT_IP/24" dev eth0
ip -n "$CLIENT_NS" route replace default via "$ROUTER_LAN_IP"
line=$(report "$new_ip")
[ "$line" = "reported=$new_ip passed=same mapped=$new_ip" ] || fail "new address: $line"
ip -n "$CLIENT_NS" addr add "$CLIENT_IP/24" dev eth0  # upnpc lists from the first address
mappings | grep -q "3658->$new_ip:3658 *'VORSK'" || { fail "no mapping to $new_ip"; mappings; }

exec {PROBE[1]}>&-
wait "$probe_pid" 2>/dev/null
finished "$probe_pid"
[ "$(check_failures)" = 0 ] && ok "map, same address quiet, new address mapped"
check_done
