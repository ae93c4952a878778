#!/usr/bin/env bash
# The keeper against the real router daemon (miniupnpd) in namespaces of our own, with a look
# every 3 s instead of the plug-in's two minutes:
#   PCP granting 4 s where a day was asked: gone after one lifetime without renewal, still
#     forwarded after several lifetimes with the keeper; the router restarted with its rules
#     and leases gone: the restart seen by the epoch and the port forwarded again;
#   UPnP version 1: the router restarted: the mapping added again; then another machine holds
#     the port: left alone and no longer kept.
# What a restart removed is checked while the router is off: once it serves again, a renewal
# may already have put the rule back.
# Prints how long each re-mapping took after the router served again.
# usage: miniupnpd_keeper_e2e.sh PORT_MAP_PROBE
set -u
probe=$1
[ -x "$probe" ] || { echo "missing program: $probe"; exit 1; }
[ "$(id -u)" = 0 ] && command -v miniupnpd >/dev/null && command -v upnpc >/dev/null && command -v nft >/dev/null ||
  { echo "SKIPPED: needs root, miniupnpd, upnpc and nft"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../test_peers/router/miniupnpd_env.sh
source "$here/../../../test_peers/router/miniupnpd_env.sh"
# shellcheck source=../../lib/check.sh
source "$here/../../lib/check.sh"
keeper_pid=""
out=$(mktemp)
at_exit 'rm -f "$out"'
at_exit router_down
in_client() { ip netns exec "$CLIENT_NS" "$@"; }
forwarded_3658() { router_forwards 3658 "$CLIENT_IP"; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<< "$2" | head -n 1; }
last_line() { tail -n 1 "$out"; }
# Polls CHECK every 0.2 s for at most SECONDS; prints the seconds it took (fractional).
seconds_until() {  # SECONDS CHECK... -> seconds, or nothing when it never held
  local limit=$1 start now
  shift
  start=$(date +%s.%N)
  while :; do
    now=$(date +%s.%N)
    "$@" && { awk -v a="$start" -v b="$now" 'BEGIN { printf "%.1f", b - a }'; return 0; }
    awk -v a="$start" -v b="$now" -v l="$limit" 'BEGIN { exit !(b - a > l) }' && return 1
    sleep 0.2
  done
}
start_keeper() {  # SECONDS: the trigger and then the keeper, in the background
  : > "$out"
  in_client timeout $(($1 + 30)) "$probe" keep "$CLIENT_IP" "$1" 3 > "$out" 2>&1 &
  keeper_pid=$!
  started "$keeper_pid"
  seconds_until 20 grep -q "mapped=$CLIENT_IP" "$out" >/dev/null || fail "the trigger did not map: $(cat "$out")"
}
wait_keeper() {
  wait "$keeper_pid"
  finished "$keeper_pid"
  keeper_pid=""
}

# --- PCP granting 4 s ---
router_up v1 upnp=no natpmp=yes min_lifetime=2 max_lifetime=4 || exit 1
# The fault the keeper is for: a grant nobody renews is gone soon after its lifetime.
in_client "$probe" map pcp "$CLIENT_IP" >/dev/null
forwarded_3658 || fail "a PCP map is not in the forwarding"
gone=$(seconds_until 15 bash -c "! ip netns exec $RTR_NS nft list chain inet upnptest prerouting_miniupnpd | grep -q 'dport 3658 '")
[ -n "$gone" ] && ok "without renewal the 4 s grant is gone after ${gone} s" || fail "an unrenewed 4 s grant stayed"

start_keeper 40
line=$(grep -m1 "mapped=$CLIENT_IP kept=1" "$out")
[ "$(field lifetime "$line")" = 4 ] && ok "the trigger mapped by PCP, granted 4 s ($line)" || fail "first grant: $line"
samples_ok=yes
for sample in 1 2 3 4 5 6; do
  sleep 2.5
  forwarded_3658 || { samples_ok=no; fail "not forwarded at sample $sample ($(last_line))"; }
done
[ "$samples_ok" = yes ] && ok "still forwarded after 15 s, nearly four lifetimes ($(last_line))"
epoch_before=$(field epoch "$(last_line)")
router_power_cut || exit 1
forwarded_3658 && fail "the restart left the rule in place"
router_power_on || exit 1
took=$(seconds_until 15 forwarded_3658)
[ -n "$took" ] && ok "PCP: forwarded again ${took} s after the router came back" || fail "PCP: not forwarded again"
seconds_until 10 bash -c "grep -q 'restarts_seen=[1-9]' '$out'" >/dev/null ||
  fail "the keeper did not see the restart: $(last_line)"
wait_keeper
line=$(last_line)
echo "keeper at the end: $line"
[ "$(field restarts_seen "$line")" -ge 1 ] && [ "$(field epoch "$line")" -lt "${epoch_before:-0}" ] &&
  [ "$(field renewals "$line")" -ge 10 ] && ok "epoch went back ($epoch_before -> $(field epoch "$line")), renewals kept on" ||
  fail "after the restart: $line"
router_down

# --- UPnP version 1 ---
router_up v1 secure_mode=no || exit 1
upnp_names() { in_client timeout 20 upnpc -u "$DESC_URL" -l 2>/dev/null | grep -E "3658->$1:3658 "; }
start_keeper 25
upnp_names "$CLIENT_IP" >/dev/null && ok "the trigger added the mapping ($(grep -m1 mapped= "$out"))" ||
  fail "no mapping after the trigger"
router_power_cut || exit 1
# The daemon is off, so its listing cannot be asked: its rules and its lease file tell.
forwarded_3658 && fail "the restart left the mapping's rule in place"
[ -e "$ROUTER_WORK/leases" ] && grep -q ':3658:' "$ROUTER_WORK/leases" && fail "the restart left the mapping's lease in place"
router_power_on || exit 1
took=$(seconds_until 15 forwarded_3658)
[ -n "$took" ] && upnp_names "$CLIENT_IP" >/dev/null && ok "UPnP: added again ${took} s after the router came back" ||
  fail "UPnP: not added again ($(last_line))"
# Another machine now holds the port: the keeper looks, leaves it and stops keeping it.
in_client timeout 20 upnpc -u "$DESC_URL" -d 3658 UDP >/dev/null 2>&1
in_client timeout 20 upnpc -u "$DESC_URL" -a 192.168.77.20 3658 3658 UDP 86400 >/dev/null 2>&1
upnp_names 192.168.77.20 >/dev/null || fail "upnpc could not map for 192.168.77.20"
seconds_until 15 bash -c "grep -q 'state=taken_by_other' '$out'" >/dev/null &&
  ok "another machine's entry: no longer kept ($(last_line))" || fail "another machine's entry: $(last_line)"
sleep 4
upnp_names 192.168.77.20 >/dev/null && ! upnp_names "$CLIENT_IP" >/dev/null &&
  ok "the other machine's mapping is untouched" || fail "the other machine's mapping changed"
wait_keeper
echo "keeper at the end: $(last_line)"

check_done
