# Sourced by a job file as the emulated guest's first process (PID 1) on the shared root: makes
# the places that 9p cannot hold (sockets, FIFOs, shared memory) or that other guests write too
# (scratch files named alike in every guest) local to the guest, starts the
# job, reports its exit status on the console and powers the guest off. Needs nothing from the
# caller but the job function `guest_job` defined after sourcing, and GUEST_SHARED (the build
# folder, the project and the job's working folder, which stay the shared ones even when they lie
# under /tmp).
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
# Mesa's shader cache lives under HOME, which every guest and this machine share over 9p; the
# cache maps its index file shared, and a mapping two kernels hold over 9p is not coherent. Each
# guest keeps its own on its local /tmp.
export MESA_SHADER_CACHE_DIR=/tmp/mesa-shader-cache

guest_prepare() {
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  mkdir -p /mnt/guest-shared-tmp
  mount --bind /tmp /mnt/guest-shared-tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  local shared
  for shared in "${GUEST_SHARED[@]}"; do
    case $shared in
      /tmp/*) mountpoint -q "$shared" ||
                { mkdir -p "$shared" && mount --bind "/mnt/guest-shared-tmp${shared#/tmp}" "$shared"; } ;;
    esac
  done
  mount -t tmpfs tmpfs /run
  # An X server compiles its keymap to /var/lib/xkb/server-<display>.xkm at start and at every
  # reset, then deletes it. Every guest numbers its displays from the same start on its own /tmp,
  # so over the shared root two guests' servers would overwrite and delete each other's keymap,
  # and the one left without it exits ("Failed to activate virtual core keyboard").
  [ -d /var/lib/xkb ] && mount -t tmpfs tmpfs /var/lib/xkb
  mkdir -p /dev/shm /dev/pts /run/lock
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  mount -t devpts devpts /dev/pts
  [ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
  [ -e /dev/stdin ] || ln -s /proc/self/fd/0 /dev/stdin
  [ -e /dev/stdout ] || ln -s /proc/self/fd/1 /dev/stdout
  [ -e /dev/stderr ] || ln -s /proc/self/fd/2 /dev/stderr
  ip link set lo up
  echo "/usr/sbin/modprobe" > /proc/sys/kernel/modprobe 2>/dev/null
}

guest_finish() {
  local status=$1
  sync
  echo "guest-exit-status $status"
  sync
  echo o > /proc/sysrq-trigger
  { sleep 10; } 2>/dev/null
}

guest_main() {
  guest_prepare >/dev/null 2>&1
  local status=0
  # A subshell of its own, so an exit inside the job comes back here.
  # Through a pipe: the console is a terminal, and Wine's console would then write terminal
  # control sequences around every character.
  ( guest_job ) </dev/null 2>&1 | cat
  status=${PIPESTATUS[0]}
  guest_finish "$status"
}
