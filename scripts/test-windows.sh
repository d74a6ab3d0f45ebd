#!/usr/bin/env bash
# The Windows x64 DLLs: cross-built with mingw-w64 and tested under wine.
#   scripts/test-windows.sh [LINUX_BUILD_DIR]
# LINUX_BUILD_DIR (or $ZEPHSKF_LINUX_BUILD) holds a Linux build with vkeyd, for
# the end-to-end tests of zephskf-virtual.dll, and zephskf-sandbox, for the
# test of zephskf.dll on wine's own HID stack; without one, both are built in
# build-winhost. The Windows build goes to $ZEPHSKF_WINDOWS_BUILD (build-windows).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 4)}"
build="${ZEPHSKF_WINDOWS_BUILD:-$root/build-windows}"
linux_build="${1:-${ZEPHSKF_LINUX_BUILD:-}}"
wine="/usr/lib/wine/wine64"
wineserver="/usr/lib/wine/wineserver64"

# The cross toolchain, wine and GoogleTest's sources, when this is a fresh machine.
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || [ ! -x "$wine" ] || [ ! -d /usr/src/googletest ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== install mingw-w64, wine64, googletest"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends \
      g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 googletest >/dev/null
  else
    echo "needs g++-mingw-w64-x86-64-posix, mingw-w64-tools, wine64 and googletest" >&2
    exit 1
  fi
fi

if [ -n "$linux_build" ]; then
  vkeyd="$(cd "$linux_build" && pwd)/vkeyd"
else
  echo "== build vkeyd (build-winhost)"
  cmake -S "$root" -B "$root/build-winhost" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHSKF_TESTS=OFF >/dev/null
  cmake --build "$root/build-winhost" -j "$jobs" --target vkeyd
  # The hidraw sandbox, for the test of zephskf.dll's HID path; it needs
  # libfuse3, without which that test is left out.
  cmake --build "$root/build-winhost" -j "$jobs" --target zephskf-sandbox 2>/dev/null ||
    echo "== no zephskf-sandbox (libfuse3-dev?): the DLL's HID path is not tested"
  vkeyd="$root/build-winhost/vkeyd"
fi
[ -x "$vkeyd" ] || { echo "no vkeyd at $vkeyd" >&2; exit 1; }

echo "== configure $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZEPHSKF_WERROR=ON -DZEPHSKF_WIN_VKEYD="$vkeyd" >/dev/null
echo "== build $build"
cmake --build "$build" -j "$jobs"

# One wine prefix for the run, made before the tests so that they do not race
# to create it, and one wine server kept up between the test programs.
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
echo "== wine prefix $WINEPREFIX"
stop_wine() { "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
"$wineserver" -p 2>/dev/null || true
"$wine" wineboot --init >/dev/null 2>&1 || true

echo "== test $build"
# Each test runs once: a retry would hide a real hang or crash. A case that
# only wine gets wrong is skipped in the test itself, with the reason.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 120
