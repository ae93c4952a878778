# shellcheck shell=bash
# Sourced by a table runner: the rows of a table of cases, run one after another in the Wine
# session the runner was given (scripts/windows_run.sh), each in a subshell of its own with its
# own verdict, so that one session serves the table and every case is still named.
#   row NAME FIELD...        one case (the table file is a list of these)
#   run_table TABLE RUN_ROW [NAME...]
#       reads TABLE, then for each row (or each NAME given) calls `RUN_ROW NAME FIELD...` in a
#       subshell with tests/lib/check.sh sourced and CHECK_PREFIX "NAME: "; the row's output
#       streams as it comes, then "ok   NAME" or "FAIL NAME" and the time it took. Returns 0 when every row
#       passed; an unknown NAME fails.
# Each row's subshell has the check helper's clean-up of its own: what the row started is
# stopped when the row ends, and the next row starts clean.

TABLE_ROWS=()
declare -A TABLE_FIELDS=()

row() {
  local name=$1; shift
  [ -z "${TABLE_FIELDS[$name]+set}" ] || { echo "table: row $name twice" >&2; return 1; }
  TABLE_ROWS+=("$name")
  # The fields, quoted for eval: a row's fields keep their spaces.
  TABLE_FIELDS[$name]=$(printf '%q ' "$@")
}

run_table() {
  local table=$1 run_row=$2 name failed=() started_at took status
  shift 2
  # shellcheck disable=SC1090
  source "$table" || { echo "FAIL cannot read the table $table"; return 1; }
  local names=("$@")
  [ ${#names[@]} -gt 0 ] || names=("${TABLE_ROWS[@]}")
  [ ${#names[@]} -gt 0 ] || { echo "FAIL the table $table has no rows"; return 1; }
  for name in "${names[@]}"; do
    if [ -z "${TABLE_FIELDS[$name]+set}" ]; then
      echo "FAIL $name: no such row in $table"; failed+=("$name"); continue
    fi
    echo "=== $name"
    started_at=$(date +%s%N)
    (
      CHECK_PREFIX="$name: "
      # shellcheck source=../../lib/check.sh
      source "$PROJECT_ROOT/tests/lib/check.sh"
      eval "$run_row $(printf '%q' "$name") ${TABLE_FIELDS[$name]}"
      check_done
    ) 2>&1 < /dev/null
    status=$?
    took=$(( ($(date +%s%N) - started_at) / 1000000 ))
    if [ "$status" -eq 0 ]; then
      printf 'ok   %s (%d.%01d s)\n' "$name" $((took / 1000)) $((took % 1000 / 100))
    else
      printf 'FAIL %s (exit %d, %d.%01d s)\n' "$name" "$status" $((took / 1000)) $((took % 1000 / 100))
      failed+=("$name")
    fi
  done
  echo "=== ${#names[@]} rows, $(( ${#names[@]} - ${#failed[@]} )) passed${failed:+, failed: ${failed[*]}}"
  [ ${#failed[@]} -eq 0 ]
}
