# shellcheck shell=bash
# Sourced: where the Windows side runs emulated, one job of the guest at a time presses keys
# against the host's frames or checks a bound of real time, and the others wait for their turn;
# a job that only waits (the keeper's long wait) lets them go on. The guest has two cores: a
# second busy job beside such a phase stretches the host's frames to seconds, and key presses
# fall between two frames. Natively nothing is locked (the machine has cores enough).
# Needs wine_env.sh (scaled) and tests/lib/check.sh sourced.
#   keys_lock_take     waits for the lock, up to KEYS_LOCK_SECONDS (scaled, default 150); past
#                      that the run fails, naming the wait
#   keys_lock_release  the next job may take it; also when the run ends
# Every job of one guest shares its /run (a memory file system of the guest's own).
KEYS_LOCK_FILE=${KEYS_LOCK_FILE:-/run/lock/windows-keys.lock}
keys_lock_fd=""

keys_lock_take() {
  [ -n "${GUEST_EMULATED:-}" ] || return 0
  [ -z "$keys_lock_fd" ] || return 0
  local limit started_at=$SECONDS
  limit=$(scaled "${KEYS_LOCK_SECONDS:-150}")
  exec {keys_lock_fd}>>"$KEYS_LOCK_FILE" || abort "cannot open the keys' lock $KEYS_LOCK_FILE"
  # Released by the run's end too: the programs started while it was held keep the descriptor,
  # and unlocking through any copy of it unlocks them all.
  at_exit keys_lock_release
  flock -w "$limit" "$keys_lock_fd" ||
    abort "waited $limit s for the keys' lock $KEYS_LOCK_FILE: another job of the guest kept it"
  echo "keys' lock taken after $((SECONDS - started_at)) s"
}

keys_lock_release() {
  [ -n "$keys_lock_fd" ] || return 0
  flock -u "$keys_lock_fd"
  exec {keys_lock_fd}>&-
  keys_lock_fd=""
}
