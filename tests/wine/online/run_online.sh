#!/usr/bin/env bash
# One Wine end-to-end scenario of the online assistance.
#   run_online.sh query REPLY            WinINet query of the real service name, answered by the
#                                        address service in a namespace (REPLY, or none)
#   run_online.sh responder DATAGRAM     the Winsock responder on 9901 and the lobby server
#                                        (probe other short empty long none port_taken)
#   run_online.sh hooks -                the plug-in in the host simulator: the typed address at
#                                        both sites, 17 as third argument, SKU fallback, the
#                                        responder start and the local address passed through
#   run_online.sh upnp_mapping -         hook_local_address with UPNPNAT against miniupnpd
# WINDOWS_BIN and PROJECT_ROOT come from CTest; NATIVE_BIN (the native tree's programs) is the
# build folder this runs in.
set -uo pipefail
scenario=$1 variant=${2:--}
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$WINDOWS_BIN/../.." && pwd)
source "$PROJECT_ROOT/scripts/wine_env.sh"
[ "$(id -u)" = 0 ] || { echo "FAIL: needs root for network namespaces"; exit 1; }
native=${NATIVE_BIN:-$(pwd)/../../..}
address_service=$native/test_peers/address_service/address_service
lobby_server=$native/test_peers/lobby_server/lobby_server
probe=$WINDOWS_BIN/online_wine_probe.exe
simulator=$WINDOWS_BIN/host_simulator.exe
plugin=$WINDOWS_BIN/ManualIpConnection.asi

work=$(mktemp -d "${TMPDIR:-/tmp}/online-e2e-$$-XXXX")
ns=onlw$$_$RANDOM
pids=()
template=$WINEPREFIX
export WINEPREFIX=$work/prefix
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  ip netns exec "$ns" env WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1
  [ "$(type -t router_down)" = function ] && router_down
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT
ensure_wine_prefix_at "$template"
copy_wine_prefix "$template" "$WINEPREFIX"
fail() { echo "FAIL ($scenario $variant): $*"; exit 1; }
# Wine runs inside the namespace, its server included, so its sockets live there.
in_ns() { local where=$1; shift; ip netns exec "$where" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all "$@"; }
make_ns() {
  ip netns add "$ns" && ip -n "$ns" link set lo up || fail "cannot create namespace"
  ip -n "$ns" link set lo multicast on
  ip -n "$ns" route add 239.0.0.0/8 dev lo
}

case $scenario in
  query)
    [ -x "$address_service" ] && [ -f "$probe" ] || fail "missing programs"
    make_ns
    host=$(sed -n 's|.*ip_service_url = "http://\([^/:"]*\).*|\1|p' "$PROJECT_ROOT/src/online/online_constants.h")
    mkdir -p "/etc/netns/$ns" && printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" > "/etc/netns/$ns/hosts"
    if [ "$variant" != none ]; then
      ip netns exec "$ns" "$address_service" 127.0.0.1 80 "$variant" > "$work/service.log" & pids+=($!)
      for _ in $(seq "$(scaled 100)"); do grep -q listening "$work/service.log" && break; sleep 0.05; done
    fi
    out=$(cd "$WINDOWS_BIN" && in_ns "$ns" timeout "$(scaled 90)" wine online_wine_probe.exe query | tr -d '\r')
    echo "$out"
    url="http://$host/raw"
    case $variant in
      good|line_break|long_body) text=198.51.100.23 ip=0xc6336417 ;;
      leading_zeros) text=10.1.2.3 ip=0x0a010203 ;;
      garbage) text="Not an IP address in the reply of: $url\\n" ip=0x00000000 ;;
      none) text="Failed to open: $url\\n" ip=0x00000000 ;;
      *) fail "unknown reply" ;;
    esac
    sku=SKU_TOVEL; [ "$ip" != 0x00000000 ] && sku=$text
    for want in "sku-before=SKU_TOVEL" "text=$text" "wan_ip=$ip" "sku=$sku" "running=0"; do
      grep -qxF -- "$want" <<<"$out" || fail "wanted $want"
    done
    ;;
  responder)
    [ -x "$lobby_server" ] && [ -f "$probe" ] || fail "missing programs"
    make_ns
    start_responder() {  # log number [wait in ms]
      (cd "$WINDOWS_BIN" && in_ns "$ns" timeout "$(scaled 60)" wine online_wine_probe.exe respond ${2:-} | tr -d '\r' > "$work/responder$1.log") &
      pids+=($!)
      for _ in $(seq "$(scaled 300)"); do grep -q ':9901 ' <<<"$(ip netns exec "$ns" ss -uln)" && return 0; sleep 0.05; done
      fail "the responder did not bind 9901"
    }
    # With the port taken, the first responder must outlast a second Wine process's start,
    # which under emulation alone can take longer than the product's 10 s.
    if [ "$variant" = port_taken ]; then start_responder 1 $((10000 * WINE_TIME_FACTOR * 3)); else start_responder 1; fi
    first=${pids[-1]}
    case $variant in
      probe) want=0 ;;
      other|short|empty|long) want=1 ;;
      none) want= ;;
      port_taken)
        (cd "$WINDOWS_BIN" && in_ns "$ns" timeout "$(scaled 30)" wine online_wine_probe.exe respond | tr -d '\r' > "$work/responder2.log")
        grep -qx "responder_running=0" "$work/responder2.log" || fail "second responder did not end cleanly"
        variant=probe want=0 ;;
      *) fail "unknown datagram" ;;
    esac
    if [ -n "$want" ]; then
      ip netns exec "$ns" "$lobby_server" 127.0.0.1 "$variant" $((2000 * WINE_TIME_FACTOR)); got=$?
      [ "$got" = "$want" ] || fail "lobby server exit $got, wanted $want"
    fi
    wait "$first"
    grep -qx "responder_running=0" "$work/responder1.log" || fail "responder did not end with the flag cleared"
    ;;
  hooks)
    [ -f "$simulator" ] && [ -f "$plugin" ] || fail "missing programs"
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
    ;;
  upnp_mapping)
    [ -f "$probe" ] || fail "missing programs"
    command -v miniupnpd >/dev/null && command -v upnpc >/dev/null || fail "miniupnpd or upnpc is not installed"
    source "$PROJECT_ROOT/test_peers/router/miniupnpd_env.sh"
    router_up v1 || fail "router did not come up"
    out=$(cd "$WINDOWS_BIN" && in_ns "$CLIENT_NS" timeout "$(scaled 120)" wine online_wine_probe.exe map \
            "$CLIENT_IP" "$CLIENT_IP" 127.0.0.1 0.0.0.0 | tr -d '\r')
    echo "$out"
    printf -v mapped '0x%02x%02x%02x%02x' ${CLIENT_IP//./ }
    grep -qx "reported=$CLIENT_IP passed=same args=kept mapped=$mapped" <<<"$out" || fail "no mapping recorded"
    [ "$(grep -c "mapped=$mapped" <<<"$out")" = 4 ] || fail "mapped address changed"
    # Read whole first: pipefail would count grep -q's early exit against the lister.
    grep -q "3658->$CLIENT_IP:3658 *'VORSK'" <<<"$(ip netns exec "$CLIENT_NS" timeout "$(scaled 20)" upnpc -u "$DESC_URL" -l)" ||
      fail "upnpc does not list the mapping"
    ;;
  *) fail "unknown scenario" ;;
esac
echo "ok ($scenario $variant)"
