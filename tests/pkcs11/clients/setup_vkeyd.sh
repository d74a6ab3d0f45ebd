# Sourced by clients.sh: a vkeyd of its own on a socket in the work directory,
# one key with one application (the token) made with skftool.
# VKEYD and SKFTOOL name the binaries.
: "${VKEYD:?VKEYD must name the vkeyd binary}" "${SKFTOOL:?SKFTOOL must name the skftool binary}"
TOKEN=clients USER_PIN=24681357 SO_PIN=13572468 EC_CURVE=prime192v1

export ZEPHSKF_VBUS="$work/vkeyd.sock"
"$VKEYD" --socket "$ZEPHSKF_VBUS" --key serial=P11CLIENTS01 >"$work/vkeyd.log" 2>&1 &
vkeyd_pid=$!
on_exit 'kill -TERM "$vkeyd_pid" 2>/dev/null; wait "$vkeyd_pid"'
token_remove() { "$VKEYD" ctl --socket "$ZEPHSKF_VBUS" unplug 0 >/dev/null; }
token_insert() { "$VKEYD" ctl --socket "$ZEPHSKF_VBUS" plug 0 >/dev/null; }
# The daemon must have lived through every client, and stop cleanly.
t_teardown() {
  kill -TERM "$vkeyd_pid" || { echo "vkeyd died during the run"; cat "$work/vkeyd.log"; return 1; }
  local status=0
  wait "$vkeyd_pid" || status=$?
  [[ $status == 0 ]] || { echo "vkeyd exited $status"; cat "$work/vkeyd.log"; return 1; }
}
for _ in $(seq 200); do
  [[ -S "$ZEPHSKF_VBUS" ]] && break
  kill -0 "$vkeyd_pid" 2>/dev/null || { cat "$work/vkeyd.log"; return 1; }
  sleep 0.05
done
[[ -S "$ZEPHSKF_VBUS" ]] || { echo "vkeyd did not come up"; return 1; }

(umask 077 && printf '%s\n' "$SO_PIN" >"$work/so.pin" && printf '%s\n' "$USER_PIN" >"$work/user.pin")
"$SKFTOOL" app create "$TOKEN" --auth --admin-pin-file "$work/so.pin" --user-pin-file "$work/user.pin" >/dev/null || return 1
