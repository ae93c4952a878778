# Sourced by project.sh and the Wine test scripts: the 32-bit probe, the Wine prefix under the
# build folder, and one Xvfb + persistent wineserver per test run.
# Needs BUILD (the build folder) to be set.

export WINEARCH=win32
export WINEPREFIX=$BUILD/wineprefix
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all

# A 96-byte static i386 ELF that exits with 42: where it cannot run, 32-bit Wine cannot either.
can_run_i386() {
  local probe=$BUILD/i386-probe
  mkdir -p "$BUILD"
  printf '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' > "$probe"
  chmod +x "$probe"
  local rc=0
  "$probe" 2>/dev/null || rc=$?
  [ "$rc" -eq 42 ]
}

# For Wine test scripts: exit 77 (skipped, for CTest) with the reason where 32-bit code cannot run.
exit_if_no_i386() {
  if ! can_run_i386; then
    echo "SKIPPED: $WINE_SKIP_REASON"
    exit 77
  fi
}

WINE_SKIP_REASON="this machine cannot execute 32-bit x86 code (a static i386 probe program fails to run), so 32-bit Wine cannot start the plug-in or the host simulator"

# Creates the win32 prefix once (mono/gecko prompts off, no window manager waits).
ensure_wine_prefix() {
  mkdir -p "$BUILD"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      rm -rf "$WINEPREFIX"
      wineboot --init >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.ready"
    fi
  ) 9>"$BUILD/wineprefix.lock"
}

# Xvfb on a free display and a persistent wineserver; their PIDs go to $BUILD/wine-session.
start_wine_session() {
  ensure_wine_prefix
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb_pid=$!
  export DISPLAY=":$n"
  local i
  for i in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  wineserver -p >/dev/null 2>&1 &
  local server_pid=$!
  printf 'XVFB_PID=%s\nSERVER_PID=%s\nDISPLAY=%s\n' "$xvfb_pid" "$server_pid" "$DISPLAY" > "$BUILD/wine-session"
}

stop_wine_session() {
  [ -f "$BUILD/wine-session" ] || return 0
  local XVFB_PID SERVER_PID
  XVFB_PID=$(sed -n 's/^XVFB_PID=//p' "$BUILD/wine-session")
  SERVER_PID=$(sed -n 's/^SERVER_PID=//p' "$BUILD/wine-session")
  # wineserver -p forks into the background: stop the server of this prefix, then Xvfb.
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -f "$BUILD/wine-session"
}
