#!/usr/bin/env bash
# End to end against the real router daemon in namespaces: discovery, add, list with upnpc
# (an independent client), delete; and a clean refusal of the daemon's version-2 description.
#   miniupnpd_e2e.sh ROUTER_CHECK
set -uo pipefail
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../test_peers/router/miniupnpd_env.sh
source "$here/../../../test_peers/router/miniupnpd_env.sh"
# shellcheck source=../../lib/check.sh
source "$here/../../lib/check.sh"
at_exit router_down
check() {  # check NAME CONDITION-COMMAND...
  local name=$1; shift
  if "$@"; then ok "$name"; else fail "$name"; fi
}
in_client() { ip netns exec "$CLIENT_NS" "$@"; }
# Listings are read whole before they are searched: pipefail counts grep -q's early exit.
listed() { grep -qE "UDP +3658->$CLIENT_IP:3658 +'VORSK'" <<<"$(in_client upnpc -u "$DESC_URL" -l 2>&1)"; }

router_up v1 || exit 1
out=$(in_client "$tool" discover 2>&1); echo "$out"
check discover_service grep -qx 'service_type=urn:schemas-upnp-org:service:WANIPConnection:1' <<<"$out"
check discover_control grep -qx "control_url=http://$ROUTER_LAN_IP:5000/ctl/IPConn" <<<"$out"
out=$(in_client "$tool" add "$CLIENT_IP" 3658 2>&1); echo "$out"
check add_reports grep -q '^mapping added: UDP 3658' <<<"$out"
check listed_by_upnpc listed
# Secure mode refuses a mapping for another LAN address: a clean failure with the add text.
out=$(in_client "$tool" add 192.168.77.99 4000 2>&1); echo "$out"
check refusal_text grep -qx 'failure: Fail to add port mapping (VORSK/UDP)' <<<"$out"
out=$(in_client "$tool" delete 3658 2>&1); echo "$out"
check delete_reports grep -q '^mapping deleted: UDP 3658' <<<"$out"
check gone_after_delete bash -c "! ip netns exec '$CLIENT_NS' upnpc -u '$DESC_URL' -l 2>&1 | grep -q \"'VORSK'\""
router_down

router_up v2 || exit 1
out=$(in_client "$tool" add "$CLIENT_IP" 3658 2>&1); status=$?; echo "$out"
check v2_fails test "$status" -eq 1
check v2_final_text grep -qx 'failure: Fail to find an UPNP NAT.' <<<"$out"
check v2_service_text grep -qx "failure: can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service." <<<"$out"
check v2_plain_words grep -q 'only version 2 of the WAN connection service' <<<"$out"
check v2_nothing_mapped bash -c "! ip netns exec '$CLIENT_NS' upnpc -u '$DESC_URL' -l 2>&1 | grep -q \"'VORSK'\""

check_done
