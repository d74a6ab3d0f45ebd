#!/usr/bin/env bash
# The long reliability runs; CI runs short versions of the same programs
# through ctest. Each prints its figures (docs/reliability.md lists them).
#
#   scripts/reliability.sh fuzz       every fuzz target for FUZZ_SECONDS (600) under ASan and UBSan
#   scripts/reliability.sh coverage   line coverage of src/ from replaying the corpora
#   scripts/reliability.sh kill       8 workers, 1000 SIGKILLs (KILLS)
#   scripts/reliability.sh unplug     1000 operations with the key pulled out at random (OPS)
#   scripts/reliability.sh soak       16 processes x 4 threads for SOAK_SECONDS (600)
#   scripts/reliability.sh fairness   the lock's fairness test with its wall-clock bar (FAIRNESS_MAX_WAIT_MS, 1000)
#   scripts/reliability.sh tsan       the multi-thread tests under ThreadSanitizer
#   scripts/reliability.sh all        everything above, in that order
#
# The kill, unplug and soak runs judge their time bars here (CI's short runs
# do not); give them a machine to themselves. JOBS sets the build parallelism.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 4)}"
cd "$root"

fuzz_targets() { ls "$root"/fuzz/fuzz_*.cpp | xargs -n1 basename | sed 's/\.cpp$//' | grep -v vkeyd; }

build() {
  local dir="$1"; shift
  local targets="$1"; shift
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" --target $targets >/dev/null
}

run_fuzz() {
  local seconds="${FUZZ_SECONDS:-600}"
  cmake --preset fuzz >/dev/null
  cmake --build "$root/build-fuzz" -j "$jobs" --target $(fuzz_targets | tr '\n' ' ') >/dev/null
  local work; work="$(mktemp -d)"
  local pids=()
  for t in $(fuzz_targets); do
    mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
    cp "$root/fuzz/corpus/$t/"* "$work/$t/corpus/" 2>/dev/null || true
    "$root/build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1 &
    pids+=($!)
    # No more targets at once than cores.
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  done
  local status=0
  for p in "${pids[@]}"; do wait "$p" || status=1; done
  for t in $(fuzz_targets); do
    local execs findings
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$' || echo 0)"
    findings="$(ls "$work/$t/artifacts" | wc -l)"
    echo "fuzz: $t: $execs executions in $seconds s, $findings findings"
  done
  # Keep what was found, minimised, when asked: MERGE=1.
  if [ "${MERGE:-0}" = 1 ]; then
    for t in $(fuzz_targets); do
      "$root/build-fuzz/fuzz/$t" -merge=1 "$root/fuzz/corpus/$t" "$work/$t/corpus" >/dev/null 2>&1
    done
  fi
  echo "fuzz: work files in $work"
  return $status
}

run_coverage() {
  local dir="$root/build-coverage" flags="-fprofile-instr-generate -fcoverage-mapping"
  build "$dir" "$(fuzz_targets | tr '\n' ' ')" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate
  local prof; prof="$(mktemp -d)"
  local objects=()
  for t in $(fuzz_targets); do
    LLVM_PROFILE_FILE="$prof/$t.profraw" "$dir/fuzz/$t" "$root/fuzz/corpus/$t" >/dev/null
    objects+=(-object "$dir/fuzz/$t")
  done
  llvm-profdata merge -sparse "$prof"/*.profraw -o "$prof/all.profdata"
  for area in src/channel src/transport src; do
    # shellcheck disable=SC2046
    llvm-cov report "${objects[1]}" "${objects[@]:2}" -instr-profile="$prof/all.profdata" \
      $(find "$root/$area" -name '*.cpp' -o -name '*.h' | grep -v /platform/) 2>/dev/null |
      awk -v area="$area" '/^TOTAL/ {print "coverage: " area ": lines " $10}'
  done
}

run_kill() {
  build "$root/build-reliability" "rel_kill_holder vkeyd" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "$root/build-reliability/tests/reliability/rel_kill_holder" --kills "${KILLS:-1000}" --workers 8 \
    --vkeyd "$root/build-reliability/vkeyd"
}

run_unplug() {
  build "$root/build-reliability" "rel_unplug vkeyd" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "$root/build-reliability/tests/reliability/rel_unplug" --ops "${OPS:-1000}" --vkeyd "$root/build-reliability/vkeyd"
}

run_soak() {
  build "$root/build-reliability" "rel_soak vkeyd" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "$root/build-reliability/tests/reliability/rel_soak" --seconds "${SOAK_SECONDS:-600}" --processes 16 --threads 4 \
    --vkeyd "$root/build-reliability/vkeyd"
}

run_fairness() {
  build "$root/build-reliability" "zephskf_lock_fairness" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ZEPHSKF_FAIRNESS_MAX_WAIT_MS="${FAIRNESS_MAX_WAIT_MS:-1000}" "$root/build-reliability/tests/reliability/zephskf_lock_fairness"
}

run_tsan() {
  local dir="$root/build-tsan"
  build "$dir" "vkeyd vkey_tests zephskf_platform_tests rel_soak rel_unplug rel_kill_holder" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
  # The library's shared objects leave the sanitizer runtime to executables,
  # so the tests that load them stay out; everything threaded runs here.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  "$dir/tests/vkey_tests"
  "$dir/tests/zephskf_platform_tests"
  "$dir/tests/reliability/rel_soak" --seconds 30 --processes 4 --threads 4 --vkeyd "$dir/vkeyd"
  "$dir/tests/reliability/rel_unplug" --ops 300 --vkeyd "$dir/vkeyd"
  "$dir/tests/reliability/rel_kill_holder" --kills 100 --workers 4 --vkeyd "$dir/vkeyd"
}

case "${1:-all}" in
  fuzz) run_fuzz ;;
  coverage) run_coverage ;;
  kill) run_kill ;;
  unplug) run_unplug ;;
  soak) run_soak ;;
  fairness) run_fairness ;;
  tsan) run_tsan ;;
  all) run_fuzz; run_coverage; run_kill; run_unplug; run_soak; run_fairness; run_tsan ;;
  *) echo "usage: $0 [fuzz|coverage|kill|unplug|soak|fairness|tsan|all]" >&2; exit 2 ;;
esac
