# The emulated guest's side (scripts/guest/guest.sh is this machine's side). Sourced by the
# guest's first process (PID 1) on the shared root, which then calls guest_serve: make local what
# 9p cannot hold (sockets, FIFOs, shared memory) or what other guests write too (scratch files
# named alike in every guest), mount the channel uncached, then run every job that appears there,
# side by side, each in a session of its own, until told to stop or idle for GUEST_IDLE_SECONDS;
# then power the guest off. Sourced by each job too, for guest_share_paths.
# Needs GUEST_CHANNEL (the channel folder, the same path as on this machine), GUEST_STAMP (what
# the guest reports as ready), GUEST_IDLE_SECONDS and GUEST_CALLER_SILENCE_SECONDS (a job whose
# caller has not been heard of for this long, stopped without a word, is ended); GUEST_WARM_UP, a
# command (an array) run once before the first job, and what it needs (BUILD).
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
# Mesa's shader cache lives under HOME, which every guest and this machine share over 9p; the
# cache maps its index file shared, and a mapping two kernels hold over 9p is not coherent. Each
# guest keeps its own on its local /tmp, where it stays warm for the guest's later jobs.
export MESA_SHADER_CACHE_DIR=/tmp/mesa-shader-cache

guest_prepare() {
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  mkdir -p /mnt/guest-shared-tmp
  mount --bind /tmp /mnt/guest-shared-tmp
  mount -t tmpfs -o mode=1777 tmpfs /tmp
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
  # Every job in a control group of its own: what a job starts that leaves its session (a
  # wineserver and Wine's services call setsid) still ends with the job.
  mount -t cgroup2 cgroup2 /sys/fs/cgroup
  ip link set lo up
  echo "/usr/sbin/modprobe" > /proc/sys/kernel/modprobe 2>/dev/null
  mkfifo /run/guest-nap
  # A clone under /tmp has its folders on the shared /tmp, not this one: the project's and the
  # build's are shared before the channel is mounted inside them, so that no job's sharing of
  # them later covers the channel's mount.
  guest_share_paths "${BASH_SOURCE[0]%/scripts/guest/*}" "${BUILD:-}" "${GUEST_CHANNEL%/*}"
  # The channel without the root's cache: each side sees the other's writes at once.
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=none channel "$GUEST_CHANNEL"
}

# guest_nap SECONDS: a pause without starting a process (a read from a FIFO that nobody writes),
# for the polling loops: every process started costs the emulated guest noticeably.
guest_nap() { read -rt "$1" <> /run/guest-nap 2>/dev/null || true; }

# guest_share_paths PATH...: folders of this machine that lie under /tmp (a build folder there)
# stay the shared ones although the guest's /tmp is its own.
# A folder inside one shared already is left as it is.
guest_share_paths() {
  local shared
  for shared in "$@"; do
    case $shared in
      /tmp/*) guest_shared_already "$shared" ||
                { mkdir -p "$shared" && mount --bind "/mnt/guest-shared-tmp${shared#/tmp}" "$shared"; } ;;
    esac
  done 2>/dev/null
}

guest_shared_already() {
  local folder=$1
  while [ "$folder" != /tmp ] && [ -n "$folder" ]; do
    mountpoint -q "$folder" && return 0
    folder=${folder%/*}
  done
  return 1
}

# guest_session_pids SID: the processes of session SID.
guest_session_pids() {
  local stat_file stat fields
  for stat_file in /proc/[0-9]*/stat; do
    # A builtin read: a process per entry costs seconds in the emulated guest.
    { read -r stat < "$stat_file"; } 2>/dev/null || continue
    fields=(${stat##*) })
    [ "${fields[3]:-}" = "$1" ] && echo "${stat_file//[^0-9]/}"
  done
}

# guest_end_session SID: every process left in the job's session, asked first, then killed.
guest_end_session() {
  local sid=$1 pids i
  pids=$(guest_session_pids "$sid")
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    pids=$(guest_session_pids "$sid")
    [ -n "$pids" ] || return 0
    guest_nap 0.1
  done
  kill -KILL $pids 2>/dev/null
}

# guest_job_group JOB: a control group for the job (its folder's name), or nothing where the
# guest has none to give.
guest_job_group() {
  local group=/sys/fs/cgroup/${1##*/}
  [ -e /sys/fs/cgroup/cgroup.subtree_control ] && mkdir "$group" 2>/dev/null && echo "$group"
}

# guest_spawn GROUP OUT COMMAND...: COMMAND in the background, in a session of its own and, from
# before it starts anything, in GROUP (when given); its output to OUT. $! is its pid.
guest_spawn() {
  local group=$1 out=$2; shift 2
  GUEST_JOB_GROUP=$group setsid bash -c '[ -z "$GUEST_JOB_GROUP" ] || echo $$ > "$GUEST_JOB_GROUP/cgroup.procs"; exec "$@"' \
    guest-job "$@" </dev/null >"$out" 2>&1 &
}

# guest_end_job PID GROUP: every process the job left, the ones outside its session included;
# GROUP may be empty (then only its session).
guest_end_job() {
  local pid=$1 group=$2 i key value populated
  if [ -z "$group" ]; then guest_end_session "$pid"; return; fi
  echo 1 > "$group/cgroup.kill" 2>/dev/null || guest_end_session "$pid"
  for ((i = 0; i < 100; i++)); do
    populated=1
    while read -r key value; do [ "$key" = populated ] && populated=$value; done < "$group/cgroup.events"
    [ "$populated" = 0 ] && break
    guest_nap 0.1
  done 2>/dev/null
  rmdir "$group" 2>/dev/null
}

# guest_job_cpu GROUP: the processor time the job's control group took, as a line for its output
# (what a test costs the guest, beside what it took on the clock).
guest_job_cpu() {
  local key value
  [ -n "$1" ] && [ -r "$1/cpu.stat" ] || return 0
  while read -r key value; do
    [ "$key" = usage_usec ] || continue
    printf 'guest: the job took %d.%d s of the guest'"'"'s processors\n' $((value / 1000000)) $((value / 100000 % 10))
  done < "$1/cpu.stat" 2>/dev/null
}

# guest_run_job FOLDER: the job in a session and a control group of its own, its output to
# FOLDER/out; ended when its caller asks (FOLDER/cancel) or falls silent; FOLDER/status holds its
# exit status. An ended job first gets SIGTERM, so that its own clean-up (namespaces, routers)
# runs, then whatever is left of it is killed. Its scratch files (TMPDIR: its Wine session's
# prefix, its tests' work folders) go with it, also where it could not remove them itself.
guest_run_job() {
  local job=$1 pid status alive="" heard=$SECONDS now_alive group scratch tick=0
  group=$(guest_job_group "$job")
  scratch=/tmp/${job##*/}
  mkdir -p "$scratch"
  guest_spawn "$group" "$job/out" env TMPDIR="$scratch" bash "$job/job.sh"
  pid=$!
  # The job's end is noticed within a quarter of a second (a builtin, no file touched); the
  # channel, where each look is a round trip over 9p that the emulated kernel pays dearly for
  # (a look five times a second kept an eighth of a core busy per job), once a second.
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((tick++ % 4)) -eq 0 ]; then
      if [ -e "$job/cancel" ]; then
        echo "guest: the job's caller stopped it" >> "$job/out"
        guest_end_session "$pid"
        break
      fi
      now_alive=""
      { read -r now_alive < "$job/alive"; } 2>/dev/null
      if [ "$now_alive" != "$alive" ]; then
        alive=$now_alive heard=$SECONDS
      elif [ $((SECONDS - heard)) -ge "$GUEST_CALLER_SILENCE_SECONDS" ]; then
        echo "guest: the job's caller fell silent; the job is ended" >> "$job/out"
        guest_end_session "$pid"
        break
      fi
    fi
    guest_nap 0.25
  done
  status=0
  wait "$pid" || status=$?
  guest_job_cpu "$group" >> "$job/out"
  # What the job left running (a wineserver, Wine's services, an X server) ends with it.
  guest_end_job "$pid" "$group"
  rm -rf "$scratch"
  # The shared root is mounted with a write-back cache: what the job wrote there (a prefix, a
  # screenshot, a log) reaches this machine before the job counts as done.
  sync
  echo "$status" > "$job/status.part" && mv "$job/status.part" "$job/status"
}

# GUEST_WARM_UP (a command), once before the first job, in a session of its own and bounded;
# how long it took goes to the channel.
guest_warm_up() {
  [ "${#GUEST_WARM_UP[@]}" -gt 0 ] || return 0
  local began=$SECONDS pid group
  group=$(guest_job_group warm-up)
  guest_spawn "$group" /run/guest-warm-up.log "${GUEST_WARM_UP[@]}"
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    [ $((SECONDS - began)) -ge 300 ] && { echo "guest: the warm-up took too long; ended"; break; }
    guest_nap 0.5
  done
  guest_end_session "$pid"
  wait "$pid" 2>/dev/null
  guest_end_job "$pid" "$group"
  echo "$((SECONDS - began))" > "$GUEST_CHANNEL/warm-up-seconds"
}

guest_unclaimed_job() {
  local job
  for job in "$GUEST_CHANNEL"/jobs/job-*; do
    [ -f "$job/job.sh" ] && [ ! -d "$job/claimed" ] && return 0
  done
  return 1
}

# The shared root's cache is never checked against this machine: a job after a rebuild drops it,
# so files changed since the guest read them are read afresh.
guest_drop_caches() {
  sync
  echo 3 > /proc/sys/vm/drop_caches
}

guest_serve() {
  guest_prepare >/dev/null 2>&1 || echo "guest: preparation failed"
  [ -d "$GUEST_CHANNEL/jobs" ] || { echo "guest: no channel at $GUEST_CHANNEL"; guest_power_off; }
  guest_warm_up
  echo "$GUEST_STAMP" > "$GUEST_CHANNEL/ready"
  local job idle_since=$SECONDS running=() pid still
  # Every look costs the emulated guest: the channel is read twice a second, and the running
  # jobs are counted with builtins (a command substitution forks the shell each time).
  while [ ! -e "$GUEST_CHANNEL/stop" ]; do
    for job in "$GUEST_CHANNEL"/jobs/job-*; do
      [ -f "$job/job.sh" ] && [ ! -d "$job/claimed" ] || continue
      mkdir "$job/claimed" 2>/dev/null || continue
      guest_run_job "$job" &
      running+=("$!")
    done
    still=()
    for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
    running=("${still[@]}")
    if [ "${#running[@]}" -gt 0 ]; then
      idle_since=$SECONDS
    elif [ $((SECONDS - idle_since)) -ge "$GUEST_IDLE_SECONDS" ]; then
      # Closing: a job that came meanwhile is still taken; one that comes later goes to a new guest.
      touch "$GUEST_CHANNEL/closing"
      guest_unclaimed_job || break
      rm -f "$GUEST_CHANNEL/closing"
      idle_since=$SECONDS
    fi
    guest_nap 0.5
  done
  wait
  guest_power_off
}

guest_power_off() {
  sync
  echo o > /proc/sysrq-trigger
  { sleep 10; } 2>/dev/null
}
