#!/usr/bin/env bash
# The C example signs through OSSL_STORE_open and EVP_DigestSign, and its
# signatures verify; a key whose raw operation is wrong loses PSS and OAEP.
# EXAMPLE, PSS_CHECK and RAW_FAULT name the binaries.
. "$(dirname "$0")/lib.sh"
: "${EXAMPLE:?}" "${PSS_CHECK:?}" "${RAW_FAULT:?}"

start_vkeyd --key serial=PROV0004
provision
printf 'Order 4711\n' >"$work/order.txt"
export OPENSSL_MODULES="$PROVIDER_DIR" ZEPHSKF_PROVIDER="$PROVIDER"

for c in rsa sm2; do
  "$EXAMPLE" "skf:container=$c;pin-source=file:$PIN_FILE" "$work/order.txt" "$work/order.$c.sig" >"$work/example.out" 2>&1 ||
    { cat "$work/example.out" >&2; fail "the example failed with the $c key"; }
  grep -q "signature written to" "$work/example.out" || fail "the example said nothing"
  pass "the example signs with the $c key"
done
host pkeyutl -verify -pubin -inkey "$work/rsa.pub.pem" -rawin -digest sha256 -in "$work/order.txt" -sigfile "$work/order.rsa.sig"
host pkeyutl -verify -pubin -inkey "$work/sm2.pub.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in "$work/order.txt" -sigfile "$work/order.sm2.sig"
pass "both signatures verify"

LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}$RAW_FAULT" "$PSS_CHECK" "$PROVIDER" \
  "skf:container=rsa;pin-source=file:$PIN_FILE" >"$work/pss.out" 2>&1 || { cat "$work/pss.out" >&2; fail "the raw-operation check"; }
cat "$work/pss.out"
pass "a wrong raw operation is caught and PSS and OAEP are declined"

stop_vkeyd
done_testing
