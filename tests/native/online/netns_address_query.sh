#!/usr/bin/env bash
# The address query against the service stand-in, reached under the real host name of the
# service: a namespace of our own whose hosts file maps that name to its loopback address.
# usage: netns_address_query.sh PROBES_PROGRAM ADDRESS_SERVICE_PROGRAM
set -u
probes=$1 service=$2
[ -x "$1" ] && [ -x "$2" ] || { echo "missing programs: $*"; exit 1; }
command -v ip >/dev/null && [ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root and ip netns"; exit 77; }
ns=onlq$$_$RANDOM
host=$(sed -n 's|.*ip_service_url = "http://\([^/:"]*\).*|\1|p' "$(dirname "$0")/../../../src/online/online_constants.h")
[ -n "$host" ] || { echo "cannot read the service host name"; exit 1; }
# shellcheck source=../../lib/check.sh
source "$(dirname "$0")/../../lib/check.sh"
at_exit 'ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns" "/tmp/$ns.service"'
ip netns add "$ns" && ip netns exec "$ns" ip link set lo up || exit 1
mkdir -p "/etc/netns/$ns" && printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" > "/etc/netns/$ns/hosts"

run_case() {  # reply expected_text expected_wan_ip
  local reply=$1 want_text=$2 want_ip=$3 out
  service_pid=
  if [ "$reply" != none ]; then
    ip netns exec "$ns" "$service" 127.0.0.1 80 "$reply" > "/tmp/$ns.service" &
    service_pid=$!
    started "$service_pid"
    for _ in $(seq 100); do grep -q listening "/tmp/$ns.service" 2>/dev/null && break; sleep 0.05; done
  fi
  out=$(timeout 60 ip netns exec "$ns" "$probes" query)
  if [ -n "$service_pid" ]; then kill "$service_pid"; wait "$service_pid" 2>/dev/null; finished "$service_pid"; service_pid=; fi
  rm -f "/tmp/$ns.service"
  if grep -qxF "text=$want_text" <<<"$out" && grep -qxF "wan_ip=$want_ip" <<<"$out"; then
    ok "$reply"
  else
    fail "$reply: wanted text=$want_text wan_ip=$want_ip, got:"; echo "$out"
  fi
}
url="http://$host/raw"
run_case good "198.51.100.23" 0xc6336417
run_case line_break "198.51.100.23" 0xc6336417
run_case leading_zeros "10.1.2.3" 0x0a010203
run_case garbage "Not an IP address in the reply of: $url\\n" 0x00000000
run_case long_body "198.51.100.23" 0xc6336417
run_case none "Failed to open: $url\\n" 0x00000000
check_done
