#!/usr/bin/env bash
# The README's main-job command, scripts/demo.sh, from a clean build
# directory: every step must report its outcome, OpenSSL must verify the
# signature, and the daemon and the work directory must be gone afterwards.
# A second run with a failing OpenSSL must fail.
set -euo pipefail
: "${ZEPHSKF_SOURCE_DIR:?}"
work="$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n--- demo output:\n%s\n' "$1" "$(cat "$work/demo.out")" >&2; exit 1; }

rc=0
ZEPHSKF_DEMO_BUILD="$work/build" bash "$ZEPHSKF_SOURCE_DIR/scripts/demo.sh" >"$work/demo.out" 2>&1 || rc=$?
[[ "$rc" == 0 ]] || fail "the demo exited $rc"
for outcome in "built" "vkeyd running" "key ZK0016000001 listed" "device authenticated" \
  "application DEMO-APP created, user PIN verified" "SM2 key pair generated" \
  "signature made on the key verified by OpenSSL" "certificate request made on the key verified by OpenSSL" "20000 bytes written and read back unchanged" \
  "certificate stored and read back" "SM4 round trip on the key, and OpenSSL agrees" \
  "wrong PIN refused, 9 of 10 tries left" "vkeyd stopped"; do
  grep -qx "ok: $outcome.*" "$work/demo.out" || fail "no outcome: $outcome"
done
grep -qx "Signature Verified Successfully" "$work/demo.out" || fail "OpenSSL's verification is not shown"
grep -q "skftool: SKF_VerifyPIN failed: 0x0A000024 SAR_PIN_INCORRECT" "$work/demo.out" ||
  fail "the wrong PIN's refusal is not shown"
grep -q "^User PIN: 9 of 10 tries left" "$work/demo.out" || fail "the retry counter is not shown"
grep -qx "demo: all 13 steps passed" "$work/demo.out" || fail "no final line"
! grep -q $'\033' "$work/demo.out" || fail "escape codes in the demo's log"
dir="$(sed -n 's/^work directory: //p' "$work/demo.out")"
[[ -n "$dir" && ! -e "$dir" ]] || fail "the demo's work directory is left: $dir"
pid="$(sed -n 's/^ok: vkeyd running (pid \([0-9]*\))$/\1/p' "$work/demo.out")"
[[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null || fail "vkeyd $pid still runs"
echo "ok - the demo ran every step from a clean build and cleaned up"

# An independent check that fails must fail the demo, and still clean up.
rc=0
OPENSSL=false ZEPHSKF_DEMO_BUILD="$work/build" bash "$ZEPHSKF_SOURCE_DIR/scripts/demo.sh" >"$work/demo.out" 2>&1 ||
  rc=$?
[[ "$rc" != 0 ]] || fail "the demo passed with a failing OpenSSL"
grep -q "demo: FAILED" "$work/demo.out" || fail "the failure is not reported"
dir="$(sed -n 's/^work directory: //p' "$work/demo.out")"
[[ -n "$dir" && ! -e "$dir" ]] || fail "the failed demo left its work directory: $dir"
pid="$(sed -n 's/^ok: vkeyd running (pid \([0-9]*\))$/\1/p' "$work/demo.out")"
[[ -n "$pid" ]] && ! kill -0 "$pid" 2>/dev/null || fail "the failed demo left vkeyd $pid running"
echo "ok - a failing step fails the demo, which still cleans up"
