#!/usr/bin/env bash
# The token used from another machine or a container: `p11-kit server`
# exposes the module's token on a socket, and pkcs11-tool signs through
# p11-kit's client module in a fresh mount namespace where the key's own
# socket is hidden (or, without the rights for one, in a process tree of its
# own with an environment of its own). OpenSSL then verifies the signature
# with the public key the key gave when it made the pair.
#
#   p11kit_server.sh MODULE        (VKEYD, SKFTOOL name the binaries; OPENSSL optional)
#
# Exits 77 when p11-kit's server or client module is not installed.
set -uo pipefail
[[ $# == 1 ]] || { echo "usage: p11kit_server.sh MODULE" >&2; exit 2; }
MODULE="$(realpath "$1")"
: "${VKEYD:?VKEYD must name the vkeyd binary}" "${SKFTOOL:?SKFTOOL must name the skftool binary}"
OPENSSL="${OPENSSL:-openssl}"
USER_PIN=24681357 SO_PIN=13572468 TOKEN=remote

command -v p11-kit >/dev/null && p11-kit server --help >/dev/null 2>&1 ||
  { echo "skip: p11-kit's server is not installed"; exit 77; }
client_module=""
for dir in "$(pkg-config --variable=p11_module_path p11-kit-1 2>/dev/null)" \
  /usr/lib/"$(gcc -print-multiarch 2>/dev/null)"/pkcs11 /usr/lib64/pkcs11 /usr/lib/pkcs11; do
  [[ -n "$dir" && -f "$dir/p11-kit-client.so" ]] && { client_module="$dir/p11-kit-client.so"; break; }
done
[[ -n "$client_module" ]] || { echo "skip: p11-kit-client.so is not installed"; exit 77; }
command -v pkcs11-tool >/dev/null || { echo "skip: pkcs11-tool is not installed"; exit 77; }

work="$(mktemp -d "${TMPDIR:-/tmp}/p11-remote.XXXXXX")"
pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [[ -n "${KEEP_WORK:-}" ]] && echo "work directory: $work" || rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL - $*"; exit 1; }

# The key's side: vkeyd, its socket and the PINs in key/; what the other
# side may see in shared/.
mkdir -p "$work/key" "$work/shared"
export ZEPHSKF_VBUS="$work/key/vkeyd.sock"
"$VKEYD" --socket "$ZEPHSKF_VBUS" --key serial=P11REMOTE01 >"$work/vkeyd.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -S "$ZEPHSKF_VBUS" ]] && break; sleep 0.05; done
[[ -S "$ZEPHSKF_VBUS" ]] || { cat "$work/vkeyd.log"; fail "vkeyd did not come up"; }
(umask 077 && printf '%s\n' "$SO_PIN" >"$work/key/so.pin" && printf '%s\n' "$USER_PIN" >"$work/key/user.pin")
"$SKFTOOL" app create "$TOKEN" --auth --admin-pin-file "$work/key/so.pin" --user-pin-file "$work/key/user.pin" \
  >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "no application"; }
"$SKFTOOL" keygen rsa -a "$TOKEN" -c signer --create --pin-file "$work/key/user.pin" -o "$work/signer.pub" \
  >>"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "no key pair"; }

socket="$work/shared/p11-kit.sock"
p11-kit server --foreground --provider "$MODULE" --name "$socket" "pkcs11:token=$TOKEN" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -S "$socket" ]] && break; sleep 0.05; done
[[ -S "$socket" ]] || { cat "$work/server.log"; fail "p11-kit server did not come up"; }
head -c 3000 /dev/urandom >"$work/shared/data"

# The other side: p11-kit's client module and the socket, nothing of the key.
remote_side() {
  [[ ! -e "$1/key/vkeyd.sock" && -z "${ZEPHSKF_VBUS:-}" ]] || { echo "the key is reachable"; return 1; }
  pkcs11-tool --module "$2" --token-label "$TOKEN" --login --pin "$USER_PIN" \
    --sign -m SHA256-RSA-PKCS --label signer -i "$1/shared/data" -o "$1/shared/sig"
}
body="$(declare -f remote_side)"
env_of_remote=(env -i PATH="$PATH" TOKEN="$TOKEN" USER_PIN="$USER_PIN" P11_KIT_SERVER_ADDRESS="unix:path=$socket")
if unshare --mount --fork true 2>/dev/null; then
  how="a fresh mount namespace"
  "${env_of_remote[@]}" unshare --mount --fork bash -c \
    "$body"'; mount -t tmpfs tmpfs "$1/key" && remote_side "$1" "$2"' _ "$work" "$client_module" >"$work/remote.log" 2>&1
else
  how="a process tree of its own"
  "${env_of_remote[@]}" setsid bash -c "$body"'; remote_side "$1" "$2"' _ "$work" "$client_module" >"$work/remote.log" 2>&1
fi
status=$?
[[ $status == 0 ]] || { cat "$work/remote.log"; fail "signing through p11-kit in $how"; }
"$OPENSSL" dgst -sha256 -verify "$work/signer.pub" -signature "$work/shared/sig" "$work/shared/data" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "the signature made through p11-kit does not verify"; }
echo "ok - signed through p11-kit's server and client in $how; OpenSSL verifies it"
