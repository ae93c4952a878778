#!/usr/bin/env bash
# router_check doctor against the real router daemon in namespaces, one router set-up per row,
# and against a provider's box behind carrier-grade NAT that accepts every mapping: the verdict
# line, the exit status, what stays on the router afterwards, and that each run ends within 8 s.
# Then, on the same set-up afresh, the game's own trigger (both boxes ticked): it must map the
# same ports the same way as the doctor's run of the game's attempt said.
#   test_doctor.sh ROUTER_CHECK PROVIDER_CGN_BOX [ONLINE_PROBES]
#   test_doctor.sh --measure RUNS ROUTER_CHECK PROVIDER_CGN_BOX
#       prints, per set-up, the verdict line, exit status and median time of RUNS doctor runs,
#       and what `router_check add CLIENT 3658` says there (for comparison); checks nothing
set -uo pipefail
measure_runs=0
if [ "${1:-}" = --measure ]; then measure_runs=$2; shift 2; fi
tool=$1
box=$2
game=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../test_peers/router/miniupnpd_env.sh
source "$here/../../test_peers/router/miniupnpd_env.sh"
box_pid=""
stop_box() {  # the box serves until its standard input closes
  if [ -n "$box_pid" ]; then
    [ -n "${BOX[1]:-}" ] && exec {BOX[1]}>&-
    wait "$box_pid" 2>/dev/null
    box_pid=""
  fi
}
trap 'stop_box; router_down' EXIT INT TERM
# shellcheck source=../../tests/lib/check.sh
source "$here/../../tests/lib/check.sh"
in_client() { ip netns exec "$CLIENT_NS" "$@"; }

# The set-ups: name | router_up arguments | preparation | exit status | verdict line (ERE) |
# a check of what the router holds afterwards | whether the game maps as the doctor said (no
# where the doctor leaves another machine's forwarding alone and the game would not).
verdict_ready='^verdict: hosting is ready: the router forwards UDP 3658 on its public address 11\.22\.33\.2 to this machine \(192\.168\.77\.10\) through'
rows=(
  "igd_v1|v1||0|$verdict_ready UPnP \(IGD version 1\)\$|mapped_by_upnp|yes"
  "igd_v2_only|v2||0|$verdict_ready UPnP \(IGD version 2\)\$|mapped_by_upnp|yes"
  "upnp_off_pcp_natpmp_on|v1 upnp=no natpmp=yes||0|$verdict_ready PCP\$|mapped_in_router_chain|yes"
  "wan_carrier_grade_nat|v1 wan_ip=100.64.7.2 natpmp=yes||1|^verdict: not reachable: the router's internet side \(100\.64\.7\.2\) is inside the provider's carrier-grade NAT \(100\.64\.0\.0/10\)\$|nothing_mapped|yes"
  "wan_private_second_router|v1 wan_ip=10.0.0.2 natpmp=yes||1|^verdict: not reachable: the router's internet side \(10\.0\.0\.2\) is a private address: a second router stands in front of it \(double NAT\)\$|nothing_mapped|yes"
  "wan_private_upnp_only|v1 wan_ip=192.168.1.2||1|^verdict: not reachable: the router names no internet-side address: it sits behind another NAT\$|nothing_mapped|yes"
  "held_by_another_pc|v1 secure_mode=no|other_pc_holds_3658|1|^verdict: not reachable: UDP 3658 is already forwarded to another machine, 192\.168\.77\.20\$|other_pc_still_holds_3658|no"
  "nothing_answers|v1 upnp=no natpmp=no||1|^verdict: not reachable: nothing answers: UPnP, NAT-PMP and PCP are off or absent on the router\$|true|yes"
  "provider_box_cgn_accepts|v1 upnp=no natpmp=no|provider_box|1|^verdict: not reachable: the router's internet side \(100\.64\.23\.45\) is inside the provider's carrier-grade NAT \(100\.64\.0\.0/10\); the router accepted the forwarding, but it ends at the router\$|true|yes"

  "permanent_leases_only|v1 upnp=no natpmp=no|permanent_only_box|0|$verdict_ready UPnP \\(IGD version 1\\)\$|box_holds_permanent_both|yes")

# Preparations.
other_pc_holds_3658() { in_client upnpc -u "$DESC_URL" -a 192.168.77.20 3658 3658 UDP 86400 >/dev/null 2>&1; }
provider_box() {
  local ready
  coproc BOX { exec ip netns exec "$RTR_NS" "$box" "$ROUTER_LAN_IP" 100.64.23.45; }
  box_pid=$BOX_PID
  read -r -t 10 ready <&"${BOX[0]}" || ready=""
  [ "$ready" = ready ]
}
# The many boxes that take only lease 0 (error 725 to the game's 86400 s), public side.
permanent_only_box() {
  local ready
  coproc BOX { exec ip netns exec "$RTR_NS" "$box" "$ROUTER_LAN_IP" "$ROUTER_WAN_IP" permanent-only; }
  box_pid=$BOX_PID
  read -r -t 10 ready <&"${BOX[0]}" || ready=""
  [ "$ready" = ready ]
}
# Checks afterwards.
upnp_list() { in_client upnpc -u "$DESC_URL" -l 2>&1; }
# The doctor runs the game's attempt with both boxes ticked: the lobby's probe port too.
mapped_by_upnp() {
  local list
  list=$(upnp_list)
  grep -qE "UDP +3658->$CLIENT_IP:3658 +'VORSK'" <<<"$list" && grep -qE "UDP +9901->$CLIENT_IP:9901 +'VORSK probe'" <<<"$list"
}
router_chain() { router_rules 2>&1; }
mapped_in_router_chain() {
  local chain
  chain=$(router_chain)
  router_forwards 3658 "$CLIENT_IP" "$chain" && router_forwards 9901 "$CLIENT_IP" "$chain"
}
# Listings are read whole before they are searched: a grep -q that stops early leaves the lister
# a closed pipe, which pipefail counts as a failure (and a negated one as success).
nothing_mapped() { ! grep -q 'dport 3658' <<<"$(router_chain)"; }
other_pc_still_holds_3658() { grep -qE 'UDP +3658->192\.168\.77\.20:3658' <<<"$(upnp_list)"; }

# Both ports in the box's own book, to this machine, lease 0.
box_holds_permanent_both() {
  local list
  list=$(upnp_list)
  grep -qE "UDP +3658->$CLIENT_IP:3658 +'VORSK' '' 0" <<<"$list" &&
    grep -qE "UDP +9901->$CLIENT_IP:9901 +'VORSK probe' '' 0" <<<"$list"
}

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# set_up ROW_FIELDS...: the router of a row, with its preparation.
set_up() {
  local up_args=$1 prepare=$2
  # shellcheck disable=SC2086
  router_up $up_args || return 1
  [ -z "$prepare" ] || "$prepare"
}

tear_down() { stop_box; router_down; }

run_row() {
  local name up_args prepare want_status want_line after agree out status start took line doctor_said game_said
  IFS='|' read -r name up_args prepare want_status want_line after agree <<<"$1"
  if ! set_up "$up_args" "$prepare"; then fail "$name: the router set-up did not come up"; tear_down; return; fi
  start=$(now_ms)
  out=$(in_client "$tool" doctor 2>&1); status=$?
  took=$(( $(now_ms) - start ))
  line=$(grep '^verdict: ' <<<"$out")
  local ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  grep -qE -- "$want_line" <<<"$line" || ok=0
  [ "$(grep -c '^verdict: ' <<<"$out")" -eq 1 ] || ok=0
  [ "$took" -lt 8000 ] || ok=0
  "$after" || { ok=0; echo "($after did not hold)"; }
  if [ "$ok" = 1 ]; then
    echo "ok   $name: exit $status, $took ms: $line"
  else
    fail "$name: exit $status (wanted $want_status), $took ms, output:"
    echo "$out"
  fi
  tear_down
  [ -n "$game" ] && [ "$agree" = yes ] || return 0
  doctor_said=$(grep "^game's attempt: " <<<"$out")
  if ! set_up "$up_args" "$prepare"; then fail "$name: the router set-up did not come up again"; tear_down; return; fi
  game_said=$(in_client "$game" attempt "$CLIENT_IP" 2>&1 | grep "^game's attempt: ")
  if [ -n "$doctor_said" ] && [ "$doctor_said" = "$game_said" ]; then
    echo "ok   $name: the game agrees: ${game_said#game\'s attempt: }"
  else
    fail "$name: the doctor said \"$doctor_said\", the game \"$game_said\""
  fi
  tear_down
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

measure_row() {
  local name up_args prepare want_status want_line after i out status start times=() line add_out
  IFS='|' read -r name up_args prepare want_status want_line after <<<"$1"
  for i in $(seq 1 "$measure_runs"); do
    set_up "$up_args" "$prepare" || { echo "$name: set-up failed"; tear_down; return; }
    start=$(now_ms)
    out=$(in_client "$tool" doctor 2>&1); status=$?
    times+=($(( $(now_ms) - start )))
    tear_down
  done
  line=$(grep '^verdict: ' <<<"$out")
  set_up "$up_args" "$prepare" || { tear_down; return; }
  add_out=$(in_client "$tool" add "$CLIENT_IP" 3658 2>&1 | grep -E '^(mapping added|failure|note|out of time|no UPnP gateway)' | tr '\n' ' ')
  tear_down
  printf '%s\n  doctor: exit %s, median %s ms of %s (%s)\n  %s\n  add: %s\n' "$name" "$status" \
    "$(printf '%s\n' "${times[@]}" | median)" "$measure_runs" "${times[*]}" "$line" "$add_out"
}

for row in "${rows[@]}"; do
  if [ "$measure_runs" -gt 0 ]; then measure_row "$row"; else run_row "$row"; fi
done
check_done
