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
# Every file the install wrote is under the prefix; nothing went to p11-kit's
# system directory or anywhere else.
manifest="$ZEPHSKF_BINARY_DIR/install_manifest.txt"
outside="$(grep -v "^$work/prefix/" "$manifest" || true)"
[[ -z "$outside" ]] || fail "installed outside the prefix: $outside"
grep -q "^$work/prefix/bin/skftool$" "$manifest" || fail "the manifest does not list skftool"

# A packager's staged install into the system prefix: everything lands under
# DESTDIR/usr, and files that name other files name them without DESTDIR.
stage="$work/stage"
DESTDIR="$stage" "$CMAKE" --install "$ZEPHSKF_BINARY_DIR" --prefix /usr >"$work/stage.log" 2>&1 ||
  fail "DESTDIR install: $(cat "$work/stage.log")"
# (The manifest names the files without DESTDIR.)
outside="$( (grep -v "^/usr/" "$manifest" || true; find "$stage" -mindepth 1 -not -path "$stage/usr" -not -path "$stage/usr/*") )"
[[ -z "$outside" ]] || fail "the staged install wrote outside DESTDIR/usr: $outside"
while read -r f; do [[ -e "$stage$f" || -L "$stage$f" ]] || fail "$f is not under DESTDIR"; done <"$manifest"
libdir="$(dirname "$(grep -m1 '/libzephskf\.so$' "$manifest")")"
libdir_rel="${libdir#/usr/}"
for prefix in "$work/prefix" /usr; do
  root=""
  [[ "$prefix" == /usr ]] && root="$stage"
  module_file="$root$prefix/share/p11-kit/modules/zephskf.module"
  [[ -f "$module_file" ]] || fail "no module file under $prefix"
  grep -qx "module: $prefix/$libdir_rel/pkcs11/libzephskf-pkcs11.so" "$module_file" ||
    fail "module file under $prefix: $(cat "$module_file")"
  [[ -f "$root$prefix/$libdir_rel/pkcs11/libzephskf-pkcs11.so" ]] || fail "the module file's module is not there"
  unit="$root$prefix/lib/systemd/user/vkeyd.service"
  grep -qx "ExecStart=$prefix/bin/vkeyd --key .*" "$unit" || fail "the unit under $prefix: $(grep ExecStart "$unit")"
  [[ -f "$root$prefix/share/man/man1/vkeyd.1" ]] || fail "vkeyd's man page is not in section 1 under $prefix"
done
pass_() { printf 'ok - %s\n' "$*"; }
pass_ "everything under the prefix, DESTDIR honoured, the module file and the unit name the installed files"

# RUNPATH: relative for a prefix of one's own, none for the system prefix.
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'; }
for m in libzephskf-pkcs11.so libzephskf-pkcs11-virtual.so; do
  [[ "$(runpath "$work/prefix/lib/pkcs11/$m")" == '$ORIGIN/..' ]] ||
    fail "$m RUNPATH: '$(runpath "$work/prefix/lib/pkcs11/$m")'"
  ! env -u LD_LIBRARY_PATH ldd "$work/prefix/lib/pkcs11/$m" | grep -q "not found" ||
    fail "$m does not find its library: $(ldd "$work/prefix/lib/pkcs11/$m")"
  [[ -z "$(runpath "$stage$libdir/pkcs11/$m")" ]] || fail "$m has a RUNPATH under /usr"
done
[[ -z "$(runpath "$stage/usr/bin/skftool")" ]] || fail "skftool has a RUNPATH under /usr: $(runpath "$stage/usr/bin/skftool")"
pass_ "the modules find the library; nothing has a RUNPATH under /usr"

# The library's file name begins with its SONAME.
real="$(basename "$(readlink -f "$work/prefix/lib/libzephskf.so")")"
soname="$(readelf -d "$work/prefix/lib/libzephskf.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ "$real" == "$soname".* ]] || fail "library file $real, SONAME $soname"
pass_ "the library's file and SONAME agree ($real, $soname)"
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
# With vkeyd running, the installed tool (on the hardware library) points at
# the virtual one, which it finds by its bare name.
rc=0
out="$(env -u LD_LIBRARY_PATH "$VKEYD" run --key serial=INST2 -- "$tool" list 2>&1)" || rc=$?
[[ "$rc" == 1 && "$out" == *"--lib libzephskf-virtual.so"* ]] ||
  fail "installed skftool with vkeyd running and no key: $rc $out"
out="$(env -u LD_LIBRARY_PATH "$VKEYD" run --key serial=INST2 -- "$tool" --lib libzephskf-virtual.so list 2>&1)" ||
  fail "installed skftool --lib libzephskf-virtual.so by its bare name: $out"
[[ "$out" == "INST2"* ]] || fail "installed skftool on the virtual library by name: $out"
unit="$work/prefix/lib/systemd/user/vkeyd.service"
grep -q "^Type=notify" "$unit" && grep -q "^ExecStart=/.*/vkeyd --key" "$unit" || fail "the systemd user unit: $(cat "$unit")"
# Man pages that render without a warning, and the completion that reads
# the installed tool's own help.
for page in man1/skftool.1 man1/vkeyd.1; do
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
