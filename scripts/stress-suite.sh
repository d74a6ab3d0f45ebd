#!/usr/bin/env bash
# The whole test command on a machine made busy, to show that it stays green
# there (not run by CI):
#
#   scripts/stress-suite.sh hogs [N]   N runs (5) beside 2 x nproc spinning processes
#   scripts/stress-suite.sh cores [N]  N runs (3) on two cores only (taskset -c 0,1)
#   scripts/stress-suite.sh all        both
#
# Each run is scripts/test.sh (SUITES and JOBS pass through; on two cores
# JOBS defaults to 2). Logs go to build-stress/; the last lines give the
# passes and each run's time.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
logs="$root/build-stress"
mkdir -p "$logs"
results=()

hogs=()
start_hogs() {
  local n=$((2 * $(nproc)))
  for _ in $(seq "$n"); do
    ( trap 'exit 0' TERM; while :; do :; done ) &
    hogs+=($!)
  done
  echo "== $n CPU hogs running"
}
stop_hogs() {
  [ ${#hogs[@]} -eq 0 ] && return 0
  kill "${hogs[@]}" 2>/dev/null
  wait "${hogs[@]}" 2>/dev/null
  hogs=()
}
trap stop_hogs EXIT

# run_series NAME COUNT PREFIX...: COUNT runs of test.sh under PREFIX.
run_series() {
  local name="$1" count="$2"; shift 2
  local passes=0 times=()
  for i in $(seq "$count"); do
    local log="$logs/$name-$i.log" t0=$SECONDS status=0
    echo "== $name run $i of $count (log: ${log#"$root"/})"
    "$@" "$root/scripts/test.sh" >"$log" 2>&1 || status=$?
    local took=$((SECONDS - t0))
    times+=("${took}s")
    if [ $status -eq 0 ]; then
      passes=$((passes + 1))
      echo "   passed in $took s"
    else
      echo "   FAILED in $took s:"
      grep -E '^(release|asan|windows) |tests failed|\(Failed\)|\(Timeout\)' "$log" | sed 's/^/     /'
    fi
  done
  results+=("$name: $passes/$count passed (${times[*]})")
}

hog_series() {
  start_hogs
  run_series hogs "${1:-5}" env
  stop_hogs
}
core_series() {
  export JOBS="${JOBS:-2}"
  run_series cores "${1:-3}" taskset -c 0,1
}

case "${1:-all}" in
  hogs) hog_series "${2:-5}" ;;
  cores) core_series "${2:-3}" ;;
  all) hog_series 5; core_series 3 ;;
  *) echo "usage: $0 [hogs [N]|cores [N]|all]" >&2; exit 2 ;;
esac

echo
for r in "${results[@]}"; do echo "stress: $r"; done
# Fails unless every run of every series passed.
! printf '%s\n' "${results[@]}" | grep -vqE ': ([0-9]+)/\1 passed'
