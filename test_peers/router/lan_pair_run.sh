#!/usr/bin/env bash
# Runs a command on a small LAN made for the run: a client namespace (192.168.240.10) and a
# device namespace (192.168.240.1, also 192.168.240.2 for another LAN host and 11.22.33.44 for
# a public address), joined by a veth pair; multicast (239.0.0.0/8) stays on that link. The
# command runs in the client namespace with LAN_DEVICE_NS naming the device namespace, where a
# test can open the sockets of its peers so that they answer from the device's own address.
# Both namespaces are removed on exit.
#   lan_pair_run.sh COMMAND [ARGS...]
set -euo pipefail
client="lanc$$_$RANDOM"
device="land$$_$RANDOM"
cleanup() {
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$device" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns add "$client"
ip netns add "$device"
ip link add vc netns "$client" type veth peer name vd netns "$device"
for ns in "$client" "$device"; do ip -n "$ns" link set lo up; done
ip -n "$client" addr add 192.168.240.10/24 dev vc
ip -n "$device" addr add 192.168.240.1/24 dev vd
ip -n "$device" addr add 192.168.240.2/24 dev vd
ip -n "$device" addr add 11.22.33.44/32 dev lo
ip -n "$client" link set vc up multicast on
ip -n "$device" link set vd up multicast on
ip -n "$client" route add 239.0.0.0/8 dev vc
ip -n "$client" route add 11.22.33.44/32 via 192.168.240.1
status=0
ip netns exec "$client" env LAN_DEVICE_NS="$device" "$@" || status=$?
exit $status
