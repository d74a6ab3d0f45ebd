#!/usr/bin/env bash
# The test suite: a release build and a sanitizer build, each built and run
# with ctest, and the fuzz corpora replayed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 4)"
cd "$root"
. "$root/scripts/deps.sh"
zeph_install_deps

run_suite() {
  local dir="$1"; shift
  echo "== configure $dir $*"
  cmake -S "$root" -B "$dir" "$@" >/dev/null
  echo "== build $dir"
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

run_suite "$root/build-ci" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHSKF_BENCH=ON
# The sanitizer build uses Clang, so both compilers build everything warning-free.
run_suite "$root/build-ci-asan" -DCMAKE_BUILD_TYPE=Debug -DZEPHSKF_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# The Windows DLLs, cross-built with mingw-w64 and tested under wine against
# the release build's vkeyd.
"$root/scripts/test-windows.sh" "$root/build-ci"
