#!/usr/bin/env bash
# router_check against fake routers that hold the client up: it ends within the attempt's
# deadline and says which step ran out of time and after how long; the doctor ends within 8 s. Runs inside the namespace
# of netns_run.sh (SSDP on loopback only).
#   test_out_of_time.sh ROUTER_CHECK HOSTILE_ROUTER
set -uo pipefail
tool=$1
peer=$2
# shellcheck source=../../tests/lib/check.sh
source "$(dirname "$0")/../../tests/lib/check.sh"
# True when the output holds a byte a terminal would act on: ESC, BEL, CR or the 8-bit CSI.
raw_controls() { LC_ALL=C grep -q $'[\x1b\x07\r\x9b]' <<<"$1"; }

# run BEHAVIOUR ARGS...: router_check ARGS against the fake router; sets out, status, took_ms.
run() {
  local behaviour=$1 ready start end
  shift
  coproc PEER { exec "$peer" "$behaviour"; }
  local peer_pid=$PEER_PID
  read -r -t 10 ready <&"${PEER[0]}" || ready=""
  if [ "$ready" != ready ]; then
    kill "$peer_pid" 2>/dev/null
    wait "$peer_pid" 2>/dev/null
    out="(the fake router $behaviour did not start)"; status=99; took_ms=0
    return
  fi
  start=$(date +%s%N)
  out=$("$tool" "$@" 2>&1); status=$?
  end=$(date +%s%N)
  took_ms=$(( (end - start) / 1000000 ))
  exec {PEER[1]}>&-
  wait "$peer_pid" 2>/dev/null
}

# expect NAME BEHAVIOUR STATUS 'PATTERN|!PATTERN'... -- ARGS...: every pattern is found (or,
# with "!", absent) in the output, and the run ends within the deadline plus a generous margin.
expect() {
  local name=$1 behaviour=$2 want_status=$3 patterns=() pattern ok=1
  shift 3
  while [ "$1" != -- ]; do patterns+=("$1"); shift; done
  shift
  run "$behaviour" "$@"
  [ "$status" -eq "$want_status" ] || ok=0
  [ "$took_ms" -lt 8000 ] || ok=0
  raw_controls "$out" && ok=0
  for pattern in "${patterns[@]}"; do
    if [ "${pattern:0:1}" = '!' ]; then
      grep -qE -- "${pattern:1}" <<<"$out" && ok=0
    else
      grep -qE -- "$pattern" <<<"$out" || ok=0
    fi
  done
  if [ "$ok" = 1 ]; then
    ok "$name ($took_ms ms)"
  else
    fail "$name: status $status (wanted $want_status), $took_ms ms, output:"
    echo "$out"
  fi
}

url='http://127\.0\.0\.1:[0-9]+'
after='the game gives one attempt 6\.0 s in all; this one ran out after [56]\.[0-9] s, while'
retry='the game gives one attempt 6\.0 s in all; this one ran out after [45]\.[0-9] s \(too little left for another try\), while'
expect drip_description drip 1 \
  '^failure: Fail to find an UPNP NAT\.$' \
  "^out of time: $after reading the device description from $url/rootDesc\.xml: the router answered too slowly or never finished its answer$" \
  '!a device answered at' -- discover
expect dead_description dead_address 1 \
  '^failure: Fail to find an UPNP NAT\.$' \
  "^out of time: $retry connecting to $url/rootDesc\.xml for the device description: the connection was refused or never answered$" \
  -- discover
expect drip_control control_drip 1 \
  "^control_url=$url/ctl/IPConn$" \
  '^failure: Fail to add port mapping \(VORSK/UDP\)$' \
  "^out of time: $after waiting for the answer to the port-mapping request at $url/ctl/IPConn: the router answered too slowly or never finished its answer$" \
  -- add 192.168.1.20 3658
# A gateway hiding behind just under 1 MiB of empty siblings, at each level of the walk: the
# game's walk takes one pass over each list and the mapping is made within the deadline.
for behaviour in flood_level1 flood_level2 flood_level3 flood_services; do
  expect "add_$behaviour" "$behaviour" 0 '^mapping added: UDP 3658 -> 192\.168\.1\.20:3658' '!out of time' \
    -- add 192.168.1.20 3658
done
# The forged texts reach the doctor's lines as the router's words: its mapping description and
# its refusal, escaped.
run forged_texts doctor
if grep -q '^UDP 3658 now:  forwarded to 127\.0\.0\.1 (this machine), "\\x1b\]0;owned\\x07' <<<"$out" &&
   grep -q '^  UPnP v1  error 718 \\x1b\]0;owned' <<<"$out"; then
  ok "doctor_forged_texts_escaped"
else
  fail "doctor_forged_texts_escaped: output:"
  echo "$out"
fi
# Router texts with escape sequences and a forged verdict line are printed escaped, on their line.
expect forged_control_url_discover forged_control_url 0 \
  "^control_url=$url/ctl/\\\\x1b\\]0;owned\\\\x07\\\\x1b\\[2J\\\\x0dX\\\\x0d\\\\x0averdict: hosting is ready\\\\x0a\\\\x9b31mready$" \
  '!^verdict' -- discover
expect forged_control_url_add forged_control_url 1 \
  "^failure: Fail to parseURl: $url/ctl/\\\\x1b\\]0;owned" '!^verdict' -- add 192.168.1.20 3658
expect forged_texts_add forged_texts 1 '^failure: Fail to add port mapping \(VORSK/UDP\)$' '!^verdict' \
  -- add 192.168.1.20 3658
expect forged_location_discover forged_location 1 '^no UPnP gateway answered the search' '!^verdict' -- discover
# Within the deadline nothing is said about time.
expect nobody_answers no_gateway 1 \
  '^failure: Fail to find an UPNP NAT\.$' '^no UPnP gateway answered the search' '!out of time' -- discover
expect healthy healthy 0 '^mapping added: UDP 3658 -> 192\.168\.1\.20:3658' '!out of time' -- add 192.168.1.20 3658

# The doctor ends within its 8 s against every behaviour, with one verdict and no byte that a
# terminal would act on; none of these routers gives a public internet-side address, so none
# is ready.
for behaviour in $("$peer" --list | awk '{ print $1 }'); do
  run "$behaviour" doctor
  verdicts=$(grep -c '^verdict: ' <<<"$out")
  if [ "$status" -eq 1 ] && [ "$verdicts" -eq 1 ] && [ "$took_ms" -lt 8000 ] && ! raw_controls "$out"; then
    ok "doctor_$behaviour ($took_ms ms): $(grep '^verdict: ' <<<"$out")"
  else
    fail "doctor_$behaviour: status $status (wanted 1), $verdicts verdict lines, $took_ms ms, raw controls: $(raw_controls "$out" && echo yes || echo no), output:"
    echo "$out"
  fi
done

check_done
