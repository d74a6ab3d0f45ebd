#!/usr/bin/env bash
# The key commands that PKCS#11 clients cost, counted with vkeyd's trace (one
# line per command): each run of the table below against its bar.
#
#   count.sh MODULE        (VKEYD, SKFTOOL name the binaries; OPENSSL, PYTHON optional)
#
# The token "count" holds an RSA, an SM2 and a 192-bit pair, each with its
# self-signed certificate, and three files (12 objects); the tokens find1,
# find4 and find10 hold 1, 4 and 10 containers with a 192-bit pair and a
# certificate each. Counts are deterministic; the only window of time is the
# idle run's, which counts the commands sent while nothing changes.
# KEEP_WORK=1 keeps the work directory (the traces are trace.RUN.PHASE).
set -uo pipefail
[[ $# == 1 ]] || { echo "usage: count.sh MODULE" >&2; exit 2; }
MODULE="$(realpath "$1")"
: "${VKEYD:?VKEYD must name the vkeyd binary}" "${SKFTOOL:?SKFTOOL must name the skftool binary}"
OPENSSL="${OPENSSL:-openssl}"
PYTHON="${PYTHON:-/usr/bin/python3}"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in p11tool certutil modutil pkcs11-tool; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is not installed"; exit 77; }
done
"$PYTHON" -c 'import PyKCS11' 2>/dev/null || { echo "skip: PyKCS11 is not installed"; exit 77; }
engine="$("$OPENSSL" version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so"
[[ -f "$engine" ]] || { echo "skip: OpenSSL's pkcs11 engine is not installed"; exit 77; }
USER_PIN=24681357 SO_PIN=13572468

work="$(mktemp -d "${TMPDIR:-/tmp}/p11-count.XXXXXX")"
vkeyd_pid=""
finish() {
  [[ -n "$vkeyd_pid" ]] && { kill -TERM "$vkeyd_pid" 2>/dev/null; wait "$vkeyd_pid" 2>/dev/null; }
  [[ -n "${KEEP_WORK:-}" ]] && echo "work directory: $work" || rm -rf "$work"
}
trap finish EXIT

export ZEPHSKF_VBUS="$work/vkeyd.sock"
ctl() { "$VKEYD" ctl --socket "$ZEPHSKF_VBUS" "$@" >/dev/null; }
"$VKEYD" --socket "$ZEPHSKF_VBUS" --key serial=P11COUNT01 >"$work/vkeyd.log" 2>&1 &
vkeyd_pid=$!
for _ in $(seq 200); do
  [[ -S "$ZEPHSKF_VBUS" ]] && break
  kill -0 "$vkeyd_pid" 2>/dev/null || { cat "$work/vkeyd.log"; exit 1; }
  sleep 0.05
done
[[ -S "$ZEPHSKF_VBUS" ]] || { echo "vkeyd did not come up"; exit 1; }

(umask 077 && printf '%s\n' "$SO_PIN" >"$work/so.pin" && printf '%s\n' "$USER_PIN" >"$work/user.pin")
skf() { "$SKFTOOL" "$@" >>"$work/setup.log" 2>&1 || { echo "setup failed: skftool $*"; cat "$work/setup.log"; exit 1; }; }
# container APP NAME ALG: a key pair and its self-signed certificate.
container() {
  skf keygen "$3" -a "$1" -c "$2" --create --pin-file "$work/user.pin"
  skf cert selfsign -a "$1" -c "$2" --pin-file "$work/user.pin" --subject "/CN=$2" -o "$work/$1-$2.pem"
  skf cert import -a "$1" -c "$2" --pin-file "$work/user.pin" "$work/$1-$2.pem"
}
newapp() { skf app create "$1" --auth --admin-pin-file "$work/so.pin" --user-pin-file "$work/user.pin"; }
newapp count
container count rsa rsa
container count sm2 sm2
container count p192 p192
for f in one two three; do
  skf file create -a count "$f" --size 100 --read-rights anyone
done

# mark NAME: the commands from here on go to trace.NAME.
mark() { ctl trace "$work/trace.$1"; }
export CTL="$VKEYD ctl --socket $ZEPHSKF_VBUS"
# A phase that never started has no trace: it counts as over any bar.
count() { [[ -f "$work/trace.$1" ]] && wc -l <"$work/trace.$1" || echo 999999; }

api() { TRACE="$work/trace.$1" "$PYTHON" "$here/count_api.py" "$MODULE" "${@:2}" >"$work/$1.log" 2>&1 ||
  { echo "FAIL - $1"; cat "$work/$1.log"; failed=1; }; }
failed=0

# check NAME PHASE BAR: the phase's count against its bar.
check() {
  local n
  n=$(count "$1.$2")
  local seconds
  seconds=$(awk -v n="$n" 'BEGIN { printf "%.2f", n * 0.002 }')
  if ((n > $3)); then
    echo "FAIL - $1 $2: $n commands (${seconds} s at 2 ms), bar $3"
    failed=1
  else
    echo "ok - $1 $2: $n commands (${seconds} s at 2 ms), bar $3"
  fi
}
# client NAME COMMAND...: one client run, its commands counted.
client() {
  local name=$1
  shift
  mark "$name.run"
  "$@" >"$work/$name.log" 2>&1 || { echo "FAIL - $name: the client failed"; cat "$work/$name.log"; failed=1; }
  mark "$name.end"
}

# One application on the key for now.
api slots1 slots count
# The listing, the connect and the device information each read the key's
# information, then the application list (its name and the end mark), the
# application's opening and the two PIN infos.
check slots1 slots 8
idle_seconds=10
api idle idle "$idle_seconds"
check idle idle "$idle_seconds"
cat "$work/idle.log"

uri="pkcs11:token=count"
client p11tool env GNUTLS_PIN="$USER_PIN" p11tool --provider "$MODULE" --login --list-all "$uri"
# p11tool opens the token afresh ten times, logging in each time: a PIN
# verification (2 commands), the logout (1) and the check of the names
# (one command a name and the two end marks) each time, on top of reading
# the token once.
check p11tool run 170

mkdir -p "$work/nss"
printf '%s\n' "$USER_PIN" >"$work/nss.pw"
certutil -N -d "sql:$work/nss" -f "$work/nss.pw"
modutil -dbdir "sql:$work/nss" -add count -libfile "$MODULE" -force >/dev/null 2>&1
client certutil certutil -K -h all -d "sql:$work/nss" -f "$work/nss.pw"
check certutil run 60

client pkcs11-tool-O pkcs11-tool --module "$MODULE" --token-label count -O --login --pin "$USER_PIN"
# Reading every object of this token once takes 35 commands.
check pkcs11-tool-O run 46

head -c 1000 /dev/urandom >"$work/data"
client pkcs11-tool-sign pkcs11-tool --module "$MODULE" --token-label count --login --pin "$USER_PIN" \
  --sign -m SHA256-RSA-PKCS --label rsa -i "$work/data" -o "$work/sig"
check pkcs11-tool-sign run 40

cat >"$work/openssl.cnf" <<EOC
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
EOC
client openssl env OPENSSL_CONF="$work/openssl.cnf" "$OPENSSL" dgst -sha256 -engine pkcs11 -keyform engine \
  -sign "$uri;object=rsa;type=private;pin-value=$USER_PIN" -out "$work/sig2" "$work/data"
check openssl run 50
"$OPENSSL" x509 -in "$work/count-rsa.pem" -pubkey -noout >"$work/rsa.pub"
"$OPENSSL" dgst -sha256 -verify "$work/rsa.pub" -signature "$work/sig2" "$work/data" >/dev/null ||
  { echo "FAIL - openssl: the signature does not verify"; failed=1; }

for n in 1 4 10; do
  newapp "find$n"
  for i in $(seq "$n"); do container "find$n" "c$i" p192; done
done
for n in 1 4 10; do
  api "find$n" find "find$n" "$USER_PIN" $((3 * n))  # a private key, a public key, a certificate each
  # Each container costs its name in the listing, its opening, two public
  # key exports of 2 commands (the library asks the type before each), the
  # certificate (its length and one chunk) and the absent one (its length);
  # the container list's end mark and the file list's make the 2.
  check "find$n" first $((2 + 9 * n))
  check "find$n" later 0
done

# 4 applications on the key: count and the three find tokens.
api slots4 slots find10
# The same with three more names: an application is opened when its token
# is first used, here the one whose information is asked.
check slots4 slots 11

exit "$failed"
