#!/usr/bin/env bash
# TLS with the server's and the client's RSA key on a token: openssl
# s_server and s_client, TLS 1.2 and 1.3, with and without client
# authentication, each signature made on the key as the trace shows; a key
# pulled out before the handshake fails it cleanly.
#   provider_tls_test.sh          against vkeyd, through the virtual library
#   provider_tls_test.sh sandbox  the same runs inside zephskf-sandbox, through
#                                 the production library (SANDBOX names it)
. "$(dirname "$0")/lib.sh"
command -v timeout >/dev/null || { echo "no timeout program: skipped"; exit 77; }

# start_server LOG OPTS...: s_server on a free loopback port for one
# connection, in the background ($server). Its standard input stays open
# (descriptor 7) until the caller closes it, for s_server ends at its end.
start_server() {
  local log="$1"
  shift
  rm -f "$files/stdin.fifo"
  mkfifo "$files/stdin.fifo"
  timeout 30 "$OPENSSL" s_server "${PROV[@]}" -accept 127.0.0.1:0 -naccept 1 -cert "$files/srv.pem" \
    -key "skf:container=rsa" -pass "file:$files/user.pin" "$@" <"$files/stdin.fifo" >"$log" 2>&1 &
  server=$!
  exec 7>"$files/stdin.fifo"
}

# tls NAME SERVER-OPTS -- CLIENT-OPTS: one handshake and one line of data;
# the server stops after it, and every wait is bounded.
tls() {
  local name="$1" srv=() cli=()
  shift
  while [[ $# -gt 0 && "$1" != -- ]]; do srv+=("$1"); shift; done
  shift
  cli=("$@")
  local log="$files/$name.srv" port=""
  rm -f "$log"
  start_server "$log" -CAfile "$files/ca.pem" "${srv[@]}"
  for _ in $(seq 200); do
    port="$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log" 2>/dev/null)"
    [[ -n "$port" ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$port" ]] || { cat "$log" >&2; fail "$name: s_server did not come up"; }
  rc=0
  (printf 'hello %s\n' "$name"; sleep 1) | timeout 20 "$OPENSSL" s_client "${PROV[@]}" -connect "127.0.0.1:$port" \
    -CAfile "$files/ca.pem" -verify_return_error -brief "${cli[@]}" >"$files/$name.cli" 2>&1 || rc=$?
  local srv_rc=0
  wait "$server" || srv_rc=$?
  exec 7>&-
  out="$(cat "$files/$name.cli")"
  err="$(cat "$log")"
  (( srv_rc < 124 )) || fail "$name: s_server ended with $srv_rc (killed or crashed)"
}
tls_ok() {
  local name="$1"
  tls "$@"
  [[ "$rc" == 0 && "$out" == *"CONNECTION ESTABLISHED"* ]] || { printf '%s\n' "$out" >&2; fail "$name: no handshake"; }
  [[ "$err" == *"hello $name"* ]] || fail "$name: the server did not receive the data"
  pass "$name"
}

# signed_since COUNT WANT: the sign commands in the trace since it held
# COUNT, once WANT of them are there or a bounded wait is over (the trace
# may be written a moment after the answer).
signed_since() {
  local n
  for _ in $(seq 100); do
    n=$(( $(trace_count "$TRACE" 58) - $1 ))
    (( n >= $2 )) && break
    sleep 0.05
  done
  echo "$n"
}

# The runs, against whatever bus is up; TRACE names the key's trace so far.
runs() {
  local before
  for v in 1_2 1_3; do
    before=$(trace_count "$TRACE" 58)
    tls_ok "tls$v" "-tls$v" -- "-tls$v"
    [[ "$out" == *"Protocol version: TLSv${v/_/.}"* ]] || fail "tls$v: another protocol version"
    grep -qx 'Signature type: RSA-PSS' <<<"$out" || fail "tls$v: the server did not sign with RSA-PSS"
    [[ "$(signed_since "$before" 1)" == 1 ]] || fail "tls$v: not one signature made on the key"
    pass "tls$v: the server's one PSS signature was made on the key"
    before=$(trace_count "$TRACE" 58)
    tls_ok "tls$v-client-auth" "-tls$v" -Verify 1 -verify_return_error -- "-tls$v" -cert "$files/cli.pem" \
      -key "skf:container=rsa" -pass "file:$files/user.pin"
    [[ "$err" == *"CN = alice"* || "$err" == *"CN=alice"* ]] || fail "tls$v-client-auth: the server saw no client certificate"
    [[ "$(signed_since "$before" 2)" == 2 ]] || fail "tls$v-client-auth: not two signatures made on the key"
    pass "tls$v-client-auth: server and client signed on the key"
  done
  # PKCS#1 v1.5, as TLS 1.2 peers that know no PSS ask for it.
  tls_ok "tls1_2-pkcs1" -tls1_2 -- -tls1_2 -sigalgs RSA+SHA256
  grep -qx 'Signature type: RSA' <<<"$out" || fail "tls1_2-pkcs1: the server did not sign with PKCS#1 v1.5"
}

if [[ "${1:-}" == inner ]]; then
  # Inside the sandbox: the files made outside, and the sandbox's trace.
  files="$FILES"
  runs
  done_testing
  exit 0
fi

files="$work"
if [[ "${1:-}" == sandbox ]]; then
  : "${SANDBOX:?SANDBOX must name the zephskf-sandbox binary}"
  probe=0
  "$SANDBOX" --key serial=PROBE -- true || probe=$?
  [[ "$probe" == 77 ]] && exit 77
  [[ "$probe" == 0 ]] || fail "zephskf-sandbox exited $probe on a plain command"
fi

start_vkeyd --trace "$work/vkeyd.trace" --key "serial=PROV0003,state=$work/key.json"
provision
if [[ "${1:-}" == sandbox ]]; then
  stop_vkeyd
  "$SANDBOX" --trace "$work/sandbox.trace" --key "serial=PROV0003,state=$work/key.json" -- \
    env FILES="$work" TRACE="$work/sandbox.trace" PROVIDER=zephskf-provider bash "$0" inner ||
    fail "the TLS runs failed inside the sandbox"
  pass "TLS runs through the production library and the hidraw sandbox"
  done_testing
  exit 0
fi

TRACE="$work/vkeyd.trace"
runs

# The key pulled out after the server loaded it: the handshake fails with
# the key's error, and neither program crashes.
vkeyd_unplugged_tls() {
  start_server "$files/gone.srv" -tls1_3
  local port=""
  for _ in $(seq 200); do
    port="$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$files/gone.srv")"
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  [[ -n "$port" ]] || fail "s_server did not come up"
  vkeyd_ctl unplug 0
  rc=0
  (printf 'hello\n'; sleep 1) | timeout 20 "$OPENSSL" s_client -connect "127.0.0.1:$port" -CAfile "$files/ca.pem" \
    -tls1_3 -brief >"$files/gone.cli" 2>&1 || rc=$?
  local srv_rc=0
  wait "$server" || srv_rc=$?
  exec 7>&-
  vkeyd_ctl plug 0
  [[ "$rc" != 0 ]] || fail "the handshake succeeded without the key"
  (( srv_rc < 124 )) || fail "s_server ended with $srv_rc with the key pulled out"
  grep -q 'zephskf' "$files/gone.srv" || { cat "$files/gone.srv" >&2; fail "the server did not report the key's error"; }
  pass "a key pulled out fails the handshake with the key's error, no crash"
}
vkeyd_unplugged_tls

stop_vkeyd
done_testing
