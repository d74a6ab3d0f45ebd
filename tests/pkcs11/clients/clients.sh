#!/usr/bin/env bash
# PKCS#11 clients nobody here wrote (OpenSC's pkcs11-tool, OpenSSH, GnuTLS,
# OpenSSL's pkcs11 engine, NSS, PyKCS11) driving one module through one token.
#
#   clients.sh MODULE SETUP
#
# SETUP is a bash file sourced first, with $work (a fresh directory) set. It
# makes the token and sets TOKEN (its label), USER_PIN, SO_PIN and EC_CURVE;
# it may add commands to run at exit with on_exit, define functions
# token_remove and token_insert (without them the hotplug step cannot run),
# define a function t_teardown (run in this shell after the steps, as one
# more step), and name with
# "cannot STEP REGEX REASON" a step the token is known not to do: when that
# step fails with REGEX in its output, it is recorded as such, with the
# reason, and counted as skipped; any other failure of it is a failure.
#
# SKIP_STEPS (an extended regex of step names) and SKIP_REASON leave steps
# out of a run where their client cannot run at all.
#
# CLIENT_PRELOAD, when set, is preloaded into every client (a sanitizer
# runtime the module was built with).
#
# Each step prints one line ("ok - ", "FAIL - ", "cannot - " or "skip - " and
# its name); the last line is "N passed, N failed, N skipped", and the exit
# status is non-zero when anything failed.
set -uo pipefail

[[ $# == 2 ]] || { echo "usage: clients.sh MODULE SETUP" >&2; exit 2; }
MODULE="$(realpath "$1")"
SETUP="$(realpath "$2")"
here="$(cd "$(dirname "$0")" && pwd)"
OPENSSL="${OPENSSL:-openssl}"
# Debian's interpreter, which has python3-pykcs11, whatever else is on PATH.
PYTHON="${PYTHON:-/usr/bin/python3}"

work="$(mktemp -d "${TMPDIR:-/tmp}/p11-clients.XXXXXX")"
exit_hooks=()
on_exit() { exit_hooks+=("$1"); }
finish() {
  local hook
  for hook in "${exit_hooks[@]}"; do eval "$hook" || true; done
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$work"
}
trap finish EXIT

declare -A CANNOT=() CANNOT_SIGN=()
cannot() { CANNOT_SIGN[$1]="$2" CANNOT[$1]="$3"; }
TOKEN="" USER_PIN="" SO_PIN="" EC_CURVE=""
source "$SETUP" || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
: "${TOKEN:?setup must set TOKEN}" "${USER_PIN:?}" "${SO_PIN:?}" "${EC_CURVE:?}"

passed=0 failed=0 skipped=0
# step [--here] NAME: runs the function t_NAME with errexit in a subshell
# (--here: in this shell, without), its output kept in $work/NAME.log and
# shown when it fails.
step() {
  local in_shell="" rc=0
  [[ "$1" == --here ]] && { in_shell=1; shift; }
  local name="$1"
  if [[ -n "${SKIP_STEPS:-}" && "$name" =~ $SKIP_STEPS ]]; then
    skipped=$((skipped + 1))
    echo "skip - $name: ${SKIP_REASON:-left out}"
    return
  fi
  if [[ -n "$in_shell" ]]; then
    "t_${name//-/_}" >"$work/$name.log" 2>&1
  else
    ( set -e; "t_${name//-/_}" ) >"$work/$name.log" 2>&1
  fi
  rc=$?
  if [[ $rc == 0 ]]; then
    passed=$((passed + 1))
    echo "ok - $name"
  elif [[ -n "${CANNOT[$name]:-}" ]] && grep -Eq -- "${CANNOT_SIGN[$name]}" "$work/$name.log"; then
    skipped=$((skipped + 1))
    echo "cannot - $name: ${CANNOT[$name]}"
  else
    failed=$((failed + 1))
    echo "FAIL - $name"
    sed 's/^/    /' "$work/$name.log" | tail -25
  fi
}
# Clients run under the preload when there is one; the checks that are not
# clients (openssl on files, grep) run plain.
client() { env ${CLIENT_PRELOAD:+LD_PRELOAD="$CLIENT_PRELOAD"} "$@"; }
p11() { client pkcs11-tool --module "$MODULE" --token-label "$TOKEN" "$@"; }
expect() { # expect FILE PATTERN: FILE has a line matching the extended regex
  grep -Eq -- "$2" "$1" || { echo "expected /$2/ in $1:"; cat "$1"; return 1; }
}
# id_of LABEL TYPE: the hex CKA_ID of the token's object of that label and
# type. (The awk scripts read to the end: a client writing into a closed pipe
# would fail the step.)
id_of() {
  p11 --login --pin "$USER_PIN" --list-objects --type "$2" 2>/dev/null |
    awk -v l="$1" '/^[A-Z]/ {inobj = 0} /label:/ {inobj = ($2 == l)} inobj && /ID:/ && !id {id = $2} END {print id}'
}
uri="pkcs11:token=$TOKEN"

# ---------------------------------------------------------------- OpenSC pkcs11-tool
t_list_slots() {
  p11 --list-slots | tee "$work/slots"
  expect "$work/slots" "token label +: $TOKEN\$"
}
# A fresh token shows no object.
t_list_objects() {
  p11 --list-objects | tee "$work/objects"
  if grep -q "Object;" "$work/objects"; then echo "objects on a fresh token"; return 1; fi
}
t_login() {
  p11 --login --pin "$USER_PIN" --list-objects
  # A wrong PIN is refused, and the right one still works after it.
  if p11 --login --pin "0${USER_PIN}" --list-objects >"$work/wrong" 2>&1; then
    echo "a wrong PIN logged in"; return 1
  fi
  expect "$work/wrong" "CKR_PIN_INCORRECT"
  p11 --login --pin "$USER_PIN" --list-objects >/dev/null
}
t_keypairgen_rsa() {
  p11 --login --pin "$USER_PIN" --keypairgen --key-type rsa:2048 --label rsa --id 01 | tee "$work/gen"
  expect "$work/gen" "RSA 2048 bits"
  [[ -n "$(id_of rsa privkey)" ]]
}
t_keypairgen_ec() {
  p11 --login --pin "$USER_PIN" --keypairgen --key-type "EC:$EC_CURVE" --label ec --id 02 | tee "$work/gen"
  expect "$work/gen" "EC_POINT"
  [[ -n "$(id_of ec privkey)" ]]
}
# OpenSSH: ssh-keygen -D lists the RSA key as the token holds it, ssh-agent
# takes the token (the PIN through SSH_ASKPASS) and ssh-keygen -Y signs with
# it through the agent. Before the EC key: ssh-agent refuses a whole token
# with a key of a curve it does not know, such as the 192-bit one.
t_ssh_sign() {
  client ssh-keygen -D "$MODULE" | grep ' rsa$' >"$work/rsa.ssh"
  ssh-keygen -e -m PKCS8 -f "$work/rsa.ssh" >"$work/ssh.pem"
  p11 --read-object --type pubkey --label rsa --output-file "$work/rsa.der"
  "$OPENSSL" pkey -pubin -inform DER -in "$work/rsa.der" -out "$work/rsa.pub"
  cmp "$work/ssh.pem" "$work/rsa.pub"
  printf '#!/bin/sh\necho "%s"\n' "$USER_PIN" >"$work/askpass" && chmod 700 "$work/askpass"
  export SSH_AUTH_SOCK="$work/agent.sock"
  # Not through client(), so that $! is the agent itself.
  env ${CLIENT_PRELOAD:+LD_PRELOAD="$CLIENT_PRELOAD"} ssh-agent -D -a "$SSH_AUTH_SOCK" -P "$MODULE" \
    >"$work/agent.log" 2>&1 &
  ssh_agent=$!
  trap 'kill "$ssh_agent" 2>/dev/null' EXIT  # this step's subshell
  for _ in $(seq 200); do [[ -S "$SSH_AUTH_SOCK" ]] && break; sleep 0.05; done
  SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=none client ssh-add -s "$MODULE" </dev/null
  head -c 500 /dev/urandom >"$work/data"
  ssh-keygen -Y sign -f "$work/rsa.ssh" -n clients "$work/data"
  ssh-keygen -Y check-novalidate -n clients -f "$work/rsa.ssh" -s "$work/data.sig" <"$work/data"
}
# sign_verify LABEL MECH: signs with the token's key, verifies
# with the token, then OpenSSL verifies with the public key read off the token.
sign_verify() {
  local label="$1" mech="$2" id
  id="$(id_of "$label" privkey)"
  head -c 1000 /dev/urandom >"$work/data"
  p11 --login --pin "$USER_PIN" --sign --id "$id" -m "$mech" \
    --input-file "$work/data" --output-file "$work/sig"
  p11 --login --pin "$USER_PIN" --verify --id "$id" -m "$mech" \
    --input-file "$work/data" --signature-file "$work/sig" | tee "$work/verify"
  expect "$work/verify" "^Signature is valid"
  p11 --read-object --type pubkey --id "$id" --output-file "$work/pub.der"
  "$OPENSSL" dgst -sha256 -verify "$work/pub.der" -keyform DER -signature "$work/sig" "$work/data"
  # A signature over other data does not verify.
  printf 'x' >>"$work/data"
  if p11 --login --pin "$USER_PIN" --verify --id "$id" -m "$mech" \
    --input-file "$work/data" --signature-file "$work/sig" >"$work/verify" 2>&1; then
    if grep -q "^Signature is valid" "$work/verify"; then echo "a wrong signature verified"; return 1; fi
  fi
}
t_sign_verify_rsa() { sign_verify rsa SHA256-RSA-PKCS; }
t_sign_verify_ec() {
  # ECDSA signs a digest made here; OpenSSL wants the signature as DER.
  local id
  id="$(id_of ec privkey)"
  head -c 1000 /dev/urandom >"$work/data"
  "$OPENSSL" dgst -sha256 -binary "$work/data" >"$work/digest"
  p11 --login --pin "$USER_PIN" --sign --id "$id" -m ECDSA --signature-format openssl \
    --input-file "$work/digest" --output-file "$work/sig"
  p11 --login --pin "$USER_PIN" --verify --id "$id" -m ECDSA --signature-format openssl \
    --input-file "$work/digest" --signature-file "$work/sig" | tee "$work/verify"
  expect "$work/verify" "^Signature is valid"
  ec_spki ec "$work/pub.der"
  "$OPENSSL" pkeyutl -verify -pubin -keyform DER -inkey "$work/pub.der" \
    -in "$work/digest" -sigfile "$work/sig"
}
# ec_spki LABEL FILE: the public key of that label as DER SubjectPublicKeyInfo,
# made from the CKA_EC_PARAMS and CKA_EC_POINT pkcs11-tool shows, since its
# --read-object makes no key of a 192-bit curve's point (OpenSC 0.23).
ec_spki() {
  local listing point params alg bits
  listing="$(p11 --list-objects --type pubkey | awk -v l="$1" '
    /^[A-Z]/ {pt = ""; pa = ""} /EC_POINT:/ {pt = $2} /EC_PARAMS:/ {pa = $2}
    /label:/ && $2 == l && !out {out = pt " " pa} END {print out}')"
  read -r point params <<<"$listing"
  [[ -n "$point" && -n "$params" ]] || { echo "no EC point for $1"; return 1; }
  # CKA_EC_POINT is the point wrapped in a DER OCTET STRING.
  [[ "$point" =~ ^04([0-9a-f]{2})04 && $((16#${BASH_REMATCH[1]} * 2 + 4)) == ${#point} ]] ||
    { echo "CKA_EC_POINT is not a DER OCTET STRING: $point"; return 1; }
  point="${point:4}"
  der_tlv() { printf '%s%02x%s' "$1" $((${#2} / 2)) "$2"; }  # short lengths only: enough for 192 bits
  alg="$(der_tlv 30 "06072a8648ce3d0201$params")"
  bits="$(der_tlv 03 "00$point")"
  # shellcheck disable=SC2059 # the format is the bytes, as \x escapes
  printf "$(der_tlv 30 "$alg$bits" | sed 's/../\\x&/g')" >"$2"
}
t_write_read_data() {
  head -c 3000 /dev/urandom >"$work/blob"
  p11 --login --pin "$USER_PIN" --write-object "$work/blob" --type data --label blob
  p11 --login --pin "$USER_PIN" --read-object --type data --label blob --output-file "$work/back"
  cmp "$work/blob" "$work/back"
  p11 --login --pin "$USER_PIN" --delete-object --type data --label blob
  if p11 --login --pin "$USER_PIN" --read-object --type data --label blob --output-file "$work/back"; then
    echo "the deleted object is still there"; return 1
  fi
}
# The certificate OpenSSL's CSR asked for, issued by a CA of the test's own,
# written beside the RSA key under its CKA_ID.
t_write_read_cert() {
  local id
  id="$(id_of rsa privkey)"
  "$OPENSSL" req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj "/CN=clients test CA" \
    -days 2 -out "$work/ca.pem"
  "$OPENSSL" x509 -req -in "$work/csr.pem" -CA "$work/ca.pem" -CAkey "$work/ca.key" -days 2 \
    -set_serial 7 -outform DER -out "$work/cert.der"
  p11 --login --pin "$USER_PIN" --write-object "$work/cert.der" --type cert --id "$id" --label rsa
  p11 --read-object --type cert --id "$id" --output-file "$work/cert.back"
  cmp "$work/cert.der" "$work/cert.back"
}
t_change_pin() {
  p11 --login --pin "$USER_PIN" --change-pin --new-pin "9${USER_PIN}"
  p11 --login --pin "9${USER_PIN}" --list-objects >/dev/null
  if p11 --login --pin "$USER_PIN" --list-objects >/dev/null 2>&1; then
    echo "the old PIN still logs in"; return 1
  fi
}
# The SO sets the user PIN back to the original, which then logs in.
t_init_pin() {
  p11 --login --login-type so --so-pin "$SO_PIN" --init-pin --new-pin "$USER_PIN"
  p11 --login --pin "$USER_PIN" --list-objects >/dev/null
}
t_test() {
  p11 --login --pin "$USER_PIN" --test | tee "$work/selftest"
  expect "$work/selftest" "^No errors"
}
# A forked child initialises the module again and is not refused.
t_test_fork() {
  p11 --test-fork
}

# pkcs11-tool's hotplug test, fed its returns one prompt at a time. First
# C_GetSlotList: the slot goes when the key is removed and comes back. Then
# C_WaitForSlotEvent: it reports the two changes the listings saw, then a
# removal and an insertion made while it waits. (pkcs11-tool takes its slot
# list from its last listing, which must show the token.)
t_hotplug() {
  declare -F token_remove >/dev/null || { echo "cannot remove the token"; return 1; }
  local out="$work/hotplug.out" end=$((SECONDS + 60)) tool rc=0
  local prompt="Please press return" waiting="Calling C_WaitForSlotEvent" event="event on slot 0x"
  # await COUNT TEXT: the tool has written TEXT COUNT times.
  await() {
    until (($(grep -o "$2" "$out" | wc -l) >= $1)); do
      ((SECONDS < end)) || { echo "waited in vain for \"$2\""; cat "$out"; return 1; }
      sleep 0.05
    done
  }
  mkfifo "$work/hotplug.in"
  p11 --test-hotplug <"$work/hotplug.in" >"$out" 2>&1 &
  tool=$!
  exec 7>"$work/hotplug.in"
  await 1 "$prompt"
  token_remove && echo >&7 && await 2 "$prompt"
  token_insert && echo >&7 && await 3 "$prompt"
  echo x >&7 && await 4 "$prompt"
  echo >&7 && await 1 "$event" && await 5 "$prompt"
  echo >&7 && await 2 "$event" && await 6 "$prompt"
  echo >&7 && await 3 "$waiting" && token_remove && await 3 "$event" && await 7 "$prompt"
  echo >&7 && await 4 "$waiting" && token_insert && await 4 "$event" && await 8 "$prompt"
  echo x >&7
  exec 7>&-
  wait "$tool" || rc=$?
  cat "$out"
  ((rc == 0)) || { echo "pkcs11-tool exited $rc"; return 1; }
  # Listings: without the token, with it; after the events as they came, the
  # last two without and with it.
  awk '/Available slots:/ {n++} /token label/ {seen[n]++}
       END {exit !(n == 6 && !seen[1] && seen[2] == 1 && !seen[5] && seen[6] == 1)}' "$out"
}

# ---------------------------------------------------------------- GnuTLS
export GNUTLS_PIN="$USER_PIN" GNUTLS_SO_PIN="$SO_PIN"
t_p11tool_list_tokens() {
  client p11tool --provider "$MODULE" --list-tokens | tee "$work/tokens"
  expect "$work/tokens" "Label: $TOKEN\$"
  expect "$work/tokens" "URL: pkcs11:.*token=$TOKEN"
}
t_p11tool_list_all() {
  client p11tool --provider "$MODULE" --login --list-all "$uri" | tee "$work/all"
  expect "$work/all" "Type: Private key"
  expect "$work/all" "Label: rsa\$"
}
t_p11tool_generate_privkey() {
  client p11tool --provider "$MODULE" --login --generate-privkey rsa --bits 2048 --label gnutls \
    --outfile "$work/gnutls.pub" "$uri"
  client p11tool --provider "$MODULE" --login --list-privkeys "$uri" | tee "$work/privkeys"
  expect "$work/privkeys" "Label: gnutls\$"
}
t_certtool_self_signed() {
  cat >"$work/cert.tmpl" <<'EOF'
cn = "clients test"
serial = 11
expiration_days = 2
ca
cert_signing_key
signing_key
EOF
  client certtool --provider "$MODULE" --generate-self-signed \
    --load-privkey "$uri;object=gnutls;type=private" --load-pubkey "$uri;object=gnutls;type=public" \
    --template "$work/cert.tmpl" --outfile "$work/self.pem"
  # OpenSSL checks the signature with the certificate's key, which is the token's.
  "$OPENSSL" verify -check_ss_sig -CAfile "$work/self.pem" "$work/self.pem"
  "$OPENSSL" x509 -in "$work/self.pem" -noout -pubkey >"$work/self.pub"
  "$OPENSSL" pkey -pubin -in "$work/gnutls.pub" -out "$work/gen.pub"
  cmp "$work/self.pub" "$work/gen.pub"
}

# ---------------------------------------------------------------- OpenSSL's pkcs11 engine
t_openssl_req() {
  local engine
  engine="$("$OPENSSL" version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so"
  cat >"$work/openssl.cnf" <<EOF
openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $MODULE
init = 0
[req]
distinguished_name = dn
[dn]
EOF
  OPENSSL_CONF="$work/openssl.cnf" client "$OPENSSL" req -new -engine pkcs11 -keyform engine \
    -key "$uri;object=rsa;type=private;pin-value=$USER_PIN" -subj "/CN=signed on the token" \
    -sha256 -out "$work/csr.pem"
  "$OPENSSL" req -verify -in "$work/csr.pem" -noout 2>&1 | tee "$work/reqverify"
  expect "$work/reqverify" "verify OK"
  # The CSR carries the token's key.
  "$OPENSSL" req -in "$work/csr.pem" -noout -pubkey >"$work/csr.pub"
  p11 --read-object --type pubkey --label rsa --output-file "$work/rsa.der"
  "$OPENSSL" pkey -pubin -inform DER -in "$work/rsa.der" -out "$work/rsa.pub"
  cmp "$work/csr.pub" "$work/rsa.pub"
}

# ---------------------------------------------------------------- NSS
nssdb="sql:$work/nss"
t_nss_modutil_add() {
  mkdir -p "$work/nss"
  # certutil -f gives its password to every token it opens, the database's too.
  printf '%s\n' "$USER_PIN" >"$work/nss.pw"
  certutil -N -d "$nssdb" -f "$work/nss.pw"
  client modutil -dbdir "$nssdb" -add clients -libfile "$MODULE" -force
  client modutil -dbdir "$nssdb" -list clients | tee "$work/modlist"
  expect "$work/modlist" "Token Name: $TOKEN *\$"
}
t_nss_certutil_list() {
  client certutil -L -h all -d "$nssdb" -f "$work/nss.pw" | tee "$work/certs"
  expect "$work/certs" "^$TOKEN:rsa "
  client certutil -L -h "$TOKEN" -d "$nssdb" -f "$work/nss.pw" -n "$TOKEN:rsa" -a >"$work/nss-cert.pem"
  "$OPENSSL" x509 -in "$work/nss-cert.pem" -outform DER -out "$work/nss-cert.der"
  cmp "$work/cert.der" "$work/nss-cert.der"
}

# ---------------------------------------------------------------- PyKCS11
t_pykcs11_sign_decrypt() {
  client "$PYTHON" "$here/sign_decrypt.py" "$MODULE" "$TOKEN" rsa <<<"$USER_PIN"
}

# Keys first; the CSR before the certificate it becomes; the PIN changes and
# the self-test last.
for s in list-slots list-objects login keypairgen-rsa ssh-sign keypairgen-ec sign-verify-rsa sign-verify-ec \
  write-read-data p11tool-list-tokens p11tool-list-all p11tool-generate-privkey certtool-self-signed \
  openssl-req write-read-cert nss-modutil-add nss-certutil-list pykcs11-sign-decrypt \
  change-pin init-pin test test-fork hotplug; do
  step "$s"
done
# In this shell, so that it can wait for what setup started.
if declare -F t_teardown >/dev/null; then step --here teardown; fi
echo "$passed passed, $failed failed, $skipped skipped"
[[ $failed == 0 ]]
