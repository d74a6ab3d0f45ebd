#!/usr/bin/env bash
# skftool's encrypt, decrypt, digest and mac against a real vkeyd, each
# result checked by OpenSSL in both directions.
source "$(dirname "$0")/lib.sh"

start_vkeyd --key serial=SYM
key_hex=0123456789abcdeffedcba9876543210
key="$(secret_file sm4.key "$key_hex")"
iv=000102030405060708090a0b0c0d0e0f
printf 'thirty-three bytes of plain text!' >"$work/p33"
head -c 200000 /dev/urandom >"$work/big"
head -c 64 /dev/urandom >"$work/p64"

# --- SM4 in every mode, padded, against OpenSSL
for mode in ecb cbc cfb ofb; do
  ivopt=(--iv "$iv")
  osslopt=(-iv "$iv")
  [[ "$mode" == ecb ]] && ivopt=() && osslopt=()
  ok "encrypt sm4 $mode" encrypt sm4 --key-file "$key" --mode "$mode" "${ivopt[@]}" -i "$work/p33" -o "$work/c.$mode"
  [[ "$(stat -c %s "$work/c.$mode")" == 48 ]] || fail "$mode: 33 bytes padded are 48"
  # The key pads every mode to whole blocks: OpenSSL strips it in ECB and CBC
  # and leaves it to be cut in the stream modes.
  if [[ "$mode" == ecb || "$mode" == cbc ]]; then
    "$OPENSSL" enc -d "-sm4-$mode" -K "$key_hex" "${osslopt[@]}" -in "$work/c.$mode" | cmp - "$work/p33" ||
      fail "OpenSSL does not decrypt sm4 $mode"
  else
    "$OPENSSL" enc -d "-sm4-$mode" -nopad -K "$key_hex" "${osslopt[@]}" -in "$work/c.$mode" | head -c 33 |
      cmp - "$work/p33" || fail "OpenSSL does not decrypt sm4 $mode"
  fi
  pass "OpenSSL decrypts the key's sm4 $mode"
  ok "decrypt sm4 $mode" decrypt sm4 --key-file "$key" --mode "$mode" "${ivopt[@]}" -i "$work/c.$mode" -o "$work/d.$mode"
  cmp "$work/d.$mode" "$work/p33" || fail "sm4 $mode round trip"
  "$OPENSSL" enc "-sm4-$mode" -nopad -K "$key_hex" "${osslopt[@]}" -in "$work/p64" -out "$work/o.$mode"
  ok "decrypt sm4 $mode --no-padding of OpenSSL's cipher" decrypt sm4 --key-file "$key" --mode "$mode" \
    "${ivopt[@]}" --no-padding -i "$work/o.$mode" -o "$work/od.$mode"
  cmp "$work/od.$mode" "$work/p64" || fail "OpenSSL's sm4 $mode cipher decrypted wrongly"
done

ok "encrypt sm4 of 200 000 bytes" encrypt sm4 --key-fd 3 3<"$key" -i "$work/big" --iv "$iv" -o "$work/big.enc"
"$OPENSSL" enc -d -sm4-cbc -K "$key_hex" -iv "$iv" -in "$work/big.enc" | cmp - "$work/big" ||
  fail "OpenSSL does not decrypt the big cipher"
pass "OpenSSL decrypts 200 000 bytes the key encrypted"
"$OPENSSL" enc -sm4-cbc -K "$key_hex" -iv "$iv" -in "$work/big" -out "$work/big.ossl"
ok "decrypt sm4 of OpenSSL's 200 000 bytes, from standard input" decrypt sm4 --key-file "$key" --iv "$iv" \
  -o "$work/big.dec" <"$work/big.ossl"
cmp "$work/big.dec" "$work/big" || fail "big round trip"
: >"$work/empty"
ok "encrypt sm4 of nothing is one block of padding" encrypt sm4 --key-file "$key" --mode ecb -i "$work/empty"
[[ "$out" == "$("$OPENSSL" enc -sm4-ecb -K "$key_hex" -in "$work/empty" | od -An -tx1 | tr -d ' \n')" ]] ||
  fail "empty input: $out"
refused "--no-padding needs whole blocks" "whole 16-byte blocks" encrypt sm4 --key-file "$key" --mode ecb \
  --no-padding -i "$work/p33"
refused "a ciphertext that is not whole blocks" "whole 16-byte blocks" decrypt sm4 --key-file "$key" --mode ecb \
  -i "$work/p33"
misused "CBC without an IV" "needs --iv" encrypt sm4 --key-file "$key" -i "$work/p33"
misused "an IV of the wrong size" "16 bytes" encrypt sm4 --key-file "$key" --iv 0011 -i "$work/p33"
misused "an IV that is not hex" "not hex" encrypt sm4 --key-file "$key" --iv zz -i "$work/p33"
refused "a wrong key gives bad padding" SAR_FAIL decrypt sm4 --insecure-key ffeeddccbbaa99887766554433221100 \
  --iv "$iv" -i "$work/c.cbc"
lacks "$key_hex"

# --- SM2 with outside keys, against OpenSSL
"$OPENSSL" genpkey -algorithm SM2 -out "$work/sm2.key" 2>/dev/null
"$OPENSSL" pkey -in "$work/sm2.key" -pubout -out "$work/sm2.pem"
ok "encrypt sm2" encrypt sm2 --pubkey "$work/sm2.pem" -i "$work/p33" -o "$work/c.sm2"
"$OPENSSL" pkeyutl -decrypt -inkey "$work/sm2.key" -in "$work/c.sm2" | cmp - "$work/p33" ||
  fail "OpenSSL does not decrypt the key's SM2 cipher"
pass "OpenSSL decrypts the key's SM2 cipher (DER)"
"$OPENSSL" pkeyutl -encrypt -pubin -inkey "$work/sm2.pem" -in "$work/p33" -out "$work/o.sm2"
ok "decrypt sm2 of OpenSSL's cipher" decrypt sm2 --key "$work/sm2.key" -i "$work/o.sm2" -o "$work/d.sm2"
cmp "$work/d.sm2" "$work/p33" || fail "SM2 decryption"
ok "encrypt sm2 --format raw" encrypt sm2 --pubkey "$work/sm2.pem" -i "$work/p33" --format raw -o "$work/c.raw"
[[ "$(stat -c %s "$work/c.raw")" == $((97 + 33)) && "$(head -c 1 "$work/c.raw" | od -An -tx1)" == " 04" ]] ||
  fail "raw SM2 cipher layout"
ok "decrypt sm2 --format raw" decrypt sm2 --key "$work/sm2.key" -i "$work/c.raw" --format raw
[[ "$out" == "$(od -An -tx1 "$work/p33" | tr -d ' \n')" ]] || fail "raw SM2 round trip"
"$OPENSSL" genpkey -algorithm SM2 -out "$work/other.key" 2>/dev/null
refused "decrypt sm2 with another key" 0x0A00001A decrypt sm2 --key "$work/other.key" -i "$work/c.sm2"
"$OPENSSL" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "$OPENSSL" pkey -pubout -out "$work/rsa.pem"
refused "encrypt sm2 with an RSA key" "needs an SM2 public key" encrypt sm2 --pubkey "$work/rsa.pem" -i "$work/p33"
refused "encrypt sm2 with a file that is no key" "not a public key" encrypt sm2 --pubkey "$work/p33" -i "$work/p33"

# --- digests on the key
for alg in sm3 sha1 sha256; do
  ok "digest $alg" digest --alg "$alg" -i "$work/big"
  [[ "$out" == "$("$OPENSSL" dgst "-$alg" -r "$work/big" | cut -d' ' -f1)" ]] || fail "digest $alg differs"
  pass "digest $alg equals OpenSSL's over 200 000 bytes"
done
ok "digest of the vectors' 'abc'" digest --json < <(printf abc)
has '"digest": "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"'
ok "digest with Z of a public key" digest --pubkey "$work/sm2.pem" --id alice -i "$work/p33"
z_digest="$out"
ok "digest with Z of the default identity" digest --pubkey "$work/sm2.pem" -i "$work/p33"
[[ "$out" != "$z_digest" && "$out" != "$("$OPENSSL" dgst -sm3 -r "$work/p33" | cut -d' ' -f1)" ]] ||
  fail "Z changes nothing"
# SM3(Z || M) signed by OpenSSL checks out against the digest the key made.
"$OPENSSL" pkeyutl -sign -inkey "$work/sm2.key" -rawin -digest sm3 -pkeyopt distid:alice -in "$work/p33" \
  -out "$work/z.sig"
printf '%s' "$z_digest" | xxd -r -p >"$work/z.bin"
"$OPENSSL" pkeyutl -verify -pubin -inkey "$work/sm2.pem" -in "$work/z.bin" -sigfile "$work/z.sig" >/dev/null ||
  fail "the key's Z digest is not what OpenSSL signs"
pass "the key's SM3 with Z is the digest OpenSSL's SM2 signature covers"
misused "--id without a public key" "--id needs" digest --id alice -i "$work/p33"
misused "Z with another digest" "SM3 only" digest --alg sha1 --pubkey "$work/sm2.pem" -i "$work/p33"

# --- MAC on the key, against OpenSSL's CBC
ok "mac of whole blocks" mac --key-file "$key" -i "$work/p64"
[[ "$out" == "$("$OPENSSL" enc -sm4-cbc -nopad -K "$key_hex" -iv 00000000000000000000000000000000 -in "$work/p64" |
  tail -c 16 | od -An -tx1 | tr -d ' \n')" ]] || fail "mac differs from OpenSSL's CBC"
pass "the MAC is the last block of OpenSSL's SM4-CBC"
head -c 100000 "$work/big" >"$work/m100k"
ok "mac of 100 000 bytes with an IV" mac --key-file "$key" --iv "$iv" -i "$work/m100k" --no-progress
[[ "$out" == "$("$OPENSSL" enc -sm4-cbc -nopad -K "$key_hex" -iv "$iv" -in "$work/m100k" |
  tail -c 16 | od -An -tx1 | tr -d ' \n')" ]] || fail "long mac differs"
pass "a MAC over many updates chains like one CBC"
ok "mac --pad" mac --key-file "$key" -i "$work/p33" --pad --json
has '"mac_size": 16'
{ cat "$work/p33"; printf '\x80'; head -c 14 /dev/zero; } >"$work/p33.padded"
has "\"mac\": \"$("$OPENSSL" enc -sm4-cbc -nopad -K "$key_hex" -iv 00000000000000000000000000000000 \
  -in "$work/p33.padded" | tail -c 16 | od -An -tx1 | tr -d ' \n')\""
refused "mac of a partial block without --pad" "or use --pad" mac --key-file "$key" -i "$work/p33"

stop_vkeyd
done_testing
