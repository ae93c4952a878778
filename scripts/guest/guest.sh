# Sourced: runs commands inside a full-system emulated x86-64 guest (QEMU, software emulation)
# that boots Debian's own kernel and shares this machine's whole root file system over 9p. Its
# kernel runs 32-bit code where this machine's does not, so 32-bit Wine works inside it.
#
# One guest serves every command of a test run. The first command boots it (under a lock); each
# command is a job handed to it through a folder that the guest mounts uncached (the channel):
# the guest runs the job in a session of its own, its output goes to a file there that is
# streamed back here, and its exit status comes back the same way. Jobs run side by side. The
# guest powers itself off after GUEST_IDLE_SECONDS without a job, or when asked (guest_stop).
# Needs BUILD (the build folder).
#   run_in_guest COMMAND [ARG...]   runs COMMAND in the guest (same folder, same project
#                                   variables), streams its output, returns its exit status
#   guest_stop                      powers the serving guest off, if one runs
GUEST_DIR=$BUILD/guest
# A guest of its own for whoever sets it (the harness's own tests), beside the shared one.
GUEST_SERVER_DIR=${GUEST_SERVER_DIR:-$GUEST_DIR/server}
# Two jobs at once, each with its Wine session and routers, and a Wine prefix kept in memory.
GUEST_MEMORY_MB=${GUEST_MEMORY_MB:-6144}
GUEST_IDLE_SECONDS=${GUEST_IDLE_SECONDS:-120}
# A caller stopped without a word (CTest ends a test past its time limit with SIGKILL) falls
# silent: the guest ends its job after this long.
GUEST_CALLER_SILENCE_SECONDS=${GUEST_CALLER_SILENCE_SECONDS:-30}
# The guest's processor: QEMU's fullest model, less SMAP (every Wine process died at its first
# iret with it) and protection keys, and less AVX: Mesa's software renderer then draws with SSE,
# which QEMU emulates faster (an overlay scenario took about 13 % less time, the rest the same).
GUEST_CPU_MODEL=max,-smap,-pku,-avx,-avx2,-fma,-f16c
# The guest's kernel runs only this run's own tests, behind QEMU: it goes without the speculative
# execution mitigations (retpolines, the return buffer filled at every context switch), which
# only cost emulated instructions there.
# Boot, the shared root's mount and the once-per-guest preparation; generous for a loaded machine.
GUEST_BOOT_SECONDS=${GUEST_BOOT_SECONDS:-600}
# The modules that the guest's initramfs loads to reach the shared file system, in this order.
GUEST_MODULES="netfs fscache 9pnet virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci 9pnet_virtio 9p"
GUEST_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

guest_kernel_version() {
  local kernel
  kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
  [ -n "$kernel" ] || return 1
  echo "${kernel#/boot/vmlinuz-}"
}

# Why the guest cannot start here, or nothing.
guest_unavailable_reason() {
  command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is not installed"; return; }
  command -v busybox >/dev/null || { echo "busybox is not installed"; return; }
  local version
  version=$(guest_kernel_version) || { echo "no kernel in /boot (package linux-image-amd64)"; return; }
  [ -d "/lib/modules/$version" ] || { echo "no modules for kernel $version in /lib/modules"; return; }
}

# The initramfs: busybox, the 9p modules, init.sh. Built once per kernel and init script.
ensure_guest_initrd() {
  local version stamp
  version=$(guest_kernel_version)
  stamp="$version $(md5sum < "$GUEST_SCRIPTS/init.sh" | cut -c1-12)"
  GUEST_INITRD=$GUEST_DIR/initrd-$version.gz
  if [ -f "$GUEST_INITRD" ] && [ "$(cat "$GUEST_INITRD.stamp" 2>/dev/null)" = "$stamp" ]; then return 0; fi
  local tree=$GUEST_DIR/initrd-tree.$$ module file
  rm -rf "$tree" && mkdir -p "$tree/bin" "$tree/modules"
  cp "$(command -v busybox)" "$tree/bin/busybox"
  cp "$GUEST_SCRIPTS/init.sh" "$tree/init" && chmod +x "$tree/init"
  : > "$tree/modules/order"
  for module in $GUEST_MODULES; do
    file=$(modinfo -k "$version" -F filename "$module") || return 1
    case $file in
      *.ko) cp "$file" "$tree/modules/$module.ko" ;;
      *.ko.xz) xz -dc "$file" > "$tree/modules/$module.ko" ;;
      *.ko.zst) zstd -qdc "$file" > "$tree/modules/$module.ko" ;;
      *) echo "guest: unexpected module file $file" >&2; return 1 ;;
    esac
    echo "$module.ko" >> "$tree/modules/order"
  done
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) > "$GUEST_INITRD.part.$$" &&
    mv "$GUEST_INITRD.part.$$" "$GUEST_INITRD" && echo "$stamp" > "$GUEST_INITRD.stamp"
  rm -rf "$tree"
}

# What a serving guest runs: the job runner as it is now. A guest booted with other scripts is
# replaced rather than handed jobs it may run the old way.
guest_stamp() {
  cat "$GUEST_SCRIPTS/job_runner.sh" "$GUEST_SCRIPTS/guest.sh" "$GUEST_SCRIPTS/init.sh" | md5sum | cut -c1-16
}

# Variables that a job takes into the guest: the project's own and the tests' own.
guest_job_variables() {
  compgen -e | grep -E '^(BUILD|WINDOWS_BIN|PROJECT_ROOT|NATIVE_BIN|BUILD_DIR|WINE_TIME_FACTOR|GUEST_[A-Z_]+|CTEST_[A-Z_]+|DEMO_[A-Z_]+|BENCH_[A-Z_]+)$' |
    grep -vE '^GUEST_(SERVER_DIR|MEMORY_MB|IDLE_SECONDS|BOOT_SECONDS|CALLER_SILENCE_SECONDS|NO_WARM_UP)$' || true
}

# The serving guest's QEMU, when it runs: its pid. A pid is taken as the guest's only while that
# process is QEMU serving this very channel (pids are reused).
guest_server_pid() {
  local pid state
  pid=$(cat "$GUEST_SERVER_DIR/qemu.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  state=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ] || return 1
  tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null | grep -qxF "local,path=$GUEST_SERVER_DIR/channel,mount_tag=channel,security_model=passthrough,id=c0" ||
    return 1
  echo "$pid"
}

guest_console_tail() {
  [ -f "$GUEST_SERVER_DIR/console.log" ] || return 0
  echo "the guest's console, last lines:"
  tr -d '\r' < "$GUEST_SERVER_DIR/console.log" | tail -n "${1:-15}" | sed 's/^/  | /'
}

# Ends the serving guest: asked to power off, then (if it does not within a minute) its QEMU by
# its pid. Call with the lock held.
guest_end_locked() {
  local pid i
  pid=$(guest_server_pid) || return 0
  touch "$GUEST_SERVER_DIR/channel/stop" 2>/dev/null
  for ((i = 0; i < 600; i++)); do
    guest_server_pid >/dev/null || return 0
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    guest_server_pid >/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

# Boots the serving guest unless one runs that takes jobs. With the lock held.
guest_boot_locked() {
  local channel=$GUEST_SERVER_DIR/channel stamp
  stamp=$(guest_stamp)
  if guest_server_pid >/dev/null && [ ! -e "$channel/closing" ] && [ ! -e "$channel/stop" ] &&
     [ "$(cat "$channel/ready" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  guest_end_locked
  ensure_guest_initrd || { echo "cannot build the guest's initramfs" >&2; return 125; }
  rm -rf "$channel" "$GUEST_SERVER_DIR/qemu.pid" && mkdir -p "$channel/jobs" || return 125
  # What the guest reads of the shared root is as of now (guest_root_changed).
  touch "$channel/fresh"
  local start=$GUEST_SERVER_DIR/start.sh
  {
    echo "source $(printf '%q' "$GUEST_SCRIPTS/job_runner.sh")"
    printf 'GUEST_CHANNEL=%q GUEST_STAMP=%q GUEST_IDLE_SECONDS=%q GUEST_CALLER_SILENCE_SECONDS=%q\n' \
      "$channel" "$stamp" "$GUEST_IDLE_SECONDS" "$GUEST_CALLER_SILENCE_SECONDS"
    printf 'export BUILD=%q GUEST_EMULATED=1 WINE_TIME_FACTOR=%q\n' "$BUILD" "${EMULATED_TIME_FACTOR:-5}"
    # A guest that is not warmed up serves a test of its own: its sessions make no local copy of
    # the prefix either (about 50 MB over 9p for a job or two).
    if [ -n "${GUEST_NO_WARM_UP:-}" ]; then echo 'export GUEST_SHORT_LIVED=1'
    else printf 'GUEST_WARM_UP=(%q --warm-up)\n' "$GUEST_SCRIPTS/../windows_run.sh"; fi
    echo 'guest_serve'
  } > "$start"
  local began=$SECONDS
  # A session of its own and no descriptor of its caller (a test's output pipe, this lock): it
  # outlives the command that booted it.
  setsid qemu-system-x86_64 -accel tcg,thread=multi -cpu "$GUEST_CPU_MODEL" -smp 2 -m "$GUEST_MEMORY_MB" \
    -display none -monitor none -serial "file:$GUEST_SERVER_DIR/console.log" -no-reboot -nodefaults \
    -pidfile "$GUEST_SERVER_DIR/qemu.pid" \
    -kernel "/boot/vmlinuz-$(guest_kernel_version)" -initrd "$GUEST_INITRD" \
    -append "console=ttyS0 ${GUEST_KERNEL_LOG:-quiet loglevel=0} panic=-1 mitigations=off run=$start" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=passthrough,id=r0,multidevs=remap \
    -virtfs "local,path=$channel,mount_tag=channel,security_model=passthrough,id=c0" \
    </dev/null >"$GUEST_SERVER_DIR/qemu.log" 2>&1 9>&- &
  local qemu=$!
  until [ "$(cat "$channel/ready" 2>/dev/null)" = "$stamp" ]; do
    if ! kill -0 "$qemu" 2>/dev/null; then
      echo "the emulated guest stopped while booting: $(tail -n 3 "$GUEST_SERVER_DIR/qemu.log")" >&2
      guest_console_tail >&2
      return 125
    fi
    if [ $((SECONDS - began)) -ge "$GUEST_BOOT_SECONDS" ]; then
      echo "the emulated guest did not take jobs within ${GUEST_BOOT_SECONDS} s of its start" >&2
      guest_console_tail >&2
      guest_end_locked
      return 125
    fi
    sleep 0.2
  done
  echo "emulated guest: booted and warmed up in $((SECONDS - began)) s (warm-up $(cat "$channel/warm-up-seconds" 2>/dev/null || echo 0) s); it serves this and the following Wine jobs" >&2
}

guest_with_lock() {
  mkdir -p "$GUEST_SERVER_DIR"
  ( flock 9 && "$@" ) 9>"$GUEST_SERVER_DIR/lock"
}

guest_stop() { guest_with_lock guest_end_locked; }

# Whether a file that a job may read changed since the guest last read the shared root afresh
# (its cache of the root is never checked against this machine): the project's sources and
# scripts, and the built programs.
guest_root_changed() {
  local fresh=$GUEST_SERVER_DIR/channel/fresh root
  root=$(cd "$GUEST_SCRIPTS/../.." && pwd)
  [ -e "$fresh" ] || return 0
  [ -n "$(find "$root" \( -path "$root/build" -o -path "$root/.git" -o -path "$root/dist" -o -path "$BUILD" \) -prune \
            -o -type f -newer "$fresh" -print -quit 2>/dev/null)" ] && return 0
  [ -n "$(find "$BUILD/windows/bin" "$BUILD/native" -type f \( -perm -u+x -o -name '*.asi' -o -name '*.dll' \) \
            -newer "$fresh" -print -quit 2>/dev/null)" ]
}

# guest_submit COMMAND [ARG...]: writes the job into the channel; prints its folder.
guest_submit() {
  local jobs=$GUEST_SERVER_DIR/channel/jobs new name drop=""
  new=$(mktemp -d "$jobs/.new-XXXXXX") || return 1
  if guest_root_changed; then
    drop=guest_drop_caches
    touch "$GUEST_SERVER_DIR/channel/fresh"
  fi
  {
    echo "source $(printf '%q' "$GUEST_SCRIPTS/job_runner.sh")"
    [ -n "$drop" ] && echo "$drop"
    printf 'guest_share_paths %s\n' "$(printf '%q ' "$BUILD" "$(cd "$GUEST_SCRIPTS/../.." && pwd)" "$PWD")"
    for name in $(guest_job_variables); do printf 'export %s=%q\n' "$name" "${!name}"; done
    echo "export GUEST_EMULATED=1"
    printf 'cd %q && exec ' "$PWD"
    printf '%q ' "$@"
    echo
  } > "$new/job.sh" || return 1
  name=$jobs/job-${new##*/.new-}
  mv "$new" "$name" && echo "$name"
}

# guest_stream JOB: copies the job's output here as it grows until its status is there; returns
# the status, 125 when the guest stopped under a job it had taken, 126 when it stopped before.
# A look five times a second, with few processes: the emulated guest needs every core it can get.
guest_stream() {
  local job=$1 out_fd="" status="" beat=0
  while :; do
    # The guest ends a job whose caller falls silent (stopped without a word).
    if [ $((beat % 5)) -eq 0 ]; then echo "$beat" > "$job/alive"; fi
    beat=$((beat + 1))
    # What the job wrote since the last look: the descriptor keeps its place in the file.
    [ -n "$out_fd" ] || { [ -e "$job/out" ] && exec {out_fd}<"$job/out"; }
    [ -z "$out_fd" ] || cat <&"$out_fd"
    if [ -e "$job/status" ]; then
      { read -r status < "$job/status"; } 2>/dev/null
      [ -n "$out_fd" ] || { [ -e "$job/out" ] && exec {out_fd}<"$job/out"; }
      [ -z "$out_fd" ] || { cat <&"$out_fd"; exec {out_fd}<&-; }
      return "${status:-125}"
    fi
    if [ $((beat % 10)) -eq 0 ] && ! guest_server_pid >/dev/null; then
      [ -z "$out_fd" ] || exec {out_fd}<&-
      [ -d "$job/claimed" ] || return 126
      return 125
    fi
    sleep 0.2
  done
}

run_in_guest() {
  local reason
  reason=$(guest_unavailable_reason)
  if [ -n "$reason" ]; then
    echo "cannot start the emulated 32-bit guest: $reason (./project.sh setup installs it)" >&2
    return 125
  fi
  mkdir -p "$GUEST_DIR"
  local job="" rc try
  # Stopped from outside (an interrupt): the guest ends the job's session and stays up for the
  # other jobs. (A SIGKILL, CTest's end of a test past its time limit, leaves the job's caller
  # silent, which the guest also takes as the end.)
  trap 'guest_cancel "$job"; exit 143' TERM INT
  for try in 1 2; do
    guest_with_lock guest_boot_locked || { trap - TERM INT; return 125; }
    job=$(guest_submit "$@") || { echo "cannot hand the job to the emulated guest" >&2; trap - TERM INT; return 125; }
    rc=0
    guest_stream "$job" || rc=$?
    # Powered off for want of jobs just as this one came: a new guest takes it.
    if [ "$rc" -eq 126 ] && [ ! -e "$job/status" ] && [ "$try" -eq 1 ]; then
      echo "emulated guest: it powered off before taking the job; starting a new one" >&2
      rm -rf "$job"
      continue
    fi
    break
  done
  trap - TERM INT
  if [ "$rc" -eq 125 ] || [ "$rc" -eq 126 ]; then
    if [ ! -e "$job/status" ]; then
      echo "the emulated guest stopped during this job; the next job starts a new one" >&2
      guest_console_tail >&2
      rc=125
    fi
  fi
  rm -rf "$job"
  return "$rc"
}

# guest_cancel JOB: asks the guest to end the job's session, and waits (briefly) until it has.
guest_cancel() {
  local job=$1 i
  [ -n "$job" ] && [ -d "$job" ] || return 0
  touch "$job/cancel"
  for ((i = 0; i < 150; i++)); do
    [ -e "$job/status" ] && break
    guest_server_pid >/dev/null || break
    sleep 0.2
  done
  rm -rf "$job"
}
