#!/usr/bin/env bash
# skftool-hw (the tool on libzephskf.so) inside zephskf-sandbox: one realistic
# session gives the trace, byte for byte, that skftool on the virtual-bus
# library gives through vkeyd, and leaves the same key state; a key the user
# may not open is reported as such. SKFTOOL_HW and SANDBOX name the binaries.
. "$ZEPHSKF_SOURCE_DIR/tests/tool/lib.sh"
: "${SKFTOOL_HW:?SKFTOOL_HW must name the skftool-hw binary}"
: "${SANDBOX:?SANDBOX must name the zephskf-sandbox binary}"

out="$("$SANDBOX" --version)" && [[ "$out" =~ ^zephskf-sandbox\ [0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "zephskf-sandbox --version: $out"
pass "zephskf-sandbox --version"

# The sandbox says in one line why it cannot run here; so does this test.
probe=0
"$SANDBOX" --key serial=PROBE -- true || probe=$?
[[ "$probe" == 77 ]] && exit 77
[[ "$probe" == 0 ]] || fail "zephskf-sandbox exited $probe on a plain command"

admin="$(secret_file admin.pin Adm1n-PIN)"
user="$(secret_file user.pin 246810)"
printf 'Purchase order 4711: 250 units.\n' >"$work/order.txt"
head -c 5000 /dev/urandom >"$work/blob.bin"

# What needs randomness on the wire (device authentication, key generation)
# happens once, untraced; both sessions start from copies of its state.
start_vkeyd --key "serial=TRACE1,label=T,state=$work/setup.json"
ok "setup: device authentication" auth
ok "setup: application" app create APP --admin-pin-file "$admin" --user-pin-file "$user"
ok "setup: user PIN" pin verify -a APP --pin-file "$user"
ok "setup: container" container create -a APP signing
ok "setup: SM2 key pair" keygen sm2 -a APP -c signing -o "$work/signing.pem"
stop_vkeyd
cp "$work/setup.json" "$work/virtual.json"
cp "$work/setup.json" "$work/hidraw.json"

cat >"$work/session.sh" <<SESSION
#!/usr/bin/env bash
# \$1: the skftool binary to run the session with.
set -euo pipefail
t="\$1"
"\$t" list
"\$t" info >/dev/null
"\$t" pin verify -a APP --pin-file "$user"
"\$t" pin info -a APP >/dev/null
"\$t" file write -a APP blob.bin -i "$work/blob.bin" --create
"\$t" file read -a APP blob.bin -o "$work/blob.back"
"\$t" file list -a APP >/dev/null
"\$t" sign -a APP -c signing -i "$work/order.txt" -o "$work/order.sig" >/dev/null  # a DER signature varies in length
"\$t" container list -a APP >/dev/null
SESSION
chmod +x "$work/session.sh"

start_vkeyd --trace "$work/virtual.trace" --key "serial=TRACE1,label=T,state=$work/virtual.json"
"$work/session.sh" "$SKFTOOL" >"$work/virtual.out" || fail "the session failed through vkeyd"
stop_vkeyd
rm "$work/blob.back"
pass "session through libzephskf-virtual.so and vkeyd"

"$SANDBOX" --trace "$work/hidraw.trace" --key "serial=TRACE1,label=T,state=$work/hidraw.json" -- \
  "$work/session.sh" "$SKFTOOL_HW" >"$work/hidraw.out" 2>"$work/hidraw.err" || { cat "$work/hidraw.err" >&2; fail "the session failed through the sandbox"; }
pass "session through libzephskf.so and the hidraw sandbox"

[[ -s "$work/virtual.trace" ]] || fail "vkeyd wrote no trace"
cmp "$work/virtual.trace" "$work/hidraw.trace" || {
  diff "$work/virtual.trace" "$work/hidraw.trace" | head -20 >&2
  fail "the traces differ"
}
pass "traces byte-identical ($(wc -l <"$work/hidraw.trace") commands)"
# Only a hidraw key has a node to list.
diff "$work/virtual.out" <(sed 's|\t/dev/hidraw[0-9]*$||' "$work/hidraw.out") >&2 || fail "the tools printed different things"
cmp "$work/blob.bin" "$work/blob.back" || fail "the file read back through hidraw differs"
cmp "$work/virtual.json" "$work/hidraw.json" || fail "the two sessions left different key states"
pass "same output, same file back, same key state"

# list names each key's node, as the library numbers them: in hidraw order,
# a foreign device between them taking its number.
out="$("$SANDBOX" --key serial=N1,label=A --foreign 046d:c52b --key serial=N2,label=B -- "$SKFTOOL_HW" list)" ||
  fail "list through the sandbox: $out"
[[ "$out" == $'N1\tA\t/dev/hidraw0\nN2\tB\t/dev/hidraw2' ]] || fail "list with nodes: $out"
out="$("$SANDBOX" --key serial=N1,label=A -- "$SKFTOOL_HW" --json list)" || fail "list --json: $out"
[[ "$out" == *'"node": "/dev/hidraw0"'* ]] || fail "list --json without the node: $out"
pass "list shows each key's node"

if [[ "$(id -u)" == 0 ]]; then
  rc=0
  "$SANDBOX" --key serial=LOCKED1 -- setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$SKFTOOL_HW" list >"$work/out" 2>"$work/err" || rc=$?
  err="$(cat "$work/err")"
  [[ "$err" == *"a key is present at /dev/hidraw0 but not accessible"*"60-zephskf.rules"* ]] ||
    fail "skftool list as an unprivileged user does not say the key is there but not accessible (exit $rc)"
  pass "a key the user may not open is reported present but not accessible"
  # The same under --json: the node and the reason, and plain list's exit status.
  rc_json=0
  "$SANDBOX" --key serial=LOCKED1 -- setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$SKFTOOL_HW" --json list >"$work/out" 2>"$work/err" || rc_json=$?
  [[ "$rc_json" == "$rc" && "$rc" != 0 ]] || fail "list --json exited $rc_json, plain list $rc"
  python3 -c 'import json, sys
j = json.load(open(sys.argv[1]))
assert j["keys"] == [] and j["inaccessible"] == [{"node": "/dev/hidraw0", "reason": "permission denied"}], j' "$work/out" ||
    fail "list --json: $(cat "$work/out")"
  pass "list --json names the key it may not open, and fails as plain list does"
else
  echo "# skipped the permission check: it needs root to become another user"
fi
done_testing
