# shellcheck shell=bash
# Sourced by every test script: one way to report checks, and one clean-up.
#   ok WHAT            "ok   WHAT"
#   fail WHAT          "FAIL WHAT"; counted, the script goes on
#   abort WHAT         "FAIL WHAT" and the script ends (nothing after it can be checked)
#   check_done         ends the script: 0 when no check failed, 1 otherwise
#   check_failures     how many checks failed so far
#   started PID...     a process this script started: stopped (TERM, by that pid only) on exit,
#                      if that pid is still the same process (it may have ended and its number
#                      gone to another program meanwhile)
#   finished PID...    such a process has ended and was waited for: no longer stopped on exit
#   at_exit COMMAND    a shell command run on exit (the last registered runs first), after the
#                      started processes were stopped
# CHECK_PREFIX, when set, goes before every verdict's text (e.g. a case's name).
# CHECK_FAIL_ENDS=1: every fail ends the script, for scripts whose every step needs the one
# before (a running game driven key by key). CHECK_ON_FAIL: a command run after each failure's
# line (e.g. one that prints a log that tells why).
# The exit trap covers EXIT, INT and TERM; a script that needs its own trap sets none and
# registers its clean-up with at_exit instead.

CHECK_FAILURES=0
CHECK_PIDS=()
declare -gA CHECK_PID_STARTS=()
CHECK_AT_EXIT=()
CHECK_PREFIX=${CHECK_PREFIX:-}
CHECK_FAIL_ENDS=${CHECK_FAIL_ENDS:-}
CHECK_ON_FAIL=${CHECK_ON_FAIL:-}

ok() { echo "ok   ${CHECK_PREFIX}$*"; }
fail() {
  echo "FAIL ${CHECK_PREFIX}$*"
  CHECK_FAILURES=$((CHECK_FAILURES + 1))
  [ -z "$CHECK_ON_FAIL" ] || eval "$CHECK_ON_FAIL"
  [ -z "$CHECK_FAIL_ENDS" ] || exit 1
}
abort() { CHECK_FAIL_ENDS=1 fail "$@"; }
check_failures() { echo "$CHECK_FAILURES"; }
check_done() {
  [ "$CHECK_FAILURES" -eq 0 ] && exit 0
  echo "$CHECK_FAILURES check(s) failed"
  exit 1
}

# process_start PID: the process's start time (its stat's 22nd field) in REPLY, empty when there
# is no such process. Builtins only: in the emulated guest every process started costs.
process_start() {
  local stat fields
  REPLY=""
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  fields=(${stat##*) })
  REPLY=${fields[19]:-}
}
# still_started PID: PID is still the process that `started` was given, not a later one that
# took its number.
still_started() {
  process_start "$1" && [ -n "$REPLY" ] && [ "$REPLY" = "${CHECK_PID_STARTS[$1]:-}" ]
}
started() {
  local pid
  for pid in "$@"; do
    process_start "$pid"
    CHECK_PIDS+=("$pid")
    CHECK_PID_STARTS[$pid]=$REPLY
  done
}
finished() {
  local pid gone kept=()
  for pid in "${CHECK_PIDS[@]}"; do
    for gone in "$@"; do [ "$pid" = "$gone" ] && continue 2; done
    kept+=("$pid")
  done
  CHECK_PIDS=("${kept[@]}")
}
at_exit() { CHECK_AT_EXIT+=("$1"); }

# Stops what the script started, by pid, waits for each (bounded) so that nothing it holds
# (ports, namespaces, files) outlives the script, then runs the registered commands.
check_cleanup() {
  local status=$? pid i n
  trap - EXIT INT TERM
  set +e  # a process already gone is no error here, whatever the script's own -e says
  for pid in "${CHECK_PIDS[@]}"; do still_started "$pid" && kill -TERM "$pid" 2>/dev/null; done
  for pid in "${CHECK_PIDS[@]}"; do
    for ((i = 0; i < 50; i++)); do still_started "$pid" || break; sleep 0.1; done
    still_started "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  CHECK_PIDS=()
  CHECK_PID_STARTS=()
  for ((n = ${#CHECK_AT_EXIT[@]} - 1; n >= 0; n--)); do eval "${CHECK_AT_EXIT[n]}"; done
  CHECK_AT_EXIT=()
  exit "$status"
}
trap check_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
