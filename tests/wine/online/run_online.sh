#!/usr/bin/env bash
# The online assistance's Windows pieces under Wine, with the test peers in namespaces.
#   run_online.sh query [REPLY...]      the table query_cases.sh: the WinINet query of the real
#                                       service name, answered by the address service
#   run_online.sh responder [NAME...]   the table responder_cases.sh: the Winsock responder on
#                                       9901 and the lobby server
#   run_online.sh hooks                 the plug-in in the host simulator: the typed address at
#                                       both sites, 17 as third argument, SKU fallback, the
#                                       responder start and the local address passed through
#   run_online.sh upnp_mapping          hook_local_address with UPNPNAT against miniupnpd
# A table's rows run one after another in one namespace with one Wine server (its sockets live
# in the namespace of the server that makes them), each its own probe process with its own
# verdict; the server and the namespace are made once per table, not once per row.
# WINDOWS_BIN and PROJECT_ROOT come from CTest; NATIVE_BIN (the native tree's programs) is the
# build folder this runs in.
set -uo pipefail
scenario=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$WINDOWS_BIN/../.." && pwd)
source "$PROJECT_ROOT/scripts/wine_env.sh"
# shellcheck source=../../lib/check.sh
source "$PROJECT_ROOT/tests/lib/check.sh"
# shellcheck source=../lib/table.sh
source "$PROJECT_ROOT/tests/wine/lib/table.sh"
[ "$(id -u)" = 0 ] || abort "needs root for network namespaces"
native=${NATIVE_BIN:-$(pwd)/../../..}
address_service=$native/test_peers/address_service/address_service
lobby_server=$native/test_peers/lobby_server/lobby_server
probe=$WINDOWS_BIN/online_wine_probe.exe
simulator=$WINDOWS_BIN/host_simulator.exe
plugin=$WINDOWS_BIN/ManualIpConnection.asi

work=$(mktemp -d "${TMPDIR:-/tmp}/online-e2e-$$-XXXX")
ns=onlw$$_$RANDOM
template=$WINEPREFIX
export WINEPREFIX=$work/prefix
cleanup() {
  ip netns exec "$ns" env WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1
  [ "$(type -t router_down)" = function ] && router_down
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$work"
}
at_exit cleanup
ensure_wine_prefix_at "$template"
copy_wine_prefix "$template" "$WINEPREFIX"
# Wine runs inside the namespace, its server included, so its sockets live there.
in_ns() { local where=$1; shift; ip netns exec "$where" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all "$@"; }
make_ns() {
  ip netns add "$ns" && ip -n "$ns" link set lo up || abort "cannot create namespace"
  ip -n "$ns" link set lo multicast on
  ip -n "$ns" route add 239.0.0.0/8 dev lo
}
# A table's namespace and its Wine server, started once (persistent: it outlives every row's
# probe, so no row pays for a server's start).
table_namespace() {
  make_ns
  in_ns "$ns" wineserver -p >/dev/null 2>&1 || abort "the Wine server did not start in the namespace"
}

host=$(sed -n 's|.*ip_service_url = "http://\([^/:"]*\).*|\1|p' "$PROJECT_ROOT/src/online/online_constants.h")
url="http://$host/raw"

query_row() {  # REPLY TEXT WAN_IP SKU
  local reply=$1 text=${2//@url/$url} ip=$3 sku=$4 row_work out want
  row_work=$(mktemp -d "$work/query-$reply-XXXX")
  if [ "$reply" != none ]; then
    ip netns exec "$ns" "$address_service" 127.0.0.1 80 "$reply" > "$row_work/service.log" &
    started $!
    local deadline=$((SECONDS + $(scaled 10)))
    until grep -q listening "$row_work/service.log" || [ "$SECONDS" -ge "$deadline" ]; do poll_pause 0.05; done
  fi
  out=$(cd "$WINDOWS_BIN" && in_ns "$ns" timeout "$(scaled 90)" wine online_wine_probe.exe query | tr -d '\r')
  echo "$out"
  for want in "sku-before=SKU_TOVEL" "text=$text" "wan_ip=$ip" "sku=$sku" "running=0"; do
    grep -qxF -- "$want" <<<"$out" || fail "wanted $want"
  done
}

responder_row() {  # NAME SETUP DATAGRAM LOBBY_EXIT
  local name=$1 setup=$2 datagram=$3 want=$4 row_work first got
  row_work=$(mktemp -d "$work/responder-$name-XXXX")
  port_bound() { grep -q ':9901 ' <<<"$(ip netns exec "$ns" ss -uln)"; }
  # The row before has ended its responder: the port is free before this row's binds it.
  local deadline=$((SECONDS + $(scaled 10)))
  while port_bound && [ "$SECONDS" -lt "$deadline" ]; do poll_pause 0.05; done
  port_bound && abort "UDP 9901 is still bound before the row starts"
  start_responder() {  # log number [wait in ms]
    (cd "$WINDOWS_BIN" && in_ns "$ns" timeout "$(scaled 60)" wine online_wine_probe.exe respond ${2:-} | tr -d '\r' > "$row_work/responder$1.log") &
    started $!
    # Each look starts two programs: under emulation a look costs more than the pause.
    local deadline=$((SECONDS + $(scaled 30)))
    until port_bound; do
      [ "$SECONDS" -lt "$deadline" ] || abort "the responder did not bind 9901"
      poll_pause 0.05
    done
  }
  case $setup in
    # With the port taken, the first responder must outlast a second Wine process's start,
    # which under emulation alone can take longer than the product's 10 s.
    port_taken) start_responder 1 $((10000 * WINE_TIME_FACTOR * 3)) ;;
    alone) start_responder 1 ;;
    *) abort "unknown set-up $setup" ;;
  esac
  first=$!
  if [ "$setup" = port_taken ]; then
    (cd "$WINDOWS_BIN" && in_ns "$ns" timeout "$(scaled 30)" wine online_wine_probe.exe respond | tr -d '\r' > "$row_work/responder2.log")
    grep -qx "responder_running=0" "$row_work/responder2.log" || fail "second responder did not end cleanly"
  fi
  if [ "$datagram" != - ]; then
    ip netns exec "$ns" "$lobby_server" 127.0.0.1 "$datagram" $((2000 * WINE_TIME_FACTOR)); got=$?
    [ "$got" = "$want" ] || fail "lobby server exit $got, wanted $want"
  fi
  wait "$first"
  finished "$first"
  grep -qx "responder_running=0" "$row_work/responder1.log" || fail "responder did not end with the flag cleared"
}

case $scenario in
  query)
    [ -x "$address_service" ] && [ -f "$probe" ] || abort "missing programs"
    mkdir -p "/etc/netns/$ns" && printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" > "/etc/netns/$ns/hosts"
    table_namespace
    run_table "$here/query_cases.sh" query_row "$@" || fail "query table"
    ;;
  responder)
    [ -x "$lobby_server" ] && [ -f "$probe" ] || abort "missing programs"
    table_namespace
    run_table "$here/responder_cases.sh" responder_row "$@" || fail "responder table"
    ;;
  hooks)
    [ -f "$simulator" ] && [ -f "$plugin" ] || abort "missing programs"
    game=$work/game && mkdir -p "$game" && cp "$simulator" "$plugin" "$game/" && cp "$WINDOWS_BIN"/*.dll "$game/" 2>/dev/null
    out=$(cd "$game" && timeout "$(scaled 90)" wine host_simulator.exe load "set ip_text 203.0.113.50" \
            "reach ip_text_address_1" "reach ip_text_address_2" \
            "reach forward_17_1 0x101 0x102 0x103 0x104" "reach forward_17_2 0x201 0x202 0x203 0x204" \
            "reach sku_text" "reach start_responder_1" "reach start_responder_2" \
            "reach local_address 0x31 0x32" | tr -d '\r')
    echo "$out"
    need() { grep -qE -- "$1" <<<"$out" || fail "simulator output lacks /$1/"; }
    need '^loaded ManualIpConnection.asi'
    for site in ip_text_address_1 ip_text_address_2; do
      need "^reach $site .*result=0x0*8f42ec stack=balanced registers=kept"
    done
    ! grep -q '^call ip_text_address' <<<"$out" || fail "the old ip-text routine was called"
    need '^reach forward_17_1 .*result=0xd1000009 stack=balanced registers=kept'
    need '^call forward .*args=0x101,0x102,0x11,0x104'
    need '^call forward .*args=0x201,0x202,0x11,0x204'
    need '^text="SKU_TOVEL"'
    # "Online" starts unticked: no responder, the lobby routine still runs with the host's values.
    need '^reach start_responder_1 .*result=0xd100000b stack=balanced registers=kept'
    need '^call lobby_routine this=0x950130 args=0xa0013001,0xa0013002,0xa0013003'
    need '^call lobby_routine this=0x950140 args=0xa0014001,0xa0014002,0xa0014003'
    need '^reach local_address .*result=0xc0a8010a stack=balanced'
    need '^call local_address args=0x31,0x32'
    [ "$(check_failures)" = 0 ] && ok "hooks"
    ;;
  upnp_mapping)
    [ -f "$probe" ] || abort "missing programs"
    command -v miniupnpd >/dev/null && command -v upnpc >/dev/null || abort "miniupnpd or upnpc is not installed"
    source "$PROJECT_ROOT/test_peers/router/miniupnpd_env.sh"
    router_up v1 || abort "router did not come up"
    out=$(cd "$WINDOWS_BIN" && in_ns "$CLIENT_NS" timeout "$(scaled 120)" wine online_wine_probe.exe map \
            "$CLIENT_IP" "$CLIENT_IP" 127.0.0.1 0.0.0.0 | tr -d '\r')
    echo "$out"
    in_ns "$CLIENT_NS" wineserver -k >/dev/null 2>&1
    printf -v mapped '0x%02x%02x%02x%02x' ${CLIENT_IP//./ }
    grep -qx "reported=$CLIENT_IP passed=same args=kept mapped=$mapped" <<<"$out" || fail "no mapping recorded"
    [ "$(grep -c "mapped=$mapped" <<<"$out")" = 4 ] || fail "mapped address changed"
    # Read whole first: pipefail would count grep -q's early exit against the lister.
    grep -q "3658->$CLIENT_IP:3658 *'VORSK'" <<<"$(ip netns exec "$CLIENT_NS" timeout "$(scaled 20)" upnpc -u "$DESC_URL" -l)" ||
      fail "upnpc does not list the mapping"
    [ "$(check_failures)" = 0 ] && ok "upnp_mapping"
    ;;
  *) abort "unknown scenario $scenario" ;;
esac
check_done
