#!/usr/bin/env bash
# The UPnP mapping attempt, timed on the calling thread:
# 0. the description walk's cost by the size of a flooded list (1k, 10k, 100k siblings);
# 1. against every fake router behaviour (healthy first, then the hostile ones), how long the
#    game's thread was blocked by one attempt (the plug-in's trigger, real limits; the goal is
#    at most 6 s each), in a namespace of its own;
# 2. on a healthy real router: discovery to "mapping added", our client (router_check add)
#    against upnpc -a, both against the same miniupnpd in the same namespaces; medians and the
#    ratio (goal: at most 0.1).
#   bench/upnp/run.sh BUILD_NATIVE_DIR [RUNS]
set -uo pipefail
build=${1:?usage: run.sh BUILD_NATIVE_DIR [RUNS]}
runs=${2:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
tool="$build/tools/router_check/router_check"
hostile="$build/bench/upnp/upnp_hostile_bench"
[ -x "$hostile" ] || cmake --build "$build" --target upnp_hostile_bench >/dev/null
[ -x "$tool" ] || { echo "router_check not built in $build"; exit 1; }
[ -x "$hostile" ] || { echo "upnp_hostile_bench not built in $build"; exit 1; }

walk="$build/bench/upnp/upnp_walk_bench"
[ -x "$walk" ] || cmake --build "$build" --target upnp_walk_bench >/dev/null
if [ -x "$walk" ]; then
  echo "the description walk's cost with 1k, 10k and 100k empty siblings in one list (parse included):"
  "$walk" --benchmark_min_time=0.2 || { echo "the walk benchmark failed"; exit 1; }
  echo
fi

echo "calling thread blocked by one mapping attempt, per router behaviour (goal: at most 6000 ms):"
"$root/test_peers/router/netns_run.sh" "$hostile" || { echo "the hostile-router run failed"; exit 1; }
echo

# shellcheck source=../../test_peers/router/miniupnpd_env.sh
source "$root/test_peers/router/miniupnpd_env.sh"
trap router_down EXIT INT TERM
router_up v1 || exit 1

in_client() { ip netns exec "$CLIENT_NS" "$@"; }
# Milliseconds taken by one command that must succeed; the mapping is removed afterwards.
time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$(date +%s%N)
  in_client upnpc -u "$DESC_URL" -d 3658 UDP >/dev/null 2>&1
  echo $(( (end - start) / 1000000 ))
}
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

ours=(); theirs=()
for i in $(seq 1 "$runs"); do
  ours+=("$(time_ms in_client "$tool" add "$CLIENT_IP" 3658)") || exit 1
  theirs+=("$(time_ms in_client upnpc -a "$CLIENT_IP" 3658 3658 UDP 86400)") || exit 1
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
echo "runs: $runs against miniupnpd (IGD v1) in namespaces"
echo "router_check add (discovery..mapping added), ms: ${ours[*]}  median $ours_median"
echo "upnpc -a         (discovery..mapping added), ms: ${theirs[*]}  median $theirs_median"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN {
  r = a / b; printf "ratio ours/upnpc: %.3f (goal: at most 0.100) %s\n", r, (r <= 0.1 ? "met" : "NOT met") }'
