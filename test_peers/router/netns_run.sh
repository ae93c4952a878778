#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that has only loopback, with multicast
# (239.0.0.0/8) routed to loopback, so SSDP tests never reach a real network.
#   netns_run.sh COMMAND [ARGS...]
set -euo pipefail
ns="upnpt$$_$RANDOM"
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT INT TERM
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link set lo multicast on
ip -n "$ns" route add 239.0.0.0/8 dev lo
status=0
ip netns exec "$ns" "$@" || status=$?
exit $status
