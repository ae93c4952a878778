#!/usr/bin/env bash
# A real UPnP router for tests and benchmarks: Debian's miniupnpd in network namespaces.
# Source this file, then:
#   router_up v1|v2 [KEY=VALUE ...]   router, LAN client and internet peer namespaces; daemon started
#   router_down                       stop the daemon (its own pid only) and delete the namespaces
#   router_restart                    the router reboots: see the block at the end
#   router_power_cut, router_power_on the same in two steps, to look at the router in between
#   router_rules                      the router's forwarding rules (its nft chain) as listed now
#   router_forwards PORT ADDRESS [RULES]  true while the router's rules (or the listing RULES) send
#                                     UDP PORT to ADDRESS:PORT
# Options (defaults in brackets):
#   upnp=yes|no          UPnP IGD on the LAN side, HTTP port 5000 [yes]
#   natpmp=yes|no        NAT-PMP and PCP on UDP 5351 of the LAN side [no]
#   wan_ip=A.B.C.D       the router's internet-side address, /24 [11.22.33.2]; the internet peer
#                        takes .1 of the same /24 (.2 when the router is .1)
#   secure_mode=yes|no   refuse mappings for other LAN addresses [yes]
#   min_lifetime=N       the shortest PCP lifetime granted, seconds [the daemon's 120]
#   max_lifetime=N       the longest PCP lifetime granted, seconds [the daemon's 86400]
#   hairpin=yes|no       NAT reflection (hairpin NAT) [no]: LAN traffic addressed to the
#                        internet-side address on the game's ports (UDP 3658 and 9901) goes to
#                        the forwarded host CLIENT_IP, its source masqueraded to the router's LAN
#                        address so that answers come back through the router, as a router that
#                        loops back does for a forwarding; without it such traffic ends at the
#                        router itself
# With upnp=no and natpmp=no no daemon runs (it would refuse to start): a router that answers
# nothing.
# After router_up: RTR_NS CLIENT_NS WAN_NS, ROUTER_LAN_IP CLIENT_IP, ROUTER_WAN_IP WAN_PEER_IP,
# DESC_URL, ROUTER_WORK.
# Names carry a per-run prefix so parallel runs do not collide.

ROUTER_PREFIX="upnp$$r$RANDOM"
RTR_NS="${ROUTER_PREFIX}-rtr"
CLIENT_NS="${ROUTER_PREFIX}-lan"
WAN_NS="${ROUTER_PREFIX}-wan"
ROUTER_LAN_IP=192.168.77.1
CLIENT_IP=192.168.77.10
ROUTER_WAN_IP=11.22.33.2
WAN_PEER_IP=11.22.33.1
DESC_URL="http://$ROUTER_LAN_IP:5000/rootDesc.xml"
ROUTER_WORK=""
ROUTER_PID=""

# Stops this run's daemon by its own pid and waits (bounded) until it has gone.
router_stop_daemon() {
  [ -n "$ROUTER_PID" ] || return 0
  kill -TERM "$ROUTER_PID" 2>/dev/null || true
  # Exited processes linger as zombies for a moment: look at the state, not kill -0.
  local i state
  for i in $(seq 1 150); do
    state=$(awk '{print $3}' "/proc/$ROUTER_PID/stat" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.05
  done
  ROUTER_PID=""
}

router_rules() { ip netns exec "$RTR_NS" nft list chain inet upnptest prerouting_miniupnpd; }

# The listing is read whole before it is searched: nft writes a rule at a time, and a grep -q that
# stops at the first match leaves it a closed pipe, which pipefail counts as a failure.
router_forwards() {
  local rules=${3-$(router_rules 2>/dev/null)}
  grep -qE "(udp|0x11 th) dport $1 dnat (ip )?to $2:$1" <<<"$rules"
}

router_down() {
  router_stop_daemon
  local ns
  for ns in "$CLIENT_NS" "$WAN_NS" "$RTR_NS"; do ip netns del "$ns" 2>/dev/null || true; done
  [ -n "$ROUTER_WORK" ] && rm -rf "$ROUTER_WORK"
  ROUTER_WORK=""
}

router_up() {
  local version=${1:-v1}
  [ $# -gt 0 ] && shift
  local upnp=yes natpmp=no secure_mode=yes wan_ip=11.22.33.2 min_lifetime="" max_lifetime="" hairpin=no opt
  for opt in "$@"; do
    case "$opt" in
      upnp=yes|upnp=no) upnp=${opt#*=} ;;
      natpmp=yes|natpmp=no) natpmp=${opt#*=} ;;
      secure_mode=yes|secure_mode=no) secure_mode=${opt#*=} ;;
      wan_ip=*.*.*.*) wan_ip=${opt#*=} ;;
      min_lifetime=[0-9]*) min_lifetime=${opt#*=} ;;
      max_lifetime=[0-9]*) max_lifetime=${opt#*=} ;;
      hairpin=yes|hairpin=no) hairpin=${opt#*=} ;;
      *) echo "router_up: unknown option $opt" >&2; return 2 ;;
    esac
  done
  case "$version" in v1|v2) ;; *) echo "router_up: version v1 or v2, not $version" >&2; return 2 ;; esac
  ROUTER_WAN_IP=$wan_ip
  if [ "${wan_ip##*.}" = 1 ]; then WAN_PEER_IP=${wan_ip%.*}.2; else WAN_PEER_IP=${wan_ip%.*}.1; fi
  export ROUTER_WAN_IP WAN_PEER_IP
  ROUTER_WORK=$(mktemp -d "/tmp/${ROUTER_PREFIX}.XXXXXX")
  local ns
  for ns in "$RTR_NS" "$CLIENT_NS" "$WAN_NS"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
  ip link add lan0 netns "$RTR_NS" type veth peer name eth0 netns "$CLIENT_NS" || return 1
  ip link add wan0 netns "$RTR_NS" type veth peer name eth0 netns "$WAN_NS" || return 1
  ip -n "$RTR_NS" addr add "$ROUTER_LAN_IP/24" dev lan0
  ip -n "$RTR_NS" addr add "$ROUTER_WAN_IP/24" dev wan0
  ip -n "$RTR_NS" link set lan0 up
  ip -n "$RTR_NS" link set wan0 up
  ip -n "$CLIENT_NS" addr add "$CLIENT_IP/24" dev eth0
  ip -n "$CLIENT_NS" link set eth0 up
  ip -n "$CLIENT_NS" route add default via "$ROUTER_LAN_IP"
  ip -n "$WAN_NS" addr add "$WAN_PEER_IP/24" dev eth0
  ip -n "$WAN_NS" link set eth0 up
  ip netns exec "$RTR_NS" sysctl -q -w net.ipv4.ip_forward=1

  # The daemon fills these chains but does not create them.
  cat > "$ROUTER_WORK/rules.nft" <<NFT
table inet upnptest {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
    jump miniupnpd;
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    jump prerouting_miniupnpd;
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    jump postrouting_miniupnpd;
    oifname "wan0" masquerade
  }
  chain postrouting_miniupnpd {
  }
}
NFT
  ip netns exec "$RTR_NS" nft -f "$ROUTER_WORK/rules.nft" || return 1
  if [ "$hairpin" = yes ]; then
    cat > "$ROUTER_WORK/hairpin.nft" <<NFT
add rule inet upnptest prerouting iifname "lan0" ip daddr $ROUTER_WAN_IP udp dport { 3658, 9901 } dnat ip to $CLIENT_IP
add rule inet upnptest forward iifname "lan0" oifname "lan0" ct status dnat accept
add rule inet upnptest postrouting iifname "lan0" oifname "lan0" ct status dnat masquerade
NFT
    ip netns exec "$RTR_NS" nft -f "$ROUTER_WORK/hairpin.nft" || return 1
  fi

  local force=no
  [ "$version" = v1 ] && force=yes
  cat > "$ROUTER_WORK/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=5000
enable_natpmp=$natpmp
enable_upnp=$upnp
secure_mode=$secure_mode
system_uptime=yes
uuid=3d2b7a66-5c1e-4a8e-9d7e-0123456789ab
force_igd_desc_v1=$force
lease_file=$ROUTER_WORK/leases
upnp_table_name=upnptest
upnp_nat_table_name=upnptest
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  [ -n "$min_lifetime" ] && echo "min_lifetime=$min_lifetime" >> "$ROUTER_WORK/miniupnpd.conf"
  [ -n "$max_lifetime" ] && echo "max_lifetime=$max_lifetime" >> "$ROUTER_WORK/miniupnpd.conf"
  ROUTER_UPNP=$upnp
  [ "$upnp" = no ] && [ "$natpmp" = no ] && return 0
  setsid ip netns exec "$RTR_NS" miniupnpd -d -f "$ROUTER_WORK/miniupnpd.conf" -P "$ROUTER_WORK/miniupnpd.pid" \
    >"$ROUTER_WORK/miniupnpd.log" 2>&1 &
  local i
  for i in $(seq 1 250); do
    # Up once it listens: on its HTTP port, or on the NAT-PMP/PCP port when UPnP is off.
    if [ -s "$ROUTER_WORK/miniupnpd.pid" ] &&
       if [ "$upnp" = yes ]; then
         ip netns exec "$CLIENT_NS" timeout 1 bash -c "exec 3<>/dev/tcp/$ROUTER_LAN_IP/5000" 2>/dev/null
       else
         [ -n "$(ip netns exec "$RTR_NS" ss -Hnlu "sport = :5351" 2>/dev/null)" ]
       fi; then
      ROUTER_PID=$(cat "$ROUTER_WORK/miniupnpd.pid")
      return 0
    fi
    sleep 0.02
  done
  echo "miniupnpd did not come up; its log:" >&2
  cat "$ROUTER_WORK/miniupnpd.log" >&2
  [ -s "$ROUTER_WORK/miniupnpd.pid" ] && ROUTER_PID=$(cat "$ROUTER_WORK/miniupnpd.pid")
  return 1
}

# ---- more adapters on the LAN client ----
# After router_up, in the client namespace (removed with it):
#   client_adapters_up            a VPN's tunnel, tun0 (a tun device, CLIENT_TUNNEL_IP/24), and a
#                                 virtual switch's link, veth-vm0 (CLIENT_VSWITCH_IP/24, its peer
#                                 beside it), each on a subnet of its own
#   client_internet_via_tunnel    the routes a VPN that takes all traffic adds, 0.0.0.0/1 and
#                                 128.0.0.0/1 through tun0; the default route stays
# No program holds the tun device, so nothing is sent or answered through it: it is there to be
# seen and routed to.
CLIENT_TUNNEL_IP=10.8.0.2
CLIENT_VSWITCH_IP=172.31.5.1
client_adapters_up() {
  # The tun module makes /dev/net/tun when it loads, and nothing loads it on a kernel that has
  # not opened the device yet (the emulated guest's): open fails before any autoload could.
  [ -e /dev/net/tun ] || modprobe tun 2>/dev/null
  ip -n "$CLIENT_NS" tuntap add dev tun0 mode tun || return 1
  ip -n "$CLIENT_NS" addr add "$CLIENT_TUNNEL_IP/24" dev tun0 || return 1
  ip -n "$CLIENT_NS" link set tun0 up || return 1
  ip -n "$CLIENT_NS" link add veth-vm0 type veth peer name vm0-peer || return 1
  ip -n "$CLIENT_NS" addr add "$CLIENT_VSWITCH_IP/24" dev veth-vm0 || return 1
  ip -n "$CLIENT_NS" link set vm0-peer up || return 1
  ip -n "$CLIENT_NS" link set veth-vm0 up
}
client_internet_via_tunnel() {
  ip -n "$CLIENT_NS" route add 0.0.0.0/1 dev tun0 && ip -n "$CLIENT_NS" route add 128.0.0.0/1 dev tun0
}

# ---- A busy LAN beside the router ----
# After router_up: six other UPnP devices on the router's LAN (test_peers/router/busy_lan.h), a
# smart TV, a storage box, a printer, a light bridge and a speaker on addresses of their own
# (BUSY_LAN_IPS, added to the router's LAN interface) and the router's Wi-Fi-setup root device on
# ROUTER_LAN_IP. They answer every search at once and twice, before the daemon does.
#   busy_lan_up BUSY_LAN_DEVICES_PROGRAM    start them (the program is the native tree's busy_lan_devices)
#   busy_lan_down                           stop them (their own pid only); before router_down
# After busy_lan_up: BUSY_LAN_PID, BUSY_LAN_LOG (the devices' locations, and on stopping the
# number of searches, answers and description requests they saw).
BUSY_LAN_IPS="192.168.77.21 192.168.77.22 192.168.77.23 192.168.77.24 192.168.77.25"
BUSY_LAN_PID=""
BUSY_LAN_LOG=""
BUSY_LAN_FD=""

busy_lan_down() {
  [ -n "$BUSY_LAN_FD" ] && eval "exec $BUSY_LAN_FD>&-"
  BUSY_LAN_FD=""
  if [ -n "$BUSY_LAN_PID" ]; then
    # Its standard input has closed, or a TERM tells it to stop where a later child of the
    # script still holds that input: either way it prints its counts and ends.
    local i
    for i in $(seq 1 20); do kill -0 "$BUSY_LAN_PID" 2>/dev/null || break; sleep 0.05; done
    kill -TERM "$BUSY_LAN_PID" 2>/dev/null || true
    wait "$BUSY_LAN_PID" 2>/dev/null || true
    BUSY_LAN_PID=""
  fi
}

busy_lan_up() {
  local program=$1 address
  [ -x "$program" ] || { echo "busy_lan_up: missing program $program" >&2; return 1; }
  [ -n "$ROUTER_WORK" ] || { echo "busy_lan_up: router_up first" >&2; return 1; }
  for address in $BUSY_LAN_IPS; do ip -n "$RTR_NS" addr add "$address/24" dev lan0 || return 1; done
  BUSY_LAN_LOG=$ROUTER_WORK/busy_lan.log
  mkfifo "$ROUTER_WORK/busy_lan.in"
  # shellcheck disable=SC2086
  ip netns exec "$RTR_NS" "$program" "$ROUTER_LAN_IP" "$ROUTER_LAN_IP" $BUSY_LAN_IPS \
    <"$ROUTER_WORK/busy_lan.in" >"$BUSY_LAN_LOG" 2>&1 &
  BUSY_LAN_PID=$!
  exec {BUSY_LAN_FD}>"$ROUTER_WORK/busy_lan.in"
  local i
  for i in $(seq 1 250); do
    grep -q '^ready$' "$BUSY_LAN_LOG" 2>/dev/null && return 0
    kill -0 "$BUSY_LAN_PID" 2>/dev/null || break
    sleep 0.02
  done
  echo "the busy LAN's devices did not come up: $(cat "$BUSY_LAN_LOG")" >&2
  busy_lan_down
  return 1
}

# ---- a router that reboots ----
# router_restart: the router loses its power and comes back (router_power_cut, then
# router_power_on). Tests that check what the cut removed do so between the two: once the daemon
# serves again, a client's renewal may already have put a rule back.
# router_power_cut: the daemon stops (its own pid), and every rule it made and its lease file are
# gone, as after a power cut.
# router_power_on: the daemon starts again with system_uptime=no, so that its PCP/NAT-PMP epoch
# starts again from 0 (clients learn of the restart by the epoch going back). Same options as
# before otherwise. Sets ROUTER_RESTARTED_AT (epoch seconds, fractional) once it serves again.
router_restart() { router_power_cut && router_power_on; }

router_power_cut() {
  [ -n "$ROUTER_WORK" ] && [ -f "$ROUTER_WORK/miniupnpd.conf" ] || { echo "router_power_cut: no router is up" >&2; return 1; }
  router_stop_daemon
  local chain
  for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
    ip netns exec "$RTR_NS" nft flush chain inet upnptest "$chain" || return 1
  done
  rm -f "$ROUTER_WORK/leases" "$ROUTER_WORK/miniupnpd.pid"
}

router_power_on() {
  [ -n "$ROUTER_WORK" ] && [ -f "$ROUTER_WORK/miniupnpd.conf" ] || { echo "router_power_on: no router is up" >&2; return 1; }
  sed -i 's/^system_uptime=.*/system_uptime=no/' "$ROUTER_WORK/miniupnpd.conf"
  setsid ip netns exec "$RTR_NS" miniupnpd -d -f "$ROUTER_WORK/miniupnpd.conf" -P "$ROUTER_WORK/miniupnpd.pid" \
    >>"$ROUTER_WORK/miniupnpd.log" 2>&1 &
  local n
  for n in $(seq 1 250); do
    if [ -s "$ROUTER_WORK/miniupnpd.pid" ] &&
       if [ "${ROUTER_UPNP:-yes}" = yes ]; then
         ip netns exec "$CLIENT_NS" timeout 1 bash -c "exec 3<>/dev/tcp/$ROUTER_LAN_IP/5000" 2>/dev/null
       else
         [ -n "$(ip netns exec "$RTR_NS" ss -Hnlu "sport = :5351" 2>/dev/null)" ]
       fi; then
      ROUTER_PID=$(cat "$ROUTER_WORK/miniupnpd.pid")
      ROUTER_RESTARTED_AT=$(date +%s.%N)
      return 0
    fi
    sleep 0.02
  done
  echo "miniupnpd did not come back; its log:" >&2
  cat "$ROUTER_WORK/miniupnpd.log" >&2
  return 1
}
