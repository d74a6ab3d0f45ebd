#!/usr/bin/env bash
# The build installed into a fresh prefix, as a user does it: the installed
# tools must find the installed libraries by themselves.
set -euo pipefail
: "${CMAKE:?}" "${ZEPHSKF_BINARY_DIR:?}"
work="$(mktemp -d "${TMPDIR:-/tmp}/install-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

"$CMAKE" --install "$ZEPHSKF_BINARY_DIR" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$work/install.log")"
tool="$work/prefix/bin/skftool"
[[ -x "$tool" ]] || fail "no bin/skftool installed"
# No daemon or key is needed: only whether the loader finds the library.
rc=0
env -u LD_LIBRARY_PATH "$tool" list >"$work/out" 2>&1 || rc=$?
[[ "$rc" != 127 ]] && ! grep -q "cannot open shared object" "$work/out" ||
  fail "installed skftool does not run: $(cat "$work/out")"
rc=0
env -u LD_LIBRARY_PATH "$tool" --help >"$work/out" 2>&1 || rc=$?
[[ "$rc" == 0 ]] || fail "installed skftool --help exited $rc: $(cat "$work/out")"
echo "ok - the installed skftool runs on the installed library"
