# Sourced by project.sh and the Wine test scripts: the 32-bit probe, the Wine prefix under the
# build folder, one Xvfb + persistent wineserver per test run, and the time factor.
# Needs BUILD (the build folder) to be set.

export WINEARCH=win32
# A test may run on a private copy of the prefix (inside the emulated guest: on its local /tmp).
export WINEPREFIX=${WINE_TEST_PREFIX:-$BUILD/wineprefix}
WINE_SESSION_FILE=${WINE_SESSION_FILE:-$BUILD/wine-session}
# Wine's .NET and HTML engines are never installed, and its menu builder (started with every
# new server, to mirror Windows shortcuts on the Linux desktop) has no desktop to write to here:
# each would only cost a process start, dear where Wine runs emulated.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEDEBUG=-all

# A 96-byte static i386 ELF that exits with 42: where it cannot run, 32-bit Wine cannot either.
# Each caller writes and runs a file of its own: tests start side by side, and a probe that one
# of them is rewriting fails to run for another, which then took this machine for one without
# 32-bit code.
can_run_i386() {
  local probe
  mkdir -p "$BUILD"
  probe=$(mktemp "$BUILD/.i386-probe-XXXXXX") || return 1
  printf '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80' > "$probe"
  chmod +x "$probe"
  local rc=0
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  [ "$rc" -eq 42 ]
}

# windows_side_here: whether the Windows side runs on this machine (its kernel runs 32-bit code)
# rather than in the emulated guest. WINDOWS_SIDE=guest takes the guest all the same, so that
# the emulated path can be run and timed on a machine that does not need it.
windows_side_here() {
  [ "${WINDOWS_SIDE:-}" != guest ] && can_run_i386
}

# Windows-side runs inside the emulated guest are about this many times slower than native ones.
# Every time limit of a Wine test (CTest's and the scripts' own waits) is scaled by
# WINE_TIME_FACTOR, which is this inside the guest and 1 elsewhere.
EMULATED_TIME_FACTOR=5
WINE_TIME_FACTOR=${WINE_TIME_FACTOR:-1}
# scaled SECONDS: a time limit of a Wine test, scaled for where it runs (integer seconds).
scaled() { echo $(( $1 * WINE_TIME_FACTOR )); }

# poll_pause [SECONDS]: the pause between two looks of a polling loop. SECONDS natively (a tenth
# of a second unless given); inside the emulated guest, where every process started costs the
# emulated kernel dearly (a look and a sleep ten times a second kept a good part of a core busy),
# a quarter of one, and without a process: a read from the guest's FIFO that nobody writes.
poll_pause() {
  if [ -n "${GUEST_EMULATED:-}" ] && [ -p /run/guest-nap ]; then
    read -rt 0.25 <> /run/guest-nap 2>/dev/null || true
  else
    sleep "${1:-0.1}"
  fi
}

# Inside the emulated guest Mesa's software renderer draws on the calling thread: handing each
# frame to its drawing threads and waiting for them cost the emulated kernel more than they save
# (a host simulator at its frame pace took 0.46 of a guest core instead of 0.76, the window 800 by
# 600). Natively it keeps its threads.
if [ -n "${GUEST_EMULATED:-}" ]; then export LP_NUM_THREADS=0; fi

# start_wine_desktop LOG SECONDS [WRAPPER...]: the session's desktop (Wine's `explorer.exe
# /desktop`, which WRAPPER, e.g. `ip netns exec NS env WINEPREFIX=…`, runs elsewhere) started and
# waited for, up to SECONDS (scaled), before the first program that makes a window. Otherwise
# that program starts it and gives it 10 s: emulated and under load the desktop takes longer,
# and every window of the program then fails ("The explorer process failed to start"). On Windows
# the shell's desktop is there before any program. The desktop is up once its display driver has
# made its X windows; it ends with the last program of the session. False, with its log in LOG,
# if it did not come up.
wine_desktop_up() { [ -n "$(xdotool search --class '^explorer\.exe$' 2>/dev/null | head -n 1)" ]; }
start_wine_desktop() {
  local log=$1 deadline=$((SECONDS + $(scaled "$2"))); shift 2
  "$@" wine explorer.exe /desktop >"$log" 2>&1 &
  until wine_desktop_up; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    poll_pause
  done
}

# What a prefix is made with; a prefix made by an older recipe is made again.
WINE_PREFIX_RECIPE=4

# wine_prefix_stamp: what a ready prefix holds in its .ready file: this recipe, and the time of
# the installed Wine's wine.inf. A prefix made for another Wine is made again rather than started:
# Wine would update it in place on its first start, writing its DLLs anew through the links that
# link_wine_builtins made, into Wine's own files.
wine_prefix_stamp() { echo "$WINE_PREFIX_RECIPE $(stat -c %Y /usr/share/wine/wine.inf 2>/dev/null)"; }

# wine_prefix_ready DIR: whether DIR holds a prefix made by this recipe, for the installed Wine.
wine_prefix_ready() { [ "$(cat "$1/.ready" 2>/dev/null)" = "$(wine_prefix_stamp)" ]; }

# Creates the win32 prefix once (mono/gecko prompts off, no window manager waits). Every new
# wineserver starts the prefix's auto-start services, each a process of its own: the event log,
# plug and play (it also loads the HID and USB buses) and NDIS are started on demand instead, as
# nothing the tests run asks for them. Under emulation that is about 5 s off every Wine start.
# Direct3D runs its calls on the caller's thread: by default Wine hands them to a thread of its
# own that polls while a frame is in flight, which under emulation kept a running host simulator
# at 1.7 busy cores (0.8 without it, its frames paced as the tests pace them).
ensure_wine_prefix() {
  mkdir -p "$BUILD"
  (
    flock 9
    if ! wine_prefix_ready "$WINEPREFIX"; then
      rm -rf "$WINEPREFIX"
      wineboot --init >/dev/null 2>&1
      local settings=$WINEPREFIX/prefix-settings.reg service
      {
        printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n"Managed"="N"\r\n'
        printf '\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Direct3D]\r\n"csmt"=dword:00000000\r\n'
        for service in Eventlog PlugPlay NDIS; do
          printf '\r\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\%s]\r\n"Start"=dword:00000003\r\n' "$service"
        done
      } > "$settings"
      wine regedit /S "$(windows_path "$settings")" >/dev/null 2>&1
      wineserver -w
      rm -f "$settings"
      link_wine_builtins "$WINEPREFIX"
      wine_prefix_stamp > "$WINEPREFIX/.ready"
    fi
  ) 9>"$BUILD/wineprefix.lock"
}

# link_wine_builtins PREFIX: the Windows folder's copies of Wine's own DLLs and programs (about
# 540 of the prefix's 590 MB, byte for byte the files Wine ships) become links to Wine's files.
# Where Wine runs emulated the prefix is made in the guest and copied to the build folder, and
# each serving guest copies it into its memory: both over 9p, the emulated side's slowest path.
# One diff compares a whole folder with Wine's and one ln links what is the same: a cmp and an ln
# for each of some 800 files took two minutes of the emulated guest.
link_wine_builtins() {
  local windows=$1/drive_c/windows lib="" candidate dir line name same
  for candidate in /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows /usr/local/lib/wine/i386-windows; do
    [ -f "$candidate/kernel32.dll" ] && { lib=$candidate; break; }
  done
  [ -n "$lib" ] || return 0
  for dir in "$windows/system32" "$windows"; do
    same=()
    while IFS= read -r line; do
      case $line in "Files $dir/"*" and $lib/"*" are identical") ;; *) continue ;; esac
      name=${line#"Files $dir/"}
      name=${name%%" and $lib/"*}
      # In the Windows folder itself only its programs are Wine's.
      [ "$dir" = "$windows" ] && [[ $name != *.exe ]] && continue
      [ -f "$dir/$name" ] && [ ! -L "$dir/$name" ] && same+=("$lib/$name")
    done < <(LC_ALL=C diff -qs "$dir" "$lib" 2>/dev/null)
    [ ${#same[@]} -eq 0 ] || ln -sf -t "$dir" "${same[@]}"
  done
}

# copy_wine_prefix FROM TO: a private prefix for one test. The Windows folder (DLLs that nothing
# writes, most of them links to Wine's own files) becomes a tree of links to FROM's files; the rest (registry, user
# folders) is copied. Inside the emulated guest the build's prefix is first copied once to the
# guest's own memory (guest_local_prefix), and tests copy that: no copy and no Wine start reads
# the prefix over 9p again.
copy_wine_prefix() {
  local from to
  from=$(cd "$1" && pwd) || return 1
  to=$2
  [ "$from" = "$(cd "$BUILD/wineprefix" 2>/dev/null && pwd)" ] && from=$(guest_local_prefix "$from")
  mkdir -p "$to" &&
    (cd "$from" && tar --exclude=./drive_c/windows -cf - .) | (cd "$to" && tar -xf -) &&
    cp -as "$from/drive_c/windows" "$to/drive_c/windows"
}

# guest_local_prefix PREFIX: inside the emulated guest, a copy of PREFIX on the guest's /tmp,
# made by the first session that asks and kept for the guest's life (made again when PREFIX is
# made again); elsewhere, and in a guest that serves one test only, PREFIX itself.
guest_local_prefix() {
  local prefix=$1 local=/tmp/guest-wineprefix stamp
  if [ -z "${GUEST_EMULATED:-}" ] || [ -n "${GUEST_SHORT_LIVED:-}" ] || ! wine_prefix_ready "$prefix"; then
    echo "$prefix"; return
  fi
  stamp=$(stat -c '%i %Y' "$prefix/.ready")
  (
    flock 9
    if [ "$(cat "$local/.source-stamp" 2>/dev/null)" != "$stamp" ]; then
      rm -rf "$local.part" && cp -a "$prefix" "$local.part" && echo "$stamp" > "$local.part/.source-stamp" &&
        rm -rf "$local" && mv "$local.part" "$local"
    fi
  ) 9>"$local.lock" >/dev/null 2>&1
  if [ "$(cat "$local/.source-stamp" 2>/dev/null)" = "$stamp" ]; then echo "$local"; else echo "$prefix"; fi
}

# windows_path PATH: the Windows name of an absolute Unix path through drive Z: (the root in every
# prefix), without starting Wine the way winepath does (tens of seconds under emulation).
windows_path() { local path=$1; printf 'Z:%s\n' "${path//\//\\}"; }

# ensure_wine_prefix_at DIR: the same for a prefix at DIR (a template that tests copy).
ensure_wine_prefix_at() { WINEPREFIX=$1 ensure_wine_prefix; }

# start_xvfb: an Xvfb on the first free display from :90, without auto-repeat (a held key types
# once however slow the machine); sets DISPLAY and XVFB_PID and returns once the display answers
# (its socket alone is not enough: a window Wine makes before the server has set up fails) and
# its lock file names this server (two sessions starting at once may pick the same number: the
# one whose server lost takes the next). False when it does not answer in time.
start_xvfb() {
  local n=90 deadline=$((SECONDS + $(scaled 20))) attempt
  for ((attempt = 0; attempt < 20; attempt++)); do
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -r >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    until [ "$({ tr -dc 0-9 < "/tmp/.X$n-lock"; } 2>/dev/null)" = "$XVFB_PID" ] &&
          xdotool getdisplaygeometry >/dev/null 2>&1; do
      kill -0 "$XVFB_PID" 2>/dev/null || break
      if [ "$SECONDS" -ge "$deadline" ]; then
        echo "Xvfb $DISPLAY did not answer" >&2
        kill "$XVFB_PID" 2>/dev/null
        return 1
      fi
      sleep 0.1
    done
    kill -0 "$XVFB_PID" 2>/dev/null && return 0
    n=$((n + 1))
  done
  echo "no Xvfb display could be started" >&2
  return 1
}

# The session: an Xvfb and a persistent wineserver; their PIDs go to $WINE_SESSION_FILE.
start_wine_session() {
  ensure_wine_prefix
  start_xvfb || return 1
  # The server forks into the background and its first pid ends at once: no pid is kept for it
  # (that number soon belongs to another program). wineserver -k, or the guest's job group, ends it.
  wineserver -p >/dev/null 2>&1 &
  printf 'XVFB_PID=%s\nDISPLAY=%s\n' "$XVFB_PID" "$DISPLAY" > "$WINE_SESSION_FILE"
}

stop_wine_session() {
  [ -f "$WINE_SESSION_FILE" ] || return 0
  local XVFB_PID
  XVFB_PID=$(sed -n 's/^XVFB_PID=//p' "$WINE_SESSION_FILE")
  # wineserver -p forks into the background: stop the server of this prefix, then Xvfb. Inside
  # the emulated guest the job's control group ends the server and its programs with the job, at
  # once, where wineserver -k takes seconds.
  [ -n "${GUEST_JOB_GROUP:-}" ] || wineserver -k >/dev/null 2>&1 || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -f "$WINE_SESSION_FILE"
}
