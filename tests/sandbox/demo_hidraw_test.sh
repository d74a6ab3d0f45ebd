#!/usr/bin/env bash
# scripts/demo.sh with ZEPHSKF_DEMO_HIDRAW=1, from a clean build directory:
# the README's session through libzephskf.so and skftool-hw, the key
# attached as /dev/hidraw0 by zephskf-sandbox. Every step must report its
# outcome; 77 (skipped) where the machine cannot host the sandbox.
set -euo pipefail
: "${ZEPHSKF_SOURCE_DIR:?}"
work="$(mktemp -d "${TMPDIR:-/tmp}/demo-hidraw-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n--- demo output:\n%s\n' "$1" "$(cat "$work/demo.out")" >&2; exit 1; }

rc=0
ZEPHSKF_DEMO_HIDRAW=1 ZEPHSKF_DEMO_BUILD="$work/build" bash "$ZEPHSKF_SOURCE_DIR/scripts/demo.sh" \
  >"$work/demo.out" 2>&1 || rc=$?
if [[ "$rc" == 77 ]]; then
  grep "zephskf-sandbox: SKIP" "$work/demo.out" || true
  exit 77
fi
[[ "$rc" == 0 ]] || fail "the demo exited $rc"
for outcome in "built" "key ZK0016000001 listed" "device authenticated" \
  "application DEMO-APP created, user PIN verified" "SM2 key pair generated" \
  "signature made on the key verified by OpenSSL" "20000 bytes written and read back unchanged" \
  "certificate stored and read back" "SM4 round trip on the key, and OpenSSL agrees" \
  "wrong PIN refused, 9 of 10 tries left"; do
  grep -qx "ok: $outcome.*" "$work/demo.out" || fail "no outcome: $outcome"
done
grep -q '^\$ skftool-hw sign' "$work/demo.out" || fail "the session did not run skftool-hw"
grep -q "vkeyd" <(grep '^\$ ' "$work/demo.out") && fail "vkeyd was started"
grep -qx "demo: all 12 steps passed" "$work/demo.out" || fail "no final line"
dir="$(sed -n 's/^work directory: //p' "$work/demo.out")"
[[ -n "$dir" && ! -e "$dir" ]] || fail "the demo's work directory is left: $dir"
echo "ok - the demo ran every step through libzephskf.so and the hidraw sandbox"
