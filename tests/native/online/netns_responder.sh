#!/usr/bin/env bash
# The responder on its real port 9901 against the lobby server stand-in, in a namespace of our own.
# usage: netns_responder.sh PROBES_PROGRAM LOBBY_SERVER_PROGRAM
set -u
probes=$1 lobby=$2
[ -x "$1" ] && [ -x "$2" ] || { echo "missing programs: $*"; exit 1; }
command -v ip >/dev/null && [ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root and ip netns"; exit 77; }
ns=onlr$$_$RANDOM
# shellcheck source=../../lib/check.sh
source "$(dirname "$0")/../../lib/check.sh"
at_exit 'ip netns del "$ns" 2>/dev/null'
ip netns add "$ns" && ip netns exec "$ns" ip link set lo up || exit 1
check() {  # name got wanted
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: exit $2, wanted $3"; fi
}
# Waits for the responder to bind 9901 (a few tries of the lobby's empty-handed look are not
# possible without spending the run, so watch the socket table instead).
wait_bound() {
  for _ in $(seq 100); do ip netns exec "$ns" ss -uln 2>/dev/null | grep -q ':9901 ' && return 0; sleep 0.02; done
  return 1
}
# datagram, lobby exit wanted, responder exit wanted (0 answered, 1 ignored, 2 failed)
for row in "probe 0 0" "other 1 1" "short 1 1" "empty 1 1" "long 1 2"; do
  set -- $row
  ip netns exec "$ns" "$probes" respond > /dev/null & responder=$!; started "$responder"
  wait_bound || echo "responder did not bind"
  ip netns exec "$ns" "$lobby" 127.0.0.1 "$1" 1000 > /dev/null; check "lobby $1" $? "$2"
  wait "$responder"; check "responder $1" $? "$3"
done

# No datagram: the run ends by itself after its 10 s wait, having sent nothing.
start=$(date +%s)
ip netns exec "$ns" "$probes" respond > /dev/null; check "no datagram" $? 2
elapsed=$(( $(date +%s) - start ))
[ "$elapsed" -ge 9 ] && [ "$elapsed" -le 13 ] || fail "no datagram took ${elapsed}s"

# Port taken: a second run while one waits fails to bind; the first still answers.
ip netns exec "$ns" "$probes" respond > /dev/null & first=$!; started "$first"
wait_bound
ip netns exec "$ns" "$probes" respond > /dev/null; check "port taken" $? 2
ip netns exec "$ns" "$lobby" 127.0.0.1 probe 1000 > /dev/null; check "first run still answers" $? 0
wait "$first"; check "first run" $? 0
check_done
