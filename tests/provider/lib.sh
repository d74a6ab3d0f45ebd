# Shared by the provider tests (sourced): a vkeyd of the test's own, a token
# provisioned with skftool, and openssl with the provider loaded.
# SKFTOOL, VKEYD and PROVIDER_DIR name the binaries and the provider's
# directory; PROVIDER its module name (zephskf-provider-virtual by default).
. "$ZEPHSKF_SOURCE_DIR/tests/tool/lib.sh"
: "${PROVIDER_DIR:?PROVIDER_DIR must name the directory of the provider module}"
PROVIDER="${PROVIDER:-zephskf-provider-virtual}"
command -v "$OPENSSL" >/dev/null 2>&1 || { echo "no openssl program: skipped"; exit 77; }
if [ -n "${CLIENT_PRELOAD:-}" ]; then
  # openssl is not built with the sanitizers, the provider is: openssl alone
  # gets the runtime preloaded.
  printf '#!/bin/sh\nLD_PRELOAD="%s" exec "%s" "$@"\n' "$CLIENT_PRELOAD" "$(command -v "$OPENSSL")" >"$work/openssl"
  chmod +x "$work/openssl"
  OPENSSL="$work/openssl"
fi

APP=DEMO-APP
USER_PIN=24681357
PROV=(-provider-path "$PROVIDER_DIR" -provider default -provider "$PROVIDER")

# ossl CMD ARGS...: openssl with the provider, output in $out and $err, status in $rc.
ossl() {
  rc=0
  out="$("$OPENSSL" "$1" "${PROV[@]}" "${@:2}" 2>"$work/stderr")" || rc=$?
  err="$(cat "$work/stderr")"
}
# ossl_ok DESC CMD ARGS...: must succeed.
ossl_ok() {
  local desc="$1"
  shift
  ossl "$@"
  [[ "$rc" == 0 ]] || fail "$desc: openssl $* exited $rc"
  pass "$desc"
}
# ossl_refused DESC TEXT CMD ARGS...: must fail and say TEXT.
ossl_refused() {
  local desc="$1" text="$2"
  shift 2
  ossl "$@"
  [[ "$rc" != 0 ]] || fail "$desc: openssl $* succeeded"
  [[ "$err" == *"$text"* ]] || fail "$desc: stderr does not say: $text"
  pass "$desc"
}
# host ARGS...: openssl without the provider, which must succeed.
host() { "$OPENSSL" "$@" >"$work/host.out" 2>"$work/host.err" || { cat "$work/host.err" >&2; fail "openssl $1 failed"; }; }

# A token with an RSA container (both pairs), an SM2 and a 192-bit curve
# one, and a host CA whose certificates name the token's keys.
provision() {
  local admin user
  admin="$(secret_file admin.pin 13572468)"
  user="$(secret_file user.pin "$USER_PIN")"
  PIN_FILE="$user"
  ok "device authentication" auth
  ok "application" app create "$APP" --auth --admin-pin-file "$admin" --user-pin-file "$user"
  ok "login" pin verify -a "$APP" --pin-file "$user"
  ok "RSA signature pair" keygen rsa -a "$APP" -c rsa --create -o "$work/rsa.pub.pem"
  ok "RSA exchange pair" keygen rsa -a "$APP" -c rsa --usage enc -o "$work/rsa-enc.pub.pem"
  ok "SM2 pair" keygen sm2 -a "$APP" -c sm2 --create -o "$work/sm2.pub.pem"
  ok "192-bit curve pair" keygen p192 -a "$APP" -c p192 --create -o "$work/p192.pub.pem"
  host req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -subj /CN=Test-CA -days 2 -out "$work/ca.pem"
  issue rsa.pub.pem srv "/CN=localhost" "subjectAltName=IP:127.0.0.1"
  issue rsa.pub.pem cli "/CN=alice" "extendedKeyUsage=clientAuth,emailProtection"
  issue rsa-enc.pub.pem enc "/CN=alice-enc" "keyUsage=keyEncipherment"
  ok "server certificate on the token" cert import -a "$APP" -c rsa "$work/srv.pem"
  ok "encryption certificate on the token" cert import -a "$APP" -c rsa --usage enc "$work/enc.pem"
}

# issue PUBKEY NAME SUBJECT EXT: a certificate from the host CA for a key on the token.
issue() {
  printf '%s\n' "$4" >"$work/$2.ext"
  host x509 -new -force_pubkey "$work/$1" -subj "$3" -CA "$work/ca.pem" -CAkey "$work/ca.key" -days 2 \
    -extfile "$work/$2.ext" -out "$work/$2.pem"
}

hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# trace_count FILE INS: the commands with that INS in a vkeyd trace.
trace_count() { awk -v ins="$2" '$3 == ins' "$1" | wc -l; }
