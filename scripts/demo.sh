#!/usr/bin/env bash
# The demo: what the plug-in does, shown with the pieces this machine can run.
#   scripts/demo.sh BUILD_DIR
# 1. The built plug-in (imports, exported UPNPNAT members).
# 2. Inside the host simulator under 32-bit Wine (natively, or inside the emulated guest where
#    this machine cannot run 32-bit code): the twenty patches verified, the window opened with
#    the 2 key, an address typed, Connect, and three Direct3D 9 screenshots in docs/screenshots.
# 3. The network flow on the plug-in's own portable code, every outside party in network
#    namespaces made for this run: the external address learnt from the address service through
#    a NAT router, the port mapping on a real UPnP router daemon, the lobby's probe answered.
# 4. The window drawn by the plug-in's own window code off-screen (Mesa), with that address.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$1
native=$BUILD/native
out=$BUILD/demo
mkdir -p "$out"

say() { printf '\n== %s\n' "$*"; }

say "The plug-in"
asi=$BUILD/windows/bin/ManualIpConnection.asi
printf '%s (%s bytes)\n' "$asi" "$(stat -c %s "$asi")"
printf 'imports: %s\n' "$(i686-w64-mingw32-objdump -p "$asi" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')"
printf 'exported UPNPNAT symbols: %s\n' \
  "$(i686-w64-mingw32-objdump -p "$asi" | grep -c 'UPNPNAT' || true)"

say "In the game (host simulator, 32-bit Windows under Wine and Xvfb)"
windows_status=0
WINDOWS_BIN=$BUILD/windows/bin PROJECT_ROOT=$root DEMO_SCREENSHOTS=$root/docs/screenshots \
  "$root/scripts/windows_run.sh" "$root/scripts/demo_in_game.sh" || windows_status=$?
[ "$windows_status" -eq 0 ] || echo "the in-game part of the demo failed (exit $windows_status)"

say "The network flow (namespaces of this run: router with miniupnpd, the player's PC, the internet)"
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "SKIPPED: needs root and ip netns"
  exit 0
fi
# shellcheck source=../test_peers/router/miniupnpd_env.sh
source "$root/test_peers/router/miniupnpd_env.sh"
service_host=$(sed -n 's|.*ip_service_url = "http://\([^/:"]*\).*|\1|p' "$root/src/online/online_constants.h")
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  router_down
  rm -rf "/etc/netns/$CLIENT_NS"
}
trap cleanup EXIT
router_up v1
echo "router: LAN $ROUTER_LAN_IP, WAN $ROUTER_WAN_IP (miniupnpd, NAT); player's PC: $CLIENT_IP"

# The address service sits on the internet side and answers with the caller's address; the
# player's PC reaches it under its real host name through its own hosts file.
mkdir -p "/etc/netns/$CLIENT_NS"
printf '127.0.0.1 localhost\n%s %s\n' "$WAN_PEER_IP" "$service_host" > "/etc/netns/$CLIENT_NS/hosts"
ip netns exec "$WAN_NS" "$native/test_peers/address_service/address_service" "$WAN_PEER_IP" 80 caller \
  > "$out/address_service.log" &
service_pid=$!
for _ in $(seq 100); do grep -q listening "$out/address_service.log" 2>/dev/null && break; sleep 0.05; done

echo "-- external address query (http://$service_host/raw):"
query=$(timeout 30 ip netns exec "$CLIENT_NS" "$native/tests/native/online/online_probes" query)
sed 's/^/   /' <<<"$query"
wan_text=$(sed -n 's/^text=//p' <<<"$query")

echo "-- the host reports its local address $CLIENT_IP; UPnP ticked:"
echo "$CLIENT_IP" | timeout 60 ip netns exec "$CLIENT_NS" "$native/tests/native/online/online_probes" map \
  | sed 's/^/   /'
echo "-- the router's mappings, listed by an independent client (upnpc -l):"
timeout 30 ip netns exec "$CLIENT_NS" upnpc -u "$DESC_URL" -l 2>/dev/null | grep -E '^ *[0-9]+ (UDP|TCP)' \
  | sed 's/^/   /' || echo "   (none)"

echo "-- the lobby's reachability probe to UDP 9901 while Online is ticked:"
ip netns exec "$CLIENT_NS" "$native/tests/native/online/online_probes" respond > "$out/responder.log" &
responder_pid=$!
sleep 0.3
lobby_rc=0
ip netns exec "$RTR_NS" "$native/test_peers/lobby_server/lobby_server" "$CLIENT_IP" probe 3000 || lobby_rc=$?
wait "$responder_pid" || true
case $lobby_rc in
  0) echo "   answered from port 9901 with the lobby's answer value" ;;
  *) echo "   lobby server reports failure (exit $lobby_rc)"; cat "$out/responder.log" ;;
esac

say "The window (the plug-in's own window code, drawn off-screen with Mesa)"
"$native/tools/window_preview/window_preview" "$out/window.png" --wan "${wan_text:-Querying IP...}" \
  --ip 11.22.33.44 --port 3658
exit "$windows_status"
