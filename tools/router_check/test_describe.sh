#!/usr/bin/env bash
# router_check describe on saved router answers, and its handling of bad arguments.
set -uo pipefail
tool=$1
data=$(cd "$(dirname "$0")" && pwd)/testdata
url=http://192.168.77.1:5000/rootDesc.xml
# shellcheck source=../../tests/lib/check.sh
source "$(dirname "$0")/../../tests/lib/check.sh"

# expect NAME STATUS PATTERN COMMAND...: the exit status and a line matching PATTERN in the output.
expect() {
  local name=$1 want_status=$2 pattern=$3; shift 3
  local output status
  output=$("$@" 2>&1); status=$?
  if [ "$status" -ne "$want_status" ] || ! grep -qE -- "$pattern" <<<"$output"; then
    fail "$name: status $status (wanted $want_status), output:"; echo "$output"
  else
    ok "$name"
  fi
}

expect v1_service 0 '^service_type=urn:schemas-upnp-org:service:WANIPConnection:1$' \
  "$tool" describe "$data/gateway_v1.http" "$url"
expect v1_control 0 '^control_url=http://192.168.77.1:5000/ctl/IPConn$' \
  "$tool" describe "$data/gateway_v1.http" "$url"
expect v2_failure_text 1 "^failure: can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service\.$" \
  "$tool" describe "$data/gateway_v2.http" "$url"
expect v2_plain_words 1 'only version 2 of the WAN connection service' \
  "$tool" describe "$data/gateway_v2.http" "$url"
expect v2_maps_in_next_step 1 'the game then maps$' "$tool" describe "$data/gateway_v2.http" "$url"
if grep -q 'will not work' <<<"$("$tool" describe "$data/gateway_v2.http" "$url")"; then
  fail "v2_not_called_unusable"
fi
expect garbage 1 "^failure: The device descripe XML file is not a valid XML file\. Cann't find root element\.$" \
  "$tool" describe "$data/not_a_description.http" "$url"
# The v1 gateway must not get the version-2 note.
if grep -q 'version 2' <<<"$("$tool" describe "$data/gateway_v1.http" "$url")"; then
  fail "v1_no_note"
fi
expect missing_file 2 'cannot read' "$tool" describe "$data/does_not_exist" "$url"
# Without a command the doctor runs (tested in namespaces by test_doctor.sh); usage comes with
# help, -h, --help, and with a wrong command (status 2).
for asked in help -h --help; do expect "usage_$asked" 0 '^usage:' "$tool" "$asked"; done
expect unknown_command_usage 2 '^usage:' "$tool" frobnicate
expect usage_names_no_command 0 '^  router_check$' "$tool" help
expect unknown_command 2 'unknown command: frobnicate' "$tool" frobnicate
expect describe_arity 2 'describe needs FILE and URL' "$tool" describe "$data/gateway_v1.http"
expect bad_ip 2 'not a dotted IPv4 address: 192.168.1' "$tool" add 192.168.1 3658
expect bad_port 2 'not a port \(1-65535\): 70000' "$tool" add 192.168.1.10 70000
# Which LOCAL_IP texts `add` takes: a taken one gets as far as the port, which is refused.
for taken in 192.168.1.10 010.001.002.003 +1.2.3.4 ' 1.2.3.4' '1. 2.3.4' -0.1.2.3 255.255.255.255; do
  expect "ip_taken '$taken'" 2 'not a port \(1-65535\): 70000' "$tool" add "$taken" 70000
done
for refused in '' 192.168.1 '1.2.3.4 ' -1.2.3.4 1234.1.1.1 0001.2.3.4 1.2.3.256 +255.1.1.1 1.2.3.4.5 a.b.c.d; do
  expect "ip_refused '$refused'" 2 "not a dotted IPv4 address: $(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$refused")\$" \
    "$tool" add "$refused" 70000
done
expect bad_protocol 2 'not UDP or TCP: SCTP' "$tool" delete 3658 SCTP
expect help 0 'router_check describe FILE URL' "$tool" --help

check_done
