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
out="$(env -u LD_LIBRARY_PATH "$tool" --version 2>&1)" || fail "installed skftool --version: $out"
[[ "$out" == "skftool "* ]] || fail "installed skftool --version: $out"
# The one installed tool drives the installed virtual library too.
: "${VKEYD:?}"
out="$(env -u LD_LIBRARY_PATH "$VKEYD" run --key serial=INST1 -- \
  "$tool" --lib "$work/prefix/lib/libzephskf-virtual.so" list 2>&1)" ||
  fail "installed skftool --lib libzephskf-virtual.so list: $out"
[[ "$out" == "INST1"* ]] || fail "installed skftool on the virtual library: $out"
unit="$work/prefix/lib/systemd/user/vkeyd.service"
grep -q "^Type=notify" "$unit" && grep -q "^ExecStart=/.*/vkeyd --key" "$unit" || fail "the systemd user unit: $(cat "$unit")"
# Man pages that render without a warning, and the completion that reads
# the installed tool's own help.
for page in man1/skftool.1 man8/vkeyd.8; do
  [[ -f "$work/prefix/share/man/$page" ]] || fail "no $page installed"
  if command -v groff >/dev/null; then
    warnings="$(groff -man -ww -z "$work/prefix/share/man/$page" 2>&1)"
    [[ -z "$warnings" ]] || fail "$page: $warnings"
  fi
done
completion="$work/prefix/share/bash-completion/completions/skftool"
[[ -f "$completion" ]] || fail "no bash completion installed"
complete_words() {
  # shellcheck disable=SC1090
  (source "$completion"; COMP_WORDS=("$tool" "$@"); COMP_CWORD=$(($# )); _skftool; printf '%s\n' "${COMPREPLY[@]}")
}
[[ "$(complete_words ce)" == "cert" ]] || fail "completion of ce: $(complete_words ce)"
[[ "$(complete_words cert re)" == "request" ]] || fail "completion of cert re: $(complete_words cert re)"
[[ "$(complete_words list --js)" == "--json" ]] || fail "completion of list --js: $(complete_words list --js)"
for pc in zephskf zephskf-virtual; do
  [[ -f "$work/prefix/lib/pkgconfig/$pc.pc" ]] || fail "no $pc.pc installed"
done
echo "ok - the installed skftool runs on the installed library, and on the virtual one with --lib"
