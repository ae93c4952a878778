#!/usr/bin/env bash
# router_check doctor against the real router daemon in namespaces, one router set-up per row,
# and against a provider's box behind carrier-grade NAT that accepts every mapping: the verdict
# line, the "same network:" line (does the router loop its own network's traffic back to a
# forwarding: with and without hairpin NAT, the game holding UDP 9901, nothing to check), the
# exit status, what stays on the router afterwards, and that each run ends within 8 s.
# With more adapters on this machine (a VPN's tunnel, a virtual switch): the game's address on
# each, and the route toward the internet into the tunnel, against the "adapters:" line.
# Then, on the same set-up afresh, the game's own trigger (both boxes ticked): it must map the
# same ports the same way as the doctor's run of the game's attempt said. Last, router_check
# without a command, its input a pipe that stays open: it runs the doctor and does not wait.
#   test_doctor.sh ROUTER_CHECK PROVIDER_CGN_BOX [ONLINE_PROBES]
#   test_doctor.sh --measure RUNS ROUTER_CHECK PROVIDER_CGN_BOX [ONLINE_PROBES]
#       prints, per set-up, the verdict line, exit status and median time of RUNS doctor runs
#       (the set-up where the game holds UDP 9901 needs ONLINE_PROBES),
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
responder_pid=""
stop_responder() {  # the game's responder, when a row started it (its own pid)
  if [ -n "$responder_pid" ]; then
    kill "$responder_pid" 2>/dev/null
    wait "$responder_pid" 2>/dev/null
    responder_pid=""
  fi
}
# shellcheck source=../../tests/lib/check.sh
source "$here/../../tests/lib/check.sh"
at_exit 'stop_box; stop_responder; router_down'
in_client() { ip netns exec "$CLIENT_NS" "$@"; }

# The set-ups: name | router_up arguments | preparation | exit status | verdict line (ERE) |
# a check of what the router holds afterwards | whether the game maps as the doctor said (no
# where the doctor leaves another machine's forwarding alone and the game would not) | the
# "same network:" line (ERE).
verdict_ready='^verdict: hosting is ready: the router forwards UDP 3658 on its public address 11\.22\.33\.2 to this machine \(192\.168\.77\.10\) through'
loops_back='^same network: friends on this network can join through the public address 11\.22\.33\.2$'
no_loop='^same network: the router does not loop back \(no hairpin NAT\): friends on this network should type this PC.s LAN address, 192\.168\.77\.10, in the window.s IP Address field$'
not_asked_9901='^same network: not checked: UDP 9901 is not forwarded \(UDP 3658 was not mapped, so it was not asked for\)$'
no_public='^same network: not checked: no answer names a public address to send to$'
game_holds_9901='^same network: not checked: UDP 9901 is in use on this PC \(the game holds it while it runs\); close the game and run this again$'
rows=(
  "igd_v1|v1||0|$verdict_ready UPnP \(IGD version 1\)\$|mapped_by_upnp|yes|$no_loop"
  "igd_v1_hairpin|v1 hairpin=yes||0|$verdict_ready UPnP \(IGD version 1\)\$|mapped_by_upnp|yes|$loops_back"
  "igd_v2_only|v2||0|$verdict_ready UPnP \(IGD version 2\)\$|mapped_by_upnp|yes|$no_loop"
  "igd_v2_only_hairpin|v2 hairpin=yes||0|$verdict_ready UPnP \(IGD version 2\)\$|mapped_by_upnp|yes|$loops_back"
  "upnp_off_pcp_natpmp_on|v1 upnp=no natpmp=yes||0|$verdict_ready PCP\$|mapped_in_router_chain|yes|$no_loop"
  "upnp_off_pcp_natpmp_on_hairpin|v1 upnp=no natpmp=yes hairpin=yes||0|$verdict_ready PCP\$|mapped_in_router_chain|yes|$loops_back"
  "game_holds_9901_hairpin|v1 hairpin=yes|game_holds_probe_port|0|$verdict_ready UPnP \(IGD version 1\)\$|mapped_by_upnp|no|$game_holds_9901"
  "wan_carrier_grade_nat|v1 wan_ip=100.64.7.2 natpmp=yes||1|^verdict: not reachable: the router's internet side \(100\.64\.7\.2\) is inside the provider's carrier-grade NAT \(100\.64\.0\.0/10\)\$|nothing_mapped|yes|$not_asked_9901"
  "wan_private_second_router|v1 wan_ip=10.0.0.2 natpmp=yes||1|^verdict: not reachable: the router's internet side \(10\.0\.0\.2\) is a private address: a second router stands in front of it \(double NAT\)\$|nothing_mapped|yes|$not_asked_9901"
  "wan_private_upnp_only|v1 wan_ip=192.168.1.2||1|^verdict: not reachable: the router names no internet-side address: it sits behind another NAT\$|nothing_mapped|yes|$not_asked_9901"
  "held_by_another_pc|v1 secure_mode=no|other_pc_holds_3658|1|^verdict: not reachable: UDP 3658 is already forwarded to another machine, 192\.168\.77\.20\$|other_pc_still_holds_3658|no|$not_asked_9901"
  "nothing_answers|v1 upnp=no natpmp=no||1|^verdict: not reachable: nothing answers: UPnP, NAT-PMP and PCP are off or absent on the router\$|true|yes|$not_asked_9901"
  "provider_box_cgn_accepts|v1 upnp=no natpmp=no|provider_box|1|^verdict: not reachable: the router's internet side \(100\.64\.23\.45\) is inside the provider's carrier-grade NAT \(100\.64\.0\.0/10\); the router accepted the forwarding, but it ends at the router\$|true|yes|$no_public"

  "permanent_leases_only|v1 upnp=no natpmp=no|permanent_only_box|0|$verdict_ready UPnP \\(IGD version 1\\)\$|box_holds_permanent_both|yes|$no_loop")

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
# The game running: its responder holds UDP 9901 on this machine (its own pid, stopped at the
# row's end).
game_holds_probe_port() {
  [ -n "$game" ] || { echo "(no game program given)"; return 1; }
  ip netns exec "$CLIENT_NS" "$game" respond >/dev/null 2>&1 &
  responder_pid=$!
  local i
  for i in $(seq 1 250); do
    [ -n "$(in_client ss -Hnlu 'sport = :9901' 2>/dev/null)" ] && return 0
    sleep 0.02
  done
  return 1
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

tear_down() { stop_box; stop_responder; router_down; }

run_row() {
  local name up_args prepare want_status want_line after agree want_same out status start took line same firewall adapters doctor_said game_said
  IFS='|' read -r name up_args prepare want_status want_line after agree want_same <<<"$1"
  if ! set_up "$up_args" "$prepare"; then fail "$name: the router set-up did not come up"; tear_down; return; fi
  start=$(now_ms)
  out=$(in_client "$tool" doctor 2>&1); status=$?
  took=$(( $(now_ms) - start ))
  line=$(grep '^verdict: ' <<<"$out")
  same=$(grep '^same network: ' <<<"$out")
  firewall=$(grep '^firewall: ' <<<"$out")
  adapters=$(grep '^adapters: ' <<<"$out" | tr -s ' ')
  local ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  # The Linux build has no Windows Firewall to read, and says so without counting it.
  [ "$(grep -c '^firewall: ' <<<"$out")" -eq 1 ] || ok=0
  grep -qE '^firewall: could not be read \(not Windows\).*not counted in the verdict$' <<<"$firewall" || ok=0
  [ "$(grep -c '^adapters: ' <<<"$out")" -eq 1 ] || ok=0
  grep -qE -- "$want_line" <<<"$line" || ok=0
  [ "$(grep -c '^verdict: ' <<<"$out")" -eq 1 ] || ok=0
  [ "$(grep -c '^same network: ' <<<"$out")" -eq 1 ] || ok=0
  grep -qE -- "$want_same" <<<"$same" || ok=0
  [ "$took" -lt 8000 ] || ok=0
  "$after" || { ok=0; echo "($after did not hold)"; }
  if [ "$ok" = 1 ]; then
    echo "ok   $name: exit $status, $took ms: $line"
    echo "     $name: $same"
    echo "     $name: $firewall"
    echo "     $name: $adapters"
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
  local name up_args prepare want_status want_line after agree want_same i out status start times=() line add_out
  IFS='|' read -r name up_args prepare want_status want_line after agree want_same <<<"$1"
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

# Without a command (what a double-click runs), its input a pipe that stays open and sends
# nothing: the doctor's whole report, and no wait for Enter (a wait would run into the timeout).
no_command() {
  local out status start took held held_pid
  router_up v1 hairpin=yes || { fail "no_command: the router did not come up"; router_down; return; }
  exec {held}< <(sleep 60)
  held_pid=$!
  start=$(now_ms)
  out=$(in_client timeout 20 "$tool" <&"$held" 2>&1); status=$?
  took=$(( $(now_ms) - start ))
  exec {held}<&-
  kill "$held_pid" 2>/dev/null
  router_down
  if [ "$status" -eq 0 ] && [ "$(grep -c '^verdict: ' <<<"$out")" -eq 1 ] &&
     grep -qE -- "$verdict_ready UPnP \(IGD version 1\)\$" <<<"$out" && grep -qE -- "$loops_back" <<<"$out" &&
     [ "$took" -lt 8000 ]; then
    echo "ok   no_command: exit $status, $took ms: $(grep '^verdict: ' <<<"$out")"
  else
    fail "no_command: exit $status (wanted 0), $took ms, output:"
    echo "$out"
  fi
}

for row in "${rows[@]}"; do
  if [ "$measure_runs" -gt 0 ]; then measure_row "$row"; else run_row "$row"; fi
done

# This machine with more adapters: name | preparations after router_up | GAME_ADDRESS (empty:
# none given) | exit status | verdict line (ERE) | "adapters:" line (ERE). Every adapter is listed
# below that line with its address and kind, whatever the row.
adapter_ready="$verdict_ready UPnP \\(IGD version 1\\)\$"
adapter_rows=(
  "game_on_the_tunnel|client_adapters_up|$CLIENT_TUNNEL_IP|1|^verdict: not reachable: the game's address 10\.8\.0\.2 is on tun0 \(VPN or tunnel\), not on the router's network \(192\.168\.77\.0/24 on eth0\): players would be sent there\$|^adapters: +the game's address 10\.8\.0\.2 is on tun0 \(VPN or tunnel\), not on the router's network"
  "game_on_the_virtual_switch|client_adapters_up|$CLIENT_VSWITCH_IP|1|^verdict: not reachable: the game's address 172\.31\.5\.1 is on veth-vm0 \(virtual switch\), not on the router's network \(192\.168\.77\.0/24 on eth0\): players would be sent there\$|^adapters: +the game's address 172\.31\.5\.1 is on veth-vm0 \(virtual switch\)"
  "game_on_the_router_lan|client_adapters_up|$CLIENT_IP|0|$adapter_ready|^adapters: +the game's address 192\.168\.77\.10 is on eth0, which leads to the router\$"
  "internet_through_the_tunnel|client_adapters_up client_internet_via_tunnel||1|^verdict: not reachable: answers to players would leave through tun0 \(VPN or tunnel\), where the route toward the internet leads, not through the router\$|^adapters: +answers to players would leave through tun0"
)
adapter_details=(
  "^ +eth0 192\.168\.77\.10/24: leads to the router"
  "^ +tun0 10\.8\.0\.2/24: VPN or tunnel"
  "^ +veth-vm0 172\.31\.5\.1/24: virtual switch"
)

run_adapter_row() {
  local name prepare game_address want_status want_line want_adapters out status start took step detail ok=1
  IFS='|' read -r name prepare game_address want_status want_line want_adapters <<<"$1"
  if ! router_up v1; then fail "$name: the router did not come up"; router_down; return; fi
  for step in $prepare; do "$step" || { fail "$name: $step failed"; router_down; return; }; done
  start=$(now_ms)
  # shellcheck disable=SC2086
  out=$(in_client "$tool" doctor $game_address 2>&1); status=$?
  took=$(( $(now_ms) - start ))
  router_down
  [ "$status" -eq "$want_status" ] || ok=0
  [ "$(grep -c '^verdict: ' <<<"$out")" -eq 1 ] && grep -qE -- "$want_line" <<<"$(grep '^verdict: ' <<<"$out")" || ok=0
  [ "$(grep -c '^adapters: ' <<<"$out")" -eq 1 ] && grep -qE -- "$want_adapters" <<<"$(grep '^adapters: ' <<<"$out")" || ok=0
  # The detail lines follow the "adapters:" line, indented.
  for detail in "${adapter_details[@]}"; do
    grep -A3 '^adapters: ' <<<"$out" | grep -qE -- "$detail" || { ok=0; echo "(no line $detail)"; }
  done
  [ "$took" -lt 8000 ] || ok=0
  if [ "$ok" = 1 ]; then
    echo "ok   $name: exit $status, $took ms: $(grep '^adapters: ' <<<"$out" | tr -s ' ')"
  else
    fail "$name: exit $status (wanted $want_status), $took ms, output:"
    echo "$out"
  fi
}

# What Linux gives for those links (sysfs's type, tun/tap, DEVTYPE) and the kind each gets.
adapters_listed() {
  local out want ok=1
  router_up v1 && client_adapters_up || { fail "adapters: the set-up did not come up"; router_down; return; }
  out=$(in_client "$tool" adapters 2>&1)
  router_down
  for want in "^eth0 192\.168\.77\.10/24: leads to the router \(ARPHRD 1\)\$" \
              "^tun0 10\.8\.0\.2/24: VPN or tunnel \(ARPHRD 65534, tun/tap\)\$" \
              "^veth-vm0 172\.31\.5\.1/24: virtual switch \(ARPHRD 1\)\$" \
              "^route toward the internet from: 192\.168\.77\.10\$"; do
    grep -qE -- "$want" <<<"$out" || { ok=0; echo "(no line $want)"; }
  done
  if [ "$ok" = 1 ]; then echo "ok   adapters: $(tr '\n' ';' <<<"$out")"; else fail "adapters:"; echo "$out"; fi
}

if [ "$measure_runs" -eq 0 ]; then
  for row in "${adapter_rows[@]}"; do run_adapter_row "$row"; done
  adapters_listed
fi
[ "$measure_runs" -gt 0 ] || no_command
check_done
