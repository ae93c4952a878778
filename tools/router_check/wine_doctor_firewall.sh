#!/usr/bin/env bash
# router_check.exe doctor under Wine with Windows Firewall played by our stand-in
# (test_peers/firewall): a COM server registered for CLSID_NetFwPolicy2 in this test's own copy
# of the prefix, one firewall scenario a run, against the real router daemon (UPnP version 1) in
# namespaces, so that each run shows what the firewall makes of a router that forwards.
# router_check.exe runs from a game folder of the test's making (beside ManualIpConnection.asi
# and the game's Racer.exe), where the doctor finds the game's program itself.
# WINDOWS_BIN and PROJECT_ROOT come from CTest (wine_test). With SHOW_REPORTS=1 every run's whole
# report is printed, not only a failing one's.
set -uo pipefail
# shellcheck source=../../tests/lib/check.sh
source "$PROJECT_ROOT/tests/lib/check.sh"
BUILD=$(cd "$WINDOWS_BIN/../.." && pwd)
source "$PROJECT_ROOT/scripts/wine_env.sh"
# shellcheck source=../../test_peers/router/miniupnpd_env.sh
source "$PROJECT_ROOT/test_peers/router/miniupnpd_env.sh"
[ "$(id -u)" = 0 ] || abort "needs root for network namespaces"
for file in router_check.exe ManualIpConnection.asi firewall_standin.dll; do
  [ -f "$WINDOWS_BIN/$file" ] || abort "$WINDOWS_BIN/$file is missing"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/doctor-firewall-$$-XXXX")
template=$WINEPREFIX
export WINEPREFIX=$work/prefix
stop_wine() { [ -n "${CLIENT_NS:-}" ] && ip netns exec "$CLIENT_NS" wineserver -k >/dev/null 2>&1; true; }
cleanup() { stop_wine; router_down; rm -rf "$work"; }
at_exit cleanup
ensure_wine_prefix_at "$template"
copy_wine_prefix "$template" "$WINEPREFIX" || abort "no prefix copy"

game=$work/game
mkdir -p "$game"
cp "$WINDOWS_BIN/router_check.exe" "$WINDOWS_BIN/ManualIpConnection.asi" "$game/"
printf 'MZ' > "$game/Racer.exe"   # the doctor only looks for it by name
cp "$WINDOWS_BIN/firewall_standin.dll" "$work/"

# The stand-in takes the firewall's class in this copy of the prefix only. Registered before the
# namespaces exist: regedit's wineserver has ended (wineserver -w) before the doctor's starts
# inside the client namespace.
reg=$work/standin.reg
standin_path=$(windows_path "$work/firewall_standin.dll")
{
  printf 'REGEDIT4\r\n\r\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}\\InprocServer32]\r\n'
  printf '@="%s"\r\n"ThreadingModel"="Both"\r\n' "${standin_path//\\/\\\\}"
} > "$reg"
wine regedit /S "$(windows_path "$reg")" >/dev/null 2>&1
wineserver -w
grep -qi 'firewall_standin.dll' "$WINEPREFIX/system.reg" || abort "the stand-in was not registered"

game_windows=$(windows_path "$game/Racer.exe")
ready='^verdict: hosting is ready: the router forwards UDP 3658 on its public address 11\.22\.33\.2 to this machine \(192\.168\.77\.10\) through UPnP \(IGD version 1\)$'
blocked='^verdict: not reachable: the router forwards UDP 3658 on its public address 11\.22\.33\.2 to this machine \(192\.168\.77\.10\) through UPnP \(IGD version 1\), but Windows Firewall here blocks it$'
first_step='^what to do: Windows Firewall blocks'
unreadable_end='\): another security product may manage the firewall, or this is not Windows; not counted in the verdict$'
# name | scenario | doctor's arguments | exit status | firewall line (ERE) | verdict line (ERE)
rows=(
  "firewall off|off||0|^firewall: off on this Public network: Windows Firewall lets everything in\$|$ready"
  "allowed by a port rule|port_rule||0|^firewall: allowed: Windows Firewall lets UDP 3658 and 9901 in to the game on this Private network \(rule \"Racing game ports\"\)\$|$ready"
  "allowed by a program rule|program_rule||0|^firewall: allowed: Windows Firewall lets UDP 3658 and 9901 in to the game on this Public network \(rule \"Racer \(any protocol\)\"\)\$|$ready"
  "another program given with --game|program_rule|--game C:\\Other\\Racer.exe|1|^firewall: blocked: no rule lets UDP 3658 and 9901 in to the game on this Public network, and the firewall blocks what no rule allows\$|$blocked"
  "Public network, game allowed on Private only|public_private_only||1|^firewall: blocked: the game is allowed on Private networks only, while this network is Public \(the rule \"racer.exe\" blocks it here\)\$|$blocked"
  "a cancelled question's block rules|cancelled||1|^firewall: blocked: the rule \"racer.exe\" blocks UDP 3658 and 9901 to the game on this Private network \(pressing Cancel at the firewall's question when the game first started leaves such rules\)\$|$blocked"
  "all incoming connections blocked|block_all||1|^firewall: blocked: Windows Firewall blocks all incoming connections on this Public network, allowed programs included\$|$blocked"
  "more rules than are read|many_rules||0|^firewall: allowed: .*\(rule \"racer.exe\"\); not every rule could be read\$|$ready"
  "unreadable: the class refused|unreadable_class||0|^firewall: could not be read \(CoCreateInstance: 0x[0-9a-f]{8}$unreadable_end|$ready"
  "unreadable: the profiles fail|unreadable_profile||0|^firewall: could not be read \(CurrentProfileTypes: 0x800706d9$unreadable_end|$ready"
  "unreadable: a rule's property fails|unreadable_rule||0|^firewall: could not be read \(rule Protocol: 0x800706ba$unreadable_end|$ready"
  "unreadable: the firewall holds the doctor up|hung||0|^firewall: could not be read \(no answer within the doctor's time$unreadable_end|$ready"
)

router_up v1 || abort "the router did not come up"
# One Wine server for every row, started in the client namespace with its services before the
# first: a row then pays for its own program only. Where Wine runs emulated and loaded, a cold
# start's services competed with the doctor's own firewall question and held it past the
# doctor's bound.
ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" wineserver -p >/dev/null 2>&1 ||
  abort "the Wine server did not start in the client namespace"
(cd "$game" && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
   timeout "$(scaled 60)" wine cmd /c exit >/dev/null 2>&1) || abort "Wine did not start in the client namespace"
for row in "${rows[@]}"; do
  IFS='|' read -r name scenario args want_status want_firewall want_verdict <<<"$row"
  # Wine runs inside the client namespace, its server included, so its sockets live there.
  # shellcheck disable=SC2086
  out=$(cd "$game" && ip netns exec "$CLIENT_NS" env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all \
          FIREWALL_STANDIN_SCENARIO="$scenario" FIREWALL_STANDIN_GAME="$game_windows" \
          timeout "$(scaled 60)" wine router_check.exe doctor $args | tr -d '\r')
  status=$?
  firewall_line=$(grep '^firewall: ' <<<"$out")
  verdict_line=$(grep '^verdict: ' <<<"$out")
  steps=$(sed -n '/^what to do: /,$p' <<<"$out")
  took=$(sed -n 's/^took \([0-9.]*\) s$/\1/p' <<<"$out")
  problems=""
  [ "$status" -eq "$want_status" ] || problems+=" exit $status (wanted $want_status);"
  [ "$(grep -c '^firewall: ' <<<"$out")" -eq 1 ] || problems+=" not exactly one firewall line;"
  grep -qE -- "$want_firewall" <<<"$firewall_line" || problems+=" firewall line;"
  grep -qE -- "$want_verdict" <<<"$verdict_line" || problems+=" verdict line;"
  if [ "$want_status" -ne 0 ]; then
    # Named first, with the command that lets the game in: its own path, as the player types it.
    grep -qE -- "$first_step" <<<"$steps" || problems+=" the firewall is not named first;"
    program=$game_windows
    [ -n "$args" ] && program=${args#--game }
    grep -qF -- "netsh advfirewall firewall add rule name=\"Racing game UDP in\" dir=in action=allow program=\"$program\" protocol=UDP localport=3658,9901 enable=yes" <<<"$steps" ||
      problems+=" no allow command for $program;"
  else
    grep -q 'Windows Firewall blocks' <<<"$steps" && problems+=" firewall advice where nothing blocks;"
  fi
  [ -n "$took" ] && awk -v t="$took" 'BEGIN { exit !(t < 8) }' || problems+=" took '$took' s;"
  if [ -z "$problems" ]; then
    ok "$name: exit $status"
    echo "       $firewall_line"
    echo "       $verdict_line"
    [ "${SHOW_REPORTS:-}" = 1 ] && echo "$out"
  else
    fail "$name:$problems output:"
    echo "$out"
  fi
done
stop_wine
check_done
