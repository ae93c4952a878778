#!/usr/bin/env bash
# The X server of a test's Wine session keeps running beside a neighbour on the same shared root
# whose X server has the same display number and resets over and over. Emulated guests number
# their displays alike, each on its own /tmp, so this is what the Wine sessions of two runs' guests
# (two build trees, the demo beside the tests) are to each other; the neighbour here is this
# machine in a mount and network namespace of its own (its own /tmp and abstract sockets, the
# same root), and the session runs in a guest of this test's own.
#   display_beside_neighbour.sh               the test: starts the neighbour, then the session check
#   display_beside_neighbour.sh --neighbour K  the neighbour, until process K ends
#   display_beside_neighbour.sh --check N      inside the session: N server resets, then still there
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${PROJECT_ROOT:-$(cd "$here/../../.." && pwd)}
if [ -z "${BUILD:-}" ]; then
  if [ -n "${WINDOWS_BIN:-}" ]; then BUILD=$(cd "$WINDOWS_BIN/../.." && pwd); else BUILD=$root/build; fi
fi
export BUILD PROJECT_ROOT=$root
# shellcheck source=../../../scripts/wine_env.sh
source "$root/scripts/wine_env.sh"

# Every guest's session takes the first display of its own empty /tmp.
shared_display=:90
resets=20

case ${1:-} in
  --neighbour)
    keeper=$2 count=0 server=""
    mount -t tmpfs tmpfs /tmp || exit 1
    trap '[ -n "$server" ] && kill "$server" 2>/dev/null; echo "neighbour: $count resets"' EXIT
    export DISPLAY=$shared_display
    deadline=$((SECONDS + 3600))
    while kill -0 "$keeper" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      # It may be the neighbour's own server that loses its keymap: start it again.
      if [ -z "$server" ] || ! kill -0 "$server" 2>/dev/null; then
        Xvfb "$shared_display" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
        server=$!
        sleep 0.2
      fi
      # Its only client leaving resets the server, which compiles its keymap again.
      xdotool getdisplaygeometry >/dev/null 2>&1 && count=$((count + 1))
    done
    exit 0 ;;
  --check)
    count=$2
    server=$(sed -n 's/^XVFB_PID=//p' "$WINE_SESSION_FILE")
    [ "$DISPLAY" = "$shared_display" ] ||
      { echo "the session's display is $DISPLAY, not $shared_display: the check would prove nothing"; exit 1; }
    for ((i = 1; i <= count; i++)); do
      xdotool getdisplaygeometry >/dev/null 2>&1
      if ! kill -0 "$server" 2>/dev/null; then
        echo "the session's X server $DISPLAY exited after $i resets beside the neighbour"
        exit 1
      fi
    done
    xdotool getdisplaygeometry >/dev/null 2>&1 ||
      { echo "the session's X server $DISPLAY no longer answers"; exit 1; }
    echo "the session's X server $DISPLAY came through $count resets beside the neighbour"
    exit 0 ;;
esac

if windows_side_here; then
  # Here every session numbers its display on the one shared /tmp: no two share a number.
  echo "Windows-side tests run on this machine, not in guests: no neighbour shares a display number"
  exit 77
fi

# The session in a guest of its own, where it is the only one and so takes the first display:
# the run's shared guest numbers its sessions' displays in turn.
# shellcheck source=../../lib/check.sh
source "$root/tests/lib/check.sh"
export GUEST_SERVER_DIR=$BUILD/guest/server-neighbour-$$ GUEST_MEMORY_MB=2048 GUEST_NO_WARM_UP=1
# shellcheck source=../../../scripts/guest/guest.sh
source "$root/scripts/guest/guest.sh"
log=$(mktemp "$BUILD/neighbour-XXXXXX.log")
# However the test ends, the neighbour ends with the keeper (and stops its own server), and the
# guest of this test is powered off.
at_exit 'guest_stop; rm -rf "$GUEST_SERVER_DIR"'
sleep 7200 &
keeper=$!
started "$keeper"
unshare --mount --net "$here/display_beside_neighbour.sh" --neighbour "$keeper" >"$log" 2>&1 &
neighbour=$!
started "$neighbour"
# Under way before the session's server starts: it compiles its keymap at start too.
sleep 2
status=0
"$root/scripts/windows_run.sh" "$here/display_beside_neighbour.sh" --check "$resets" || status=$?
kill "$keeper" 2>/dev/null
wait "$neighbour"
finished "$keeper" "$neighbour"
neighbour_resets=$(sed -n 's/^neighbour: \([0-9]*\) resets$/\1/p' "$log")
cat "$log"
rm -f "$log"
# The neighbour must have been resetting throughout, or the session proved nothing.
[ "${neighbour_resets:-0}" -ge $((resets * 5)) ] ||
  fail "the neighbour reset its server only ${neighbour_resets:-0} times"
[ "$status" -eq 0 ] && ok "the session's X server came through the neighbour's resets" ||
  fail "the session's check beside the neighbour failed (exit $status)"
check_done
