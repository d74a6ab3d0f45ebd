#!/usr/bin/env bash
# The demo: builds vkeyd, libzephskf-virtual.so and skftool, starts a fresh
# virtual key in a temporary directory and runs a realistic session on it
# through skftool, printing each step. Exits non-zero if any step fails.
#
#   scripts/demo.sh                 build into build-demo/ and run
#   ZEPHSKF_DEMO_BUILD=DIR scripts/demo.sh   build somewhere else
#   JOBS=N scripts/demo.sh          build with N jobs (default: nproc)
#   ZEPHSKF_DEMO_HIDRAW=1 scripts/demo.sh    the same session through libzephskf.so
#                                            (skftool-hw), the key attached as
#                                            /dev/hidraw0 by zephskf-sandbox
set -Eeuo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZEPHSKF_DEMO_BUILD:-$root/build-demo}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 4)}"
openssl="${OPENSSL:-openssl}"

steps="${ZEPHSKF_DEMO_INSIDE:-0}"
hidraw="${ZEPHSKF_DEMO_HIDRAW:-}"
tool=skftool
tool_bin="$build/tools/skftool/skftool"
[[ -n "$hidraw" ]] && { tool=skftool-hw; tool_bin="$build/tools/skftool/hw/skftool"; }
trap 'printf "demo: FAILED at step %d\n" "$steps" >&2' ERR
# Bold headings on a terminal only: a log file gets plain text.
bold="" plain=""
if [[ -t 1 && "${TERM:-dumb}" != dumb ]]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() {
  steps=$((steps + 1))
  printf '\n%s==> [%d] %s%s\n' "$bold" "$steps" "$*" "$plain"
}
ok() { printf 'ok: %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }
# Shows a command as a user would type it (on stderr, so that output
# redirected to a file stays clean), then runs it.
show() {
  { printf '$'; printf ' %q' "$@"; printf '\n'; } >&2
}
skftool() { show "$tool" "$@"; "$tool_bin" "$@"; }
ossl() { show openssl "$@"; "$openssl" "$@"; }

. "$root/scripts/deps.sh"
zeph_install_deps || fail "missing packages"
command -v "$openssl" >/dev/null || fail "openssl is needed for the independent checks"

if [[ -z "${ZEPHSKF_DEMO_INSIDE:-}" ]]; then
step "Build vkeyd, libzephskf-virtual.so and skftool${hidraw:+, skftool-hw and zephskf-sandbox} into ${build#"$root"/}"
# A line per target as it is done; the whole output, if the build fails.
build_log="$(mktemp "${TMPDIR:-/tmp}/zephskf-demo-build.XXXXXX")"
echo "configure (${build#"$root"/})"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHSKF_TESTS=OFF >"$build_log" 2>&1 ||
  { cat "$build_log" >&2; fail "configuring the build failed"; }
echo "build with $jobs jobs"
if ! cmake --build "$build" -j "$jobs" --target vkeyd skftool ${hidraw:+skftool-hw zephskf-sandbox} 2>&1 | tee -a "$build_log" |
  { grep --line-buffered -E '^\[ *[0-9]+%\] Built target' || true; }; then
  tail -n 40 "$build_log" >&2
  fail "the build failed (whole log: $build_log)"
fi
rm -f "$build_log"
[[ -x "$build/vkeyd" && -x "$tool_bin" ]] || fail "the build did not produce vkeyd and $tool"
ok "built"
fi

if [[ -n "$hidraw" && -z "${ZEPHSKF_DEMO_INSIDE:-}" ]]; then
  step "Attach a fresh virtual key as /dev/hidraw0 and go on inside zephskf-sandbox"
  show zephskf-sandbox --key "serial=ZK0016000001,label=DEMO" -- "$0"
  trap - ERR
  ZEPHSKF_DEMO_INSIDE="$steps" exec "$build/tools/sandbox/zephskf-sandbox" \
    --key "serial=ZK0016000001,label=DEMO" -- bash "$0"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zephskf-demo.XXXXXX")"
chmod 700 "$work"
daemon=""
cleanup() {
  cd /
  if [[ -n "$daemon" ]] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
echo "work directory: $work"
cd "$work"

if [[ -z "$hidraw" ]]; then
step "Start vkeyd with a fresh virtual key (its state file in the work directory)"
export ZEPHSKF_VBUS="$work/vkeyd.sock"
show vkeyd --socket "$ZEPHSKF_VBUS" --key "serial=ZK0016000001,label=DEMO,state=$work/key.json"
"$build/vkeyd" --socket "$ZEPHSKF_VBUS" --key "serial=ZK0016000001,label=DEMO,state=$work/key.json" \
  2>vkeyd.log &
daemon=$!
for _ in $(seq 100); do
  [[ -S "$ZEPHSKF_VBUS" ]] && break
  kill -0 "$daemon" 2>/dev/null || { cat "vkeyd.log" >&2; fail "vkeyd did not start"; }
  sleep 0.1
done
[[ -S "$ZEPHSKF_VBUS" ]] || fail "vkeyd did not come up"
ok "vkeyd running (pid $daemon)"
fi

step "List the keys and show the device information"
skftool list
skftool info
[[ "$("$tool_bin" list --json)" == *'"ZK0016000001"'* ]] || fail "the key is not listed"
ok "key ZK0016000001 listed"

step "Authenticate the device (default device-authentication key)"
skftool auth
ok "device authenticated"

step "Create an application and verify its user PIN"
umask 077
echo "# the PINs wait in files only you can read; skftool never takes them as plain arguments" >&2
printf '%s\n' "Adm1n-PIN" >admin.pin
printf '%s\n' "246810" >user.pin
skftool app create DEMO-APP --admin-pin-file admin.pin --user-pin-file user.pin
skftool app list
skftool pin verify -a DEMO-APP --pin-file user.pin
ok "application DEMO-APP created, user PIN verified"

step "Create a container and generate an SM2 key pair in it"
skftool container create -a DEMO-APP signing
skftool keygen sm2 -a DEMO-APP -c signing -o signing.pem
cat signing.pem
skftool container type -a DEMO-APP signing
ok "SM2 key pair generated"

step "Sign a file on the key, and verify the signature independently with OpenSSL"
printf 'Purchase order 4711: 250 units, delivery in March.\n' >order.txt
skftool sign -a DEMO-APP -c signing -i order.txt -o order.sig
ossl pkeyutl -verify -pubin -inkey signing.pem -rawin -digest sm3 \
  -pkeyopt distid:1234567812345678 -in order.txt -sigfile order.sig | tee openssl.out
grep -q "Signature Verified Successfully" openssl.out || fail "OpenSSL did not verify the signature"
skftool verify -a DEMO-APP -c signing -i order.txt -s order.sig
ok "signature made on the key verified by OpenSSL"

step "Make a certificate request signed on the key, and verify it with OpenSSL"
skftool cert request -a DEMO-APP -c signing --subject "/CN=demo signer/O=zephskf demo" -o signing.csr
ossl req -in signing.csr -verify -noout -subject -vfyopt distid:1234567812345678 2>&1 | tee openssl.out
grep -q "verify OK" openssl.out || fail "OpenSSL did not verify the request"
ok "certificate request made on the key verified by OpenSSL"

step "Write a file into the application and read it back"
head -c 20000 /dev/urandom >report.bin
skftool file write -a DEMO-APP report.bin -i report.bin --create
skftool file list -a DEMO-APP
skftool file read -a DEMO-APP report.bin -o report.back
cmp report.bin report.back || fail "the file read back differs"
ok "20000 bytes written and read back unchanged"

step "Import a certificate for the signing key, and read it back"
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ca.key
ossl req -new -x509 -key ca.key -subj "/CN=zephskf demo CA" -days 30 -out ca.crt
ossl req -new -key ca.key -subj "/CN=demo signer" -out signer.csr
ossl x509 -req -in signer.csr -CA ca.crt -CAkey ca.key -force_pubkey signing.pem \
  -days 30 -out signer.crt
skftool cert import -a DEMO-APP -c signing signer.crt
skftool cert export -a DEMO-APP -c signing -o signer.back.crt
ossl verify -CAfile ca.crt signer.back.crt
cmp <("$openssl" x509 -in signer.crt -outform der) <("$openssl" x509 -in signer.back.crt -outform der) \
  || fail "the certificate read back differs"
ok "certificate stored and read back"

step "Encrypt and decrypt data with an SM4 session key (CBC), checked by OpenSSL"
printf '$ skftool random 16 > sm4.key\n' >&2
"$tool_bin" random 16 >sm4.key
iv="$("$tool_bin" random 16)"
skftool encrypt sm4 --key-file sm4.key --mode cbc --iv "$iv" -i order.txt -o order.enc
skftool decrypt sm4 --key-file sm4.key --mode cbc --iv "$iv" -i order.enc -o order.dec
cmp order.txt order.dec || fail "SM4 decryption on the key gave other bytes"
printf '$ openssl enc -d -sm4-cbc -K "$(cat sm4.key)" -iv %s -in order.enc | cmp - order.txt\n' "$iv" >&2
"$openssl" enc -d -sm4-cbc -K "$(cat sm4.key)" -iv "$iv" -in order.enc | cmp - order.txt \
  || fail "OpenSSL does not decrypt the key's ciphertext"
ok "SM4 round trip on the key, and OpenSSL agrees"

step "Show the PIN retry counter after a wrong PIN"
printf '%s\n' "000000" >wrong.pin
if skftool pin verify -a DEMO-APP --pin-file wrong.pin; then fail "a wrong PIN was accepted"; fi
skftool pin info -a DEMO-APP --type user
left="$("$tool_bin" pin info -a DEMO-APP --type user --json | grep -o '"retries_left": [0-9]*')"
[[ "$left" == '"retries_left": 9' ]] || fail "expected 9 tries left, got: $left"
ok "wrong PIN refused, 9 of 10 tries left"

if [[ -z "$hidraw" ]]; then
step "Stop the daemon and clean up"
show kill -TERM "$daemon"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=""
[[ "$status" == 0 ]] || fail "vkeyd exited with status $status"
ok "vkeyd stopped"
fi

printf '\ndemo: all %d steps passed\n' "$steps"
