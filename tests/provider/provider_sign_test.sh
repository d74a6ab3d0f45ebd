#!/usr/bin/env bash
# openssl pkeyutl and pkey with keys on a token through the provider: every
# signature verifies with the exported public key on the default provider;
# PINs, URIs that name nothing or several keys, and what each step costs in
# key commands.
. "$(dirname "$0")/lib.sh"

start_vkeyd --key serial=PROV0001
provision
msg="$work/msg"
printf 'Purchase order 4711: 250 units.\n' >"$msg"
key_rsa="skf:app=$APP;container=rsa"

# The public halves, exported, are the ones skftool read from the key.
for c in rsa sm2 p192; do
  ossl_ok "pkey -pubout ($c)" pkey -in "skf:container=$c" -passin "file:$PIN_FILE" -pubout -out "$work/$c.export.pem"
  cmp -s "$work/$c.export.pem" "$work/$c.pub.pem" || fail "exported $c public key differs"
done

# RSA PKCS#1 v1.5 over each digest the key's signatures take, and PSS.
for md in sha1 sha256 sha384 sha512 sm3; do
  "$OPENSSL" dgst -"$md" -binary -out "$work/msg.$md" "$msg"
  ossl_ok "RSA PKCS#1 v1.5 with $md" pkeyutl -sign -inkey "$key_rsa" -passin "file:$PIN_FILE" \
    -in "$work/msg.$md" -pkeyopt "digest:$md" -out "$work/rsa.$md.sig"
  if [[ "$md" == sm3 ]]; then
    # The default provider verifies no RSA over SM3: the recovered block must be its DigestInfo.
    host pkeyutl -verifyrecover -pubin -inkey "$work/rsa.pub.pem" -in "$work/rsa.sm3.sig"
    [[ "$(hex "$work/host.out")" == "3030300c06082a811ccf5501831105000420$(hex "$work/msg.sm3")" ]] ||
      fail "the RSA signature over SM3 holds another DigestInfo"
  else
    host pkeyutl -verify -pubin -inkey "$work/rsa.pub.pem" -in "$work/msg.$md" -sigfile "$work/rsa.$md.sig" -pkeyopt "digest:$md"
  fi
  pass "verified with the public key ($md)"
done
for salt in digest max 20; do
  ossl_ok "RSA-PSS, salt $salt" pkeyutl -sign -inkey "$key_rsa" -passin "file:$PIN_FILE" -in "$work/msg.sha256" \
    -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt "rsa_pss_saltlen:$salt" -out "$work/pss.sig"
  host pkeyutl -verify -pubin -inkey "$work/rsa.pub.pem" -in "$work/msg.sha256" -sigfile "$work/pss.sig" \
    -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:auto
done
ossl_refused "RSA with no padding is declined" "PKCS#1 v1.5 and PSS only" pkeyutl -sign -inkey "$key_rsa" \
  -passin "file:$PIN_FILE" -in "$work/msg.sha256" -pkeyopt rsa_padding_mode:none

# SM2 over SM3 with Z: the default identity and one given.
ossl_ok "SM2, default identity" pkeyutl -sign -inkey "skf:container=sm2" -passin "file:$PIN_FILE" -rawin -digest sm3 \
  -in "$msg" -out "$work/sm2.sig"
host pkeyutl -verify -pubin -inkey "$work/sm2.pub.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in "$msg" -sigfile "$work/sm2.sig"
pass "SM2 signature verified with the default identity"
ossl_ok "SM2, -pkeyopt distid" pkeyutl -sign -inkey "skf:container=sm2" -passin "file:$PIN_FILE" -rawin -digest sm3 \
  -pkeyopt distid:alice@example.com -in "$msg" -out "$work/sm2.id.sig"
host pkeyutl -verify -pubin -inkey "$work/sm2.pub.pem" -rawin -digest sm3 -pkeyopt distid:alice@example.com \
  -in "$msg" -sigfile "$work/sm2.id.sig"
if "$OPENSSL" pkeyutl -verify -pubin -inkey "$work/sm2.pub.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in "$msg" -sigfile "$work/sm2.id.sig" >/dev/null 2>&1; then fail "the identity given was not the one signed"; fi
pass "SM2 signature verified with the identity given, and only with it"
ossl_refused "SM2 over another digest is declined" "over SM3" pkeyutl -sign -inkey "skf:container=sm2" \
  -passin "file:$PIN_FILE" -rawin -digest sha256 -in "$msg"

# ECDSA on the 192-bit curve.
ossl_ok "ECDSA P-192 with SHA-256" pkeyutl -sign -inkey "skf:container=p192" -passin "file:$PIN_FILE" \
  -in "$work/msg.sha256" -out "$work/p192.sig"
host pkeyutl -verify -pubin -inkey "$work/p192.pub.pem" -in "$work/msg.sha256" -sigfile "$work/p192.sig"
pass "ECDSA signature verified"

# A PIN from the URI, from the environment, and a wrong one: one attempt,
# one error with the tries left.
ossl_ok "pin-source in the URI" pkeyutl -sign -inkey "$key_rsa;pin-source=file:$PIN_FILE" -in "$work/msg.sha256" \
  -pkeyopt digest:sha256 -out /dev/null
ZEPH_PIN="$USER_PIN" ossl_ok "PIN from -passin env:" pkeyutl -sign -inkey "$key_rsa" -passin env:ZEPH_PIN \
  -in "$work/msg.sha256" -pkeyopt digest:sha256 -out /dev/null
vkeyd_ctl trace "$work/wrong.trace"
ossl_refused "a wrong PIN says how many tries are left" "tries left" pkeyutl -sign -inkey "$key_rsa" -passin pass:99999999 \
  -in "$work/msg.sha256" -pkeyopt digest:sha256
vkeyd_ctl trace off
[[ "$(trace_count "$work/wrong.trace" 18)" == 1 ]] || fail "a wrong PIN was tried $(trace_count "$work/wrong.trace" 18) times"
[[ "$(trace_count "$work/wrong.trace" 58)" == 0 ]] || fail "a refused PIN went on to sign"
pass "a wrong PIN is tried once and nothing is signed"
ok "tries left after the wrong PIN" pin info -a "$APP"
has 9

# URIs that name nothing, several keys, or are not URIs of ours.
ossl_refused "a URI that names nothing" "no key matches skf:app=$APP;container=nosuch" pkey -in "skf:app=$APP;container=nosuch" \
  -passin "file:$PIN_FILE" -pubout
ossl_refused "a URI that names several keys" "matches 3 keys" pkey -in "skf:app=$APP" -passin "file:$PIN_FILE" -pubout
[[ "$err" == *"container=rsa"* && "$err" == *"container=sm2"* ]] || fail "the keys found are not named"
ossl_refused "an unknown field" 'unknown field "colour"' pkey -in "skf:colour=red" -pubout
ossl_refused "a bad usage" "usage must be sign or exchange" pkey -in "skf:container=rsa;usage=both" -pubout
ossl_ok "the exchange pair by usage" pkey -in "skf:container=rsa;usage=exchange" -passin "file:$PIN_FILE" -pubout \
  -out "$work/enc.export.pem"
cmp -s "$work/enc.export.pem" "$work/rsa-enc.pub.pem" || fail "usage=exchange loaded another key"

# What it costs on the key: loading by URI is a bounded number of
# commands, and a signature exactly the commands of the SKF signature.
vkeyd_ctl trace "$work/load.trace"
ossl_ok "load only" pkey -in "$key_rsa" -passin "file:$PIN_FILE" -pubout -out /dev/null
vkeyd_ctl trace "$work/sign.trace"
ossl_ok "load and sign" pkeyutl -sign -inkey "$key_rsa" -passin "file:$PIN_FILE" -in "$work/msg.sha256" \
  -pkeyopt digest:sha256 -out /dev/null
vkeyd_ctl trace "$work/sm2load.trace"
ossl_ok "load only (SM2)" pkey -in "skf:container=sm2" -passin "file:$PIN_FILE" -pubout -out /dev/null
vkeyd_ctl trace "$work/sm2sign.trace"
ossl_ok "load and sign (SM2)" pkeyutl -sign -inkey "skf:container=sm2" -passin "file:$PIN_FILE" -in "$work/msg.sm3" \
  -out /dev/null
vkeyd_ctl trace off
load=$(wc -l <"$work/load.trace")
sign=$(( $(wc -l <"$work/sign.trace") - load ))
sm2sign=$(( $(wc -l <"$work/sm2sign.trace") - $(wc -l <"$work/sm2load.trace") ))
printf 'commands: load by URI %d (SM2 %d), RSA signature %d, SM2 signature %d\n' "$load" \
  "$(wc -l <"$work/sm2load.trace")" "$sign" "$sm2sign"
(( load <= 16 )) || fail "loading a key by URI took $load commands"
[[ "$sign" == 1 && "$(trace_count "$work/sign.trace" 58)" == 1 ]] || fail "an RSA signature took $sign commands"
[[ "$(trace_count "$work/sm2sign.trace" 74)" == 1 ]] || fail "no single SM2 sign command"
pass "loading costs $load commands; an RSA signature 1, an SM2 signature $sm2sign"

stop_vkeyd
done_testing
