#!/usr/bin/env bash
# Runs one Windows-side command (a Wine test script, or a Windows program through wine_run.sh)
# where 32-bit code can run: on this machine when its kernel runs 32-bit code, otherwise inside
# the emulated x86-64 guest (scripts/guest/guest.sh), with the same folder and project variables.
# WINDOWS_SIDE=guest takes the guest on any machine.
#   windows_run.sh COMMAND [ARG...]
#   windows_run.sh --time-factor       how much slower Windows-side runs are here (1 or 5)
#   windows_run.sh --prepare           create the Wine prefix (in the guest where needed) and
#                                      start the guest that serves the run
#   windows_run.sh --stop-guest        power off the emulated guest that serves this build's runs
#   windows_run.sh --warm-up           inside the emulated guest: warm its caches before the tests
# Either way the command runs in a session of its own (--in-session, set by this script): a
# private copy of the Wine prefix, its own Xvfb and a persistent wineserver (inside the guest all
# on the guest's local /tmp), and a network with loopback only (on this machine: a network
# namespace of its own).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${BUILD:-}" ]; then
  if [ -n "${WINDOWS_BIN:-}" ]; then BUILD=$(cd "$WINDOWS_BIN/../.." && pwd); else BUILD=$(cd "$here/.." && pwd)/build; fi
fi
export BUILD
# shellcheck source=wine_env.sh
source "$here/wine_env.sh"

case ${1:-} in
  --time-factor)
    if windows_side_here; then echo 1; else echo "$EMULATED_TIME_FACTOR"; fi
    exit 0 ;;
  --prepare)
    if windows_side_here; then ensure_wine_prefix; exit $?; fi
    # shellcheck source=guest/guest.sh
    source "$here/guest/guest.sh"
    if ! wine_prefix_ready "$BUILD/wineprefix"; then
      echo "creating the Wine prefix inside the emulated guest (a few minutes, once)"
      run_in_guest "$here/windows_run.sh" --prepare-in-guest || exit $?
    fi
    # The guest that serves the run, booted and warmed up before the tests start.
    guest_with_lock guest_boot_locked
    exit $? ;;
  --stop-guest)
    windows_side_here && exit 0
    # shellcheck source=guest/guest.sh
    source "$here/guest/guest.sh"
    guest_stop
    exit 0 ;;
  --prepare-in-guest)
    # Made on the guest's local disk, then copied to the shared build folder in one go.
    fresh=/tmp/wineprefix-new
    ensure_wine_prefix_at "$fresh"
    [ -f "$fresh/system.reg" ] || { echo "wineboot did not create the prefix"; exit 1; }
    rm -rf "$BUILD/wineprefix.part" && cp -a "$fresh" "$BUILD/wineprefix.part" &&
      rm -rf "$BUILD/wineprefix" && mv "$BUILD/wineprefix.part" "$BUILD/wineprefix" || exit 1
    rm -rf "$fresh"
    # This guest goes on to serve the tests: warm it up as a guest that found the prefix does.
    "$here/windows_run.sh" --warm-up >/dev/null 2>&1
    exit 0 ;;
  --warm-up)
    # Inside the emulated guest, once, before the tests: the prefix copied to the guest's memory
    # and the simulator's window with its Direct3D 9 device made in a throwaway session, so that
    # Wine's DLLs, its desktop, the GL driver and Mesa's shader cache are warm. The first tests
    # would otherwise pay for all of it, and under load Wine then missed its window's start.
    [ -n "${GUEST_EMULATED:-}" ] && wine_prefix_ready "$BUILD/wineprefix" || exit 0
    simulator=$BUILD/windows/bin/host_simulator.exe
    [ -f "$simulator" ] || exit 0
    exec "$here/windows_run.sh" --in-session "$here/wine_run.sh" "$simulator" window ;;
  --in-session)
    # A private copy of the prefix, an Xvfb and a persistent wineserver of this run's own, so
    # parallel tests never share a server (ending one would end the other's programs).
    shift
    session=$(mktemp -d "${TMPDIR:-/tmp}/wine-session-XXXXXX")
    copy_wine_prefix "$BUILD/wineprefix" "$session/prefix" ||
      { echo "no Wine prefix in $BUILD (windows_run.sh --prepare makes it)"; rm -rf "$session"; exit 1; }
    export WINE_TEST_PREFIX=$session/prefix WINE_SESSION_FILE=$session/session
    source "$here/wine_env.sh"
    start_wine_session || { rm -rf "$session"; exit 1; }
    status=0
    "$@" || status=$?
    stop_wine_session
    # Inside the emulated guest the session's server may still be writing the prefix; the job's
    # scratch folder, which holds the session, goes once it has ended.
    rm -rf "$session" 2>/dev/null
    exit $status ;;
esac

wine_prefix_ready "$BUILD/wineprefix" || "$here/windows_run.sh" --prepare || exit 1
if windows_side_here; then
  # A network of its own with loopback only, as the emulated guest has: a plug-in loaded outside
  # a test's namespaces asks the real address service, and nothing on the Windows side may reach
  # past this machine. The test's own namespaces (ip netns) work from inside as they do outside.
  exec unshare --net -- bash -c 'ip link set lo up && exec "$0" --in-session "$@"' "$here/windows_run.sh" "$@"
fi
# shellcheck source=guest/guest.sh
source "$here/guest/guest.sh"
export WINE_TIME_FACTOR=$EMULATED_TIME_FACTOR
run_in_guest "$here/windows_run.sh" --in-session "$@"
