#!/usr/bin/env bash
# skftool's key subcommands against a real vkeyd, each result checked by
# OpenSSL: keygen, pubkey, cert import and export, sign and verify.
source "$(dirname "$0")/lib.sh"

start_vkeyd --key "serial=KEYS,state=$work/key.json"
admin="$(secret_file admin.pin "Adm1nSecret")"
user="$(secret_file user.pin "u5erSecret")"
ok "setup: application" app create APP --auth --admin-pin-file "$admin" --user-pin-file "$user"
printf 'The quick brown fox jumps over the lazy dog.\n' >"$work/msg"

# --- keygen needs a login, then makes public keys OpenSSL reads
refused "keygen before login" SAR_USER_NOT_LOGGED_IN keygen sm2 -a APP -c S --create
ok "the failed keygen removed the container it created" container list -a APP --json
[[ "$out" != *'"S"'* ]] || fail "container S left behind: $out"
ok "keygen sm2 with --login, creating the container" keygen sm2 -a APP -c S --create --pin-file "$user" \
  -o "$work/sm2.pem"
"$OPENSSL" pkey -pubin -in "$work/sm2.pem" -noout -text | grep -q "ASN1 OID: SM2" || fail "sm2.pem is not an SM2 key"
pass "the SM2 public key is an SPKI OpenSSL reads"
ok "keygen p192" keygen p192 -a APP -c P --create --json
has '"algorithm": "p192"'
printf '%s' "$out" | grep -o '"public_key_pem": "[^"]*"' | sed 's/^"public_key_pem": "//; s/"$//; s/\\n/\n/g' \
  >"$work/p192.pem"
"$OPENSSL" pkey -pubin -in "$work/p192.pem" -noout -text | grep -q "prime192v1" || fail "p192.pem: not P-192"
pass "keygen --json carries the PEM of a P-192 key"
ok "keygen rsa 1024" keygen rsa -a APP -c R --create --bits 1024 -o "$work/rsa.pem"
"$OPENSSL" pkey -pubin -in "$work/rsa.pem" -noout -text | grep -q "Public-Key: (1024 bit)" || fail "rsa.pem"
pass "the RSA public key has 1024 bits"
ok "keygen rsa of the encryption pair" keygen rsa -a APP -c R --bits 1024 --usage enc -o "$work/rsa-enc.pem"
ok "container list shows the types" container list -a APP
[[ "$out" == $'S\tsm2\nP\tp192\nR\trsa' ]] || fail "container list: $out"
refused "keygen into a container of another type" 0x0A000021 keygen sm2 -a APP -c R

# --- pubkey: the same key, PEM and DER
ok "pubkey of the SM2 container" pubkey -a APP -c S
[[ "$out" == "$(cat "$work/sm2.pem")" ]] || fail "pubkey differs from keygen's"
ok "pubkey as DER" pubkey -a APP -c S --format der -o "$work/sm2.der"
cmp "$work/sm2.der" <("$OPENSSL" pkey -pubin -in "$work/sm2.pem" -outform der) || fail "DER differs"
pass "pubkey DER is the PEM's DER"
ok "pubkey of the RSA encryption pair" pubkey -a APP -c R --usage enc
[[ "$out" == "$(cat "$work/rsa-enc.pem")" ]] || fail "encryption pubkey"
ok "setup: an empty container" container create -a APP E
refused "pubkey of an empty container" SAR_KEYNOTFOUNTERR pubkey -a APP -c E

# --- SM2: signed on the key with Z, verified by OpenSSL and back
ok "sign with SM2" sign -a APP -c S -i "$work/msg" -o "$work/sm2.sig"
"$OPENSSL" pkeyutl -verify -pubin -inkey "$work/sm2.pem" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in "$work/msg" -sigfile "$work/sm2.sig" >/dev/null || fail "OpenSSL rejects the SM2 signature"
pass "OpenSSL verifies the SM2 signature (SM3 with Z, default identity)"
ok "sign with SM2 and another identity" sign -a APP -c S -i "$work/msg" --id alice@example.com -o "$work/id.sig"
"$OPENSSL" pkeyutl -verify -pubin -inkey "$work/sm2.pem" -rawin -digest sm3 -pkeyopt distid:alice@example.com \
  -in "$work/msg" -sigfile "$work/id.sig" >/dev/null || fail "OpenSSL rejects the signature with an identity"
pass "OpenSSL verifies it with that identity"
ok "verify with the container's key" verify -a APP -c S -i "$work/msg" -s "$work/sm2.sig"
has "signature verified"
ok "verify with a public key file" verify --pubkey "$work/sm2.pem" -i "$work/msg" -s "$work/id.sig" --id alice@example.com
refused "verify with the wrong identity" SAR_HASHNOTEQUALERR verify --pubkey "$work/sm2.pem" -i "$work/msg" -s "$work/id.sig"
printf 'tampered' >>"$work/msg.bad"
cat "$work/msg" >>"$work/msg.bad"
refused "verify of changed data" SAR_HASHNOTEQUALERR verify --pubkey "$work/sm2.pem" -i "$work/msg.bad" -s "$work/sm2.sig"
"$OPENSSL" genpkey -algorithm SM2 -out "$work/other.key" 2>/dev/null
"$OPENSSL" pkey -in "$work/other.key" -pubout -out "$work/other.pem"
"$OPENSSL" pkeyutl -sign -inkey "$work/other.key" -rawin -digest sm3 -pkeyopt distid:1234567812345678 \
  -in "$work/msg" -out "$work/other.sig"
ok "verify on the key of a signature OpenSSL made" verify --pubkey "$work/other.pem" -i "$work/msg" -s "$work/other.sig"
ok "sign --format raw" sign -a APP -c S -i "$work/msg" --format raw -o "$work/raw.sig"
[[ "$(stat -c %s "$work/raw.sig")" == 64 ]] || fail "raw SM2 signature is not 64 bytes"
ok "verify --format raw" verify -a APP -c S -i "$work/msg" -s "$work/raw.sig" --format raw
misused "SM2 with another digest" "SM2 signs an SM3 digest" sign -a APP -c S -i "$work/msg" --hash sha256
refused "a signature that is not DER" "not a DER signature" verify -a APP -c S -i "$work/msg" -s "$work/msg"
refused "--login with a wrong PIN stops the command" SAR_PIN_INCORRECT sign -a APP -c S -i "$work/msg" --login \
  --pin-file "$admin"
refused "the refusal logged the user out" SAR_USER_NOT_LOGGED_IN sign -a APP -c S -i "$work/msg"
ok "signing after logging in again" sign -a APP -c S -i "$work/msg" --pin-file "$user" --json
has '"id": "1234567812345678"'

# --- the 192-bit curve: ECDSA over a digest made on the key
ok "sign with P-192" sign -a APP -c P -i "$work/msg" -o "$work/p.sig"
"$OPENSSL" dgst -sha256 -verify "$work/p192.pem" -signature "$work/p.sig" "$work/msg" >/dev/null ||
  fail "OpenSSL rejects the P-192 signature"
pass "OpenSSL verifies the P-192 ECDSA signature"
ok "verify P-192 on the key" verify --pubkey "$work/p192.pem" -i "$work/msg" -s "$work/p.sig"
ok "sign with P-192 over SHA-1" sign -a APP -c P -i "$work/msg" --hash sha1 -o "$work/p1.sig"
"$OPENSSL" dgst -sha1 -verify "$work/p192.pem" -signature "$work/p1.sig" "$work/msg" >/dev/null ||
  fail "OpenSSL rejects the P-192 SHA-1 signature"
pass "OpenSSL verifies P-192 over SHA-1"

# --- RSA: PKCS#1 v1.5 over a digest made on the key
for hash in sha256 sha1; do
  ok "sign with RSA over $hash" sign -a APP -c R -i "$work/msg" --hash "$hash" -o "$work/rsa.$hash.sig"
  "$OPENSSL" dgst "-$hash" -verify "$work/rsa.pem" -signature "$work/rsa.$hash.sig" "$work/msg" >/dev/null ||
    fail "OpenSSL rejects the RSA $hash signature"
  pass "OpenSSL verifies the RSA $hash signature"
  ok "verify RSA $hash on the key" verify -a APP -c R -i "$work/msg" --hash "$hash" -s "$work/rsa.$hash.sig"
done
refused "verify RSA of changed data" SAR_FAIL verify --pubkey "$work/rsa.pem" -i "$work/msg.bad" -s "$work/rsa.sha256.sig"
"$OPENSSL" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa2048.key" 2>/dev/null
"$OPENSSL" pkey -in "$work/rsa2048.key" -pubout -out "$work/rsa2048.pem"
"$OPENSSL" dgst -sha256 -sign "$work/rsa2048.key" -out "$work/ossl.sig" "$work/msg"
ok "verify on the key of an RSA-2048 signature OpenSSL made" verify --pubkey "$work/rsa2048.pem" -i "$work/msg" \
  -s "$work/ossl.sig"

# --- certificates
"$OPENSSL" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$work/ca.key" 2>/dev/null
"$OPENSSL" req -new -x509 -key "$work/ca.key" -subj "/CN=test CA" -days 2 -out "$work/ca.crt" 2>/dev/null
"$OPENSSL" req -new -key "$work/ca.key" -subj "/CN=signer/O=zephskf" -out "$work/s.csr" 2>/dev/null
"$OPENSSL" x509 -req -in "$work/s.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -force_pubkey "$work/sm2.pem" \
  -days 2 -out "$work/s.crt" 2>/dev/null
ok "cert import of a PEM certificate" cert import -a APP -c S "$work/s.crt"
has "O=zephskf,CN=signer"
ok "cert export as PEM" cert export -a APP -c S -o "$work/back.crt"
cmp <("$OPENSSL" x509 -in "$work/s.crt" -outform der) <("$OPENSSL" x509 -in "$work/back.crt" -outform der) ||
  fail "certificate read back differs"
pass "the certificate comes back unchanged"
"$OPENSSL" x509 -in "$work/ca.crt" -outform der -out "$work/ca.der"
ok "cert import of a DER certificate as the encryption certificate" cert import -a APP -c S --usage enc "$work/ca.der"
ok "cert export as DER" cert export -a APP -c S --usage enc --format der -o "$work/ca.back.der"
cmp "$work/ca.der" "$work/ca.back.der" || fail "DER certificate differs"
ok "cert export --json" cert export -a APP -c S --json
has '"certificate_pem": "-----BEGIN CERTIFICATE-----'
# A certificate for another key pair would sign for nobody: refused unless --force.
refused "cert import of a certificate of another key" "does not match" cert import -a APP -c S "$work/ca.crt"
ok "cert export: the stored one is still there" cert export -a APP -c S -o "$work/still.crt"
cmp "$work/still.crt" "$work/back.crt" || fail "a refused import replaced the certificate"
ok "cert import --force of a certificate of another key" cert import -a APP -c S --force "$work/ca.crt"
[[ "$err" == *"warning"*"does not match"* && "$out" == *"replaced"* ]] || fail "--force: $out $err"
ok "cert import of the right certificate again" cert import -a APP -c S "$work/s.crt"
has "replaced the certificate stored before"
pass "a mismatched certificate is refused, --force overrides it, and a replacement is said"
refused "cert import of something that is no certificate" "not an X.509 certificate" cert import -a APP -c S "$work/msg"
ok "cert import --no-check stores any bytes" cert import -a APP -c P --no-check "$work/msg"
ok "cert export of those bytes" cert export -a APP -c P --format der -o "$work/msg.back"
cmp "$work/msg" "$work/msg.back" || fail "opaque certificate differs"
refused "cert export where there is none" SAR_CERTNOTFOUNTERR cert export -a APP -c R

# --- key import: the encryption pair, enveloped for the signature pair
"$OPENSSL" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$work/enc-sm2.key" 2>/dev/null
"$OPENSSL" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/enc-rsa.key" 2>/dev/null
for pair in S:sm2 R:rsa; do
  c="${pair%%:*}" alg="${pair#*:}"
  ok "key import of an $alg encryption pair" key import -a APP -c "$c" --pin-file "$user" --key "$work/enc-$alg.key"
  ok "its public key is the imported one" pubkey -a APP -c "$c" --usage enc
  [[ "$out" == "$("$OPENSSL" pkey -in "$work/enc-$alg.key" -pubout)" ]] || fail "imported $alg public key differs"
done
refused "key import of an SM2 pair into an RSA container" "must already hold a SM2" \
  key import -a APP -c R --pin-file "$user" --key "$work/enc-sm2.key"
refused "key import of a file that is no private key" "not a private key" key import -a APP -c S --key "$work/msg"

# --- provisioning: requests and self-signed certificates signed on the key
for alg in S R P; do
  # OpenSSL's own default SM2 identity for these objects is the empty one.
  vfy=()
  [[ "$alg" == S ]] && vfy=(-vfyopt distid:1234567812345678)
  ok "cert request for container $alg" cert request -a APP -c "$alg" --pin-file "$user" --subject "/CN=alice $alg/O=Example" \
    -o "$work/req.$alg.pem"
  "$OPENSSL" req -in "$work/req.$alg.pem" -verify -noout "${vfy[@]}" 2>&1 | grep -q "verify OK" ||
    fail "openssl req -verify rejects the request of $alg"
  "$OPENSSL" req -in "$work/req.$alg.pem" -noout -subject | grep -q "CN = alice $alg, O = Example" || fail "request subject"
  pass "openssl req -verify accepts the request of $alg, with its subject"
  ok "cert selfsign for container $alg" cert selfsign -a APP -c "$alg" --pin-file "$user" --subject "/CN=root $alg" \
    --days 30 -o "$work/ca.$alg.pem"
  "$OPENSSL" verify "${vfy[@]}" -CAfile "$work/ca.$alg.pem" "$work/ca.$alg.pem" >/dev/null ||
    fail "openssl verify rejects the self-signed certificate of $alg"
  pass "openssl verify accepts the self-signed certificate of $alg"
done
# The chain code does not check an anchor's own signature unless asked; it
# cannot be given the SM2 identity for that check, so RSA and P-192 only.
"$OPENSSL" verify -check_ss_sig -CAfile "$work/ca.R.pem" "$work/ca.R.pem" >/dev/null || fail "RSA self-signature"
"$OPENSSL" verify -check_ss_sig -CAfile "$work/ca.P.pem" "$work/ca.P.pem" >/dev/null || fail "P-192 self-signature"
pass "the RSA and P-192 self-signatures check"
ok "cert request with another SM2 identity" cert request -a APP -c S --pin-file "$user" --subject "/CN=bob" \
  --id bob@example.com --format der -o "$work/req.id.der"
"$OPENSSL" req -inform der -in "$work/req.id.der" -verify -noout -vfyopt distid:bob@example.com 2>&1 |
  grep -q "verify OK" || fail "the request with an identity"
"$OPENSSL" req -inform der -in "$work/req.id.der" -verify -noout -vfyopt distid:1234567812345678 2>&1 |
  grep -q "verify failure" || fail "the request with an identity verifies under the default one"
pass "the SM2 identity goes into the signature"
misused "a subject that is not /TYPE=VALUE" "--subject" cert request -a APP -c S --subject "CN=x"
misused "an unknown attribute type" "unknown attribute type NOPE" cert request -a APP -c S --subject "/NOPE=x"
refused "cert request of an empty container" SAR_KEYNOTFOUNTERR cert request -a APP -c E --subject "/CN=x"

stop_vkeyd
done_testing
