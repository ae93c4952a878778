#!/usr/bin/env bash
# The lobby's reachability probe from the internet side: after the game's trigger ran on the
# host, the lobby server in the internet namespace sends its probe to the router's internet
# address, UDP 9901, and the responder on the host answers it through the router, only when
# the trigger forwarded 9901 ("Online" and "Use UPnP for host port" both ticked).
#   netns_probe_port.sh ONLINE_PROBES LOBBY_SERVER
set -uo pipefail
probes=$1
lobby=$2
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
command -v miniupnpd >/dev/null || { echo "skipped: miniupnpd is not installed"; exit 77; }
# shellcheck source=../../../test_peers/router/miniupnpd_env.sh
source "$here/../../../test_peers/router/miniupnpd_env.sh"
# shellcheck source=../../lib/check.sh
source "$here/../../lib/check.sh"
responder_pid=""
stop_responder() {  # it ends by itself after its 10 s wait; only ours is waited for
  [ -n "$responder_pid" ] && { wait "$responder_pid" 2>/dev/null; finished "$responder_pid"; }
  responder_pid=""
}
at_exit router_down
at_exit stop_responder

# name | router_up arguments | attempt option | what the game maps | lobby_server exit status
rows=(
  "igd_v1|v1||UDP 3658 through UPnP v1; UDP 9901 through UPnP v1|0"
  "igd_v2_only|v2||UDP 3658 through UPnP v2; UDP 9901 through UPnP v2|0"
  "pcp_only|v1 upnp=no natpmp=yes||UDP 3658 through PCP; UDP 9901 through PCP|0"
  "online_unticked|v1|upnp-only|UDP 3658 through UPnP v1|1"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name up_args option want_mapped want_status <<<"$row"
  # shellcheck disable=SC2086
  if ! router_up $up_args; then fail "$name: the router set-up did not come up"; router_down; continue; fi
  # shellcheck disable=SC2086
  mapped=$(ip netns exec "$CLIENT_NS" "$probes" attempt "$CLIENT_IP" $option | sed -n "s/^game's attempt: //p")
  ip netns exec "$CLIENT_NS" "$probes" respond >/dev/null & responder_pid=$!
  started "$responder_pid"
  bound=0
  for _ in $(seq 1 50); do
    grep -q ':9901 ' <<<"$(ip netns exec "$CLIENT_NS" ss -uln)" && { bound=1; break; }
    sleep 0.1
  done
  answer=$(ip netns exec "$WAN_NS" "$lobby" "$ROUTER_WAN_IP" probe 2000); status=$?
  if [ "$bound" = 1 ] && [ "$mapped" = "$want_mapped" ] && [ "$status" = "$want_status" ]; then
    ok "$name: $mapped; the probe to $ROUTER_WAN_IP:9901: $answer"
  else
    fail "$name: mapped \"$mapped\" (wanted \"$want_mapped\"), responder bound: $bound, lobby_server exit $status (wanted $want_status): $answer"
  fi
  # Unanswered, the responder waits out its 10 s; answered, it has ended.
  stop_responder
  router_down
done
check_done
