#!/usr/bin/env bash
# The emulated guest that serves a run's Windows-side jobs, on a guest of this test's own (the
# run's shared guest is left alone):
#   1. a job whose caller is killed outright (CTest past a time limit) is ended by the guest,
#      whatever it started (also outside its session), once the caller falls silent; the guest
#      serves on;
#   2. a job whose caller is interrupted is ended at once and the caller says so;
#   3. a later job on the same guest finds nothing left of either;
#   4. a guest that dies under a job: that job fails and says so, and the next job gets a new
#      guest.
# It needs no 32-bit code, so it runs wherever QEMU does, also where Wine runs natively.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${PROJECT_ROOT:-$(cd "$here/../../.." && pwd)}
if [ -z "${BUILD:-}" ]; then
  if [ -n "${WINDOWS_BIN:-}" ]; then BUILD=$(cd "$WINDOWS_BIN/../.." && pwd); else BUILD=$root/build; fi
fi
export BUILD PROJECT_ROOT=$root
source "$root/scripts/wine_env.sh"
export GUEST_SERVER_DIR=$BUILD/guest/server-checks-$$ GUEST_MEMORY_MB=1024 GUEST_CALLER_SILENCE_SECONDS=10 GUEST_NO_WARM_UP=1
source "$root/scripts/guest/guest.sh"
# shellcheck source=../../lib/check.sh
source "$root/tests/lib/check.sh"
reason=$(guest_unavailable_reason)
[ -z "$reason" ] || abort "$reason"
work=$(mktemp -d)
cleanup() { guest_stop; rm -rf "$work" "$GUEST_SERVER_DIR"; }
at_exit cleanup
limit=$(scaled 60)

# guest_job OUT COMMAND: run_in_guest in the background with its output to OUT; sets job_pid.
guest_job() { local out=$1; shift; run_in_guest "$@" > "$out" 2>&1 & job_pid=$!; started "$job_pid"; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds; false after SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -ge "$deadline" ] && return 1; sleep 0.2; done
}
# A job that hangs: its shell, a child of its own and one that left its session (as a wineserver
# does), all named in its output with the guest's boot id.
hang='sleep 100000 & child=$!; setsid sleep 100000 & echo "hanging $(cat /proc/sys/kernel/random/boot_id) $$ $child $!"; wait'
pids_of() { sed -n 's/^hanging [^ ]* \([0-9]*\) \([0-9]*\) \([0-9]*\)$/\1 \2 \3/p' "$1"; }
boot_of() { sed -n 's/^hanging \([^ ]*\) .*/\1/p' "$1"; }

# 1. The caller killed outright.
guest_job "$work/killed" bash -c "$hang"
wait_for "$((GUEST_BOOT_SECONDS + limit))" grep -q '^hanging' "$work/killed" || fail "the hanging job did not start: $(cat "$work/killed")"
killed_job=$(grep -l '^hanging' "$GUEST_SERVER_DIR"/channel/jobs/job-*/out 2>/dev/null | head -n 1)
kill -KILL "$job_pid"
wait "$job_pid" 2>/dev/null
began=$SECONDS
if [ -n "$killed_job" ] && wait_for "$((GUEST_CALLER_SILENCE_SECONDS + limit))" test -e "$(dirname "$killed_job")/status"; then
  echo "the job of a killed caller ended $((SECONDS - began)) s after its caller"
  grep -q 'caller fell silent' "$killed_job" || fail "the guest did not say why it ended the job"
else
  fail "the guest did not end the job of a killed caller"
fi

# 2. The caller interrupted.
guest_job "$work/interrupted" bash -c "$hang"
wait_for "$limit" grep -q '^hanging' "$work/interrupted" || fail "the second hanging job did not start"
kill -TERM "$job_pid"
began=$SECONDS
status=0
wait "$job_pid" || status=$?
[ "$status" -eq 143 ] || fail "an interrupted caller returned $status, not 143"
echo "an interrupted caller returned after $((SECONDS - began)) s"

# 3. Nothing left of either, on the same guest.
leftover=$(pids_of "$work/killed") leftover+=" $(pids_of "$work/interrupted")"
[ "$(wc -w <<<"$leftover")" -eq 6 ] || fail "the hanging jobs did not name their processes"
boot=$(boot_of "$work/killed")
status=0
run_in_guest bash -c "[ \"\$(cat /proc/sys/kernel/random/boot_id)\" = '$boot' ] || { echo 'another guest'; exit 3; }
  for pid in $leftover; do [ -e /proc/\$pid ] && { echo \"left running: \$pid\"; exit 4; }; done; echo clean" \
  > "$work/after" 2>&1 || status=$?
cat "$work/after"
[ "$status" -eq 0 ] && grep -qx clean "$work/after" || fail "a later job on the same guest found the hung jobs' processes (status $status)"

# 4. The guest dies under a job.
guest_job "$work/died" bash -c "$hang"
wait_for "$limit" grep -q '^hanging' "$work/died" || fail "the job to die under did not start"
kill -KILL "$(guest_server_pid)"
status=0
wait "$job_pid" || status=$?
cat "$work/died"
[ "$status" -eq 125 ] || fail "a job under a dying guest returned $status, not 125"
grep -q "emulated guest stopped during this job" "$work/died" || fail "the job did not say that its guest stopped"
status=0
run_in_guest bash -c 'echo "served by $(cat /proc/sys/kernel/random/boot_id)"' > "$work/next" 2>&1 || status=$?
cat "$work/next"
[ "$status" -eq 0 ] && grep -q '^served by' "$work/next" || fail "the next job was not served (status $status)"
grep -q "booted and warmed up in" "$work/next" || fail "the next job did not get a new guest"
grep -q "served by $boot" "$work/next" && fail "the next job ran on the guest that had died"

[ "$(check_failures)" = 0 ] && ok "hung, interrupted and orphaned jobs end; a dead guest is replaced"
check_done
