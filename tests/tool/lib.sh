# Shared by the skftool tests (sourced): a vkeyd of the test's own in a
# temporary directory, and checks on skftool's exit status and output.
# SKFTOOL and VKEYD name the binaries; OPENSSL the openssl command.
set -euo pipefail

: "${SKFTOOL:?SKFTOOL must name the skftool binary}"
: "${VKEYD:?VKEYD must name the vkeyd binary}"
OPENSSL="${OPENSSL:-openssl}"

work="$(mktemp -d "${TMPDIR:-/tmp}/skftool-test.XXXXXX")"
daemon=""
checks=0
out=""
err=""

cleanup() {
  if [[ -n "$daemon" ]] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  printf -- '--- stdout:\n%s\n--- stderr:\n%s\n' "$out" "$err" >&2
  if [[ -f "$work/vkeyd.log" ]]; then printf -- '--- vkeyd:\n' >&2; tail -20 "$work/vkeyd.log" >&2; fi
  exit 1
}
pass() {
  checks=$((checks + 1))
  printf 'ok %d - %s\n' "$checks" "$*"
}
done_testing() { printf '%d checks passed\n' "$checks"; }

# start_vkeyd DEVICE...: a daemon on a socket in the work directory, with
# ZEPHSKF_VBUS pointing at it.
start_vkeyd() {
  export ZEPHSKF_VBUS="$work/vkeyd.sock"
  rm -f "$ZEPHSKF_VBUS"
  "$VKEYD" --socket "$ZEPHSKF_VBUS" "$@" >>"$work/vkeyd.log" 2>&1 &
  daemon=$!
  for _ in $(seq 200); do
    [[ -S "$ZEPHSKF_VBUS" ]] && return 0
    kill -0 "$daemon" 2>/dev/null || fail "vkeyd did not start"
    sleep 0.05
  done
  fail "vkeyd did not come up"
}
stop_vkeyd() {
  kill -TERM "$daemon"
  local status=0
  wait "$daemon" || status=$?
  daemon=""
  [[ "$status" == 0 ]] || fail "vkeyd exited with $status"
}
vkeyd_ctl() { "$VKEYD" ctl --socket "$ZEPHSKF_VBUS" "$@" >/dev/null; }

# run CMD...: skftool with its output in $out and $err, its status in $rc.
run() {
  rc=0
  out="$("$SKFTOOL" "$@" 2>"$work/stderr")" || rc=$?
  err="$(cat "$work/stderr")"
}
# ok DESC ARGS...: skftool must succeed.
ok() {
  local desc="$1"
  shift
  run "$@"
  [[ "$rc" == 0 ]] || fail "$desc: skftool $* exited $rc"
  pass "$desc"
}
# refused DESC CODE ARGS...: skftool must exit 1 and name CODE (a 0x code, a
# SAR_ name or a message) on stderr.
refused() { ends_with 1 "$@"; }
# ends_with STATUS DESC TEXT ARGS...: skftool must exit STATUS and name TEXT on stderr.
ends_with() {
  local status="$1" desc="$2" text="$3"
  shift 3
  run "$@"
  [[ "$rc" == "$status" ]] || fail "$desc: skftool $* exited $rc, expected $status"
  [[ "$err" == *"$text"* ]] || fail "$desc: stderr does not name $text"
  pass "$desc"
}
# usage DESC ARGS...: a usage error, exit 2.
usage() {
  local desc="$1"
  shift
  run "$@"
  [[ "$rc" == 2 ]] || fail "$desc: skftool $* exited $rc, expected 2"
  pass "$desc"
}
# misused DESC TEXT ARGS...: a usage error, exit 2, that names TEXT on stderr.
misused() { ends_with 2 "$@"; }
has() { [[ "$out" == *"$1"* ]] || fail "output lacks: $1"; }
lacks() { [[ "$out" != *"$1"* && "$err" != *"$1"* ]] || fail "output shows: $1"; }

# Secrets in files, as a user keeps them.
secret_file() {
  local path="$work/$1"
  (umask 077 && printf '%s\n' "$2" >"$path")
  printf '%s' "$path"
}
