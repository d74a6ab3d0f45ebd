#!/usr/bin/env bash
# Certificates with keys on a token: requests signed on the key, a CA whose
# key is on the key, CMS signatures and decryption, and certificates loaded
# from the key by the same URIs.
. "$(dirname "$0")/lib.sh"

start_vkeyd --key serial=PROV0002
provision
msg="$work/msg"
printf 'Contract 17, signed.\n' >"$msg"
pin=(-passin "file:$PIN_FILE")

# storeutl lists what the key holds; the certificate comes back through its URI.
ossl_ok "storeutl lists keys and certificates" storeutl "${pin[@]}" "skf:"
[[ "$out" == *"Total found: 6"* ]] || fail "storeutl found other than 4 keys and 2 certificates"
ossl_ok "certificate by URI" x509 -in "skf:container=rsa" -out "$work/srv.back.pem"
cmp -s "$work/srv.back.pem" "$work/srv.pem" || fail "the certificate read back differs"
ossl_ok "encryption certificate by URI" x509 -in "skf:container=rsa;usage=exchange" -noout -subject
[[ "$out" == *alice-enc* ]] || fail "usage=exchange gave another certificate"

# Requests signed on the key, checked by the default provider.
ossl_ok "RSA request" req -new -key "skf:container=rsa" "${pin[@]}" -subj /CN=rsa-user -out "$work/rsa.csr"
host req -verify -in "$work/rsa.csr" -noout
pass "RSA request verifies"
ossl_ok "SM2 request" req -new -key "skf:container=sm2" "${pin[@]}" -subj /CN=sm2-user -sm3 \
  -sigopt distid:1234567812345678 -out "$work/sm2.csr"
host req -verify -in "$work/sm2.csr" -noout -vfyopt distid:1234567812345678
pass "SM2 request verifies"
ossl_ok "192-bit curve request" req -new -key "skf:container=p192" "${pin[@]}" -subj /CN=p192-user -out "$work/p192.csr"
host req -verify -in "$work/p192.csr" -noout
pass "192-bit curve request verifies"

# A CA whose key is on the token issues a certificate that openssl verify accepts.
ossl_ok "self-signed CA on the token" req -new -x509 -key "skf:container=rsa" "${pin[@]}" -subj /CN=Token-CA -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$work/tca.pem"
host req -new -newkey rsa:2048 -nodes -keyout "$work/leaf.key" -subj /CN=leaf -out "$work/leaf.csr"
ossl_ok "x509 -req -CAkey on the token" x509 -req -in "$work/leaf.csr" -CA "$work/tca.pem" -CAkey "skf:container=rsa" \
  "${pin[@]}" -CAcreateserial -days 1 -out "$work/leaf.pem"
host verify -CAfile "$work/tca.pem" "$work/leaf.pem"
pass "openssl verify accepts the certificate the token's CA issued"
ossl_refused "a CA key that is not the CA certificate's" "" x509 -req -in "$work/leaf.csr" -CA "$work/tca.pem" \
  -CAkey "skf:container=p192" "${pin[@]}" -CAcreateserial -days 1 -out "$work/bad.pem"

# CMS: signed on the key, verified against the host CA; decrypted on the key.
ossl_ok "cms -sign" cms -sign -binary -in "$msg" -signer "$work/cli.pem" -inkey "skf:container=rsa" "${pin[@]}" \
  -outform PEM -out "$work/msg.p7s"
host cms -verify -binary -in "$work/msg.p7s" -inform PEM -CAfile "$work/ca.pem" -content "$msg" -out /dev/null
pass "cms -verify accepts the signature"
host cms -encrypt -binary -aes256 -in "$msg" -out "$work/msg.enc" "$work/enc.pem"
ossl_ok "cms -decrypt with the exchange pair" cms -decrypt -binary -in "$work/msg.enc" -recip "$work/enc.pem" \
  -inkey "skf:container=rsa;usage=exchange" "${pin[@]}" -out "$work/msg.dec"
cmp -s "$work/msg.dec" "$msg" || fail "cms -decrypt gave other bytes"
host cms -encrypt -binary -aes256 -in "$msg" -out "$work/msg.oaep" -recip "$work/enc.pem" -keyopt rsa_padding_mode:oaep
ossl_ok "cms -decrypt of an OAEP recipient" cms -decrypt -binary -in "$work/msg.oaep" -recip "$work/enc.pem" \
  -inkey "skf:container=rsa;usage=exchange" "${pin[@]}" -out "$work/msg.dec2"
cmp -s "$work/msg.dec2" "$msg" || fail "OAEP decryption gave other bytes"
pass "both paddings decrypt to the message"

stop_vkeyd
done_testing
