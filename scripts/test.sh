#!/usr/bin/env bash
# The test suite: a GCC release build and a Clang ASan/UBSan build, each built
# and run with ctest (the fuzz corpora replayed), and the Windows DLLs under
# wine. Every suite runs even when another one failed; the summary at the end
# gives each suite's result and what each of its stages cost, and the command
# fails if any suite failed.
#
#   scripts/test.sh                       all three suites
#   JOBS=N scripts/test.sh                build and test parallelism (default: nproc)
#   SUITES="release asan" scripts/test.sh only some of them
#
# The Windows suite runs beside the Linux ones, from the end of the release
# build on (it tests against that build's vkeyd); its output goes to
# build-ci-logs/windows.log and is shown at the end if it failed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export JOBS="${JOBS:-$(nproc 2>/dev/null || echo 4)}"
suites=" ${SUITES:-release asan windows} "
cd "$root"
. "$root/scripts/deps.sh"
zeph_install_deps || exit 1

start=$SECONDS
failed=0
summary=()
costs=""

# Runs one stage of a suite, timed, and adds its cost to the suite's line.
stage() {
  local name="$1"; shift
  local t0=$SECONDS status=0
  echo "== $name"
  "$@" || status=$?
  costs+="${costs:+, }$name $((SECONDS - t0)) s"
  return $status
}
quiet() { "$@" >/dev/null; }

# Adds a suite's line to the summary: name, status, seconds, stage costs.
record() {
  local result=passed
  if [ "$2" -ne 0 ]; then result=FAILED; failed=1; fi
  summary+=("$(printf '%-8s %-6s %4d s   %s' "$1" "$result" "$3" "$4")")
}

linux_build() {
  local dir="$1"; shift
  stage configure quiet cmake -S "$root" -B "$dir" -DZEPHSKF_WERROR=ON "$@" &&
    stage build cmake --build "$dir" -j "$JOBS"
}
linux_test() {
  local dir="$1"; shift
  stage test ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 300 "$@"
}

windows_pid=""
mkdir -p "$root/build-ci-logs"
windows_log="$root/build-ci-logs/windows.log"
windows_result="$root/build-ci-logs/windows.result"
start_windows() {
  case "$suites" in *" windows "*) ;; *) return 0 ;; esac
  echo "== windows suite started beside the others (log: ${windows_log#"$root"/})"
  rm -f "$windows_result"
  (
    t0=$SECONDS
    costs=""
    linux_build_dir=""
    [ -x "$root/build-ci/vkeyd" ] && linux_build_dir="$root/build-ci"
    status=0
    stage "build and test" "$root/scripts/test-windows.sh" $linux_build_dir || status=$?
    echo "$status $((SECONDS - t0)) $costs" >"$windows_result"
  ) >"$windows_log" 2>&1 &
  windows_pid=$!
}

case "$suites" in
  *" release "*)
    echo "==== suite release (build-ci)"
    t0=$SECONDS costs="" status=0
    linux_build "$root/build-ci" -DCMAKE_BUILD_TYPE=Release -DZEPHSKF_BENCH=ON || status=$?
    start_windows
    if [ $status -eq 0 ]; then linux_test "$root/build-ci" || status=$?; fi
    record release $status $((SECONDS - t0)) "$costs"
    ;;
  *) start_windows ;;
esac

case "$suites" in
  *" asan "*)
    echo "==== suite asan (build-ci-asan)"
    t0=$SECONDS costs="" status=0
    # Clang here, GCC above: both compilers build everything warning-free.
    linux_build "$root/build-ci-asan" -DCMAKE_BUILD_TYPE=Debug -DZEPHSKF_SANITIZE=ON \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || status=$?
    # The demo's test builds and runs a plain build of its own, as the
    # release suite already did: nothing of it is sanitized.
    if [ $status -eq 0 ]; then linux_test "$root/build-ci-asan" -E '^demo$' || status=$?; fi
    record asan $status $((SECONDS - t0)) "$costs"
    ;;
esac

if [ -n "$windows_pid" ]; then
  echo "==== suite windows: waiting for it"
  wait "$windows_pid"
  if [ -s "$windows_result" ]; then
    read -r status seconds wcosts <"$windows_result"
  else
    status=1 seconds=0 wcosts="did not finish"
  fi
  if [ "$status" -ne 0 ]; then
    echo "---- ${windows_log#"$root"/}"
    cat "$windows_log"
  else
    tail -n 3 "$windows_log"
  fi
  record windows "$status" "$seconds" "$wcosts"
fi

echo
echo "==== summary: JOBS=$JOBS, $((SECONDS - start)) s in all"
for line in "${summary[@]}"; do echo "$line"; done
exit $failed
