#!/usr/bin/env bash
# vkeyd for CI scripts: --version, --ready-fd, READY=1 to systemd, and
# `vkeyd run -- CMD`, which gives CMD a daemon of its own.
source "$(dirname "$0")/lib.sh"

out="$("$VKEYD" --version)" || fail "vkeyd --version"
[[ "$out" =~ ^vkeyd\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "vkeyd --version: $out"
pass "vkeyd --version"

# --- a mistake gets one line saying what is wrong and where help is, not the whole usage
while IFS='|' read -r desc text args; do
  read -ra argv <<<"$args"
  rc=0
  "$VKEYD" "${argv[@]}" >/dev/null 2>"$work/stderr" || rc=$?
  [[ "$rc" == 2 && "$(wc -l <"$work/stderr")" == 1 && "$(cat "$work/stderr")" == *"$text"*"see vkeyd --help"* ]] ||
    fail "$desc: exit $rc: $(cat "$work/stderr")"
  pass "$desc: one line"
done <<EOT
an unknown option|unknown argument '--bogus'|--bogus
run without a command|give the command after --|run --key serial=A
run with a bad option|unknown argument '--bogus'|run --bogus -- true
ctl with an unknown command|unknown command 'bogus'|ctl bogus
ctl without a command|missing command|ctl
EOT
out="$("$VKEYD" --help)" && [[ "$out" == *"usage: vkeyd"* ]] || fail "vkeyd --help: $out"

# --- vkeyd run: the command's status, its own socket, nothing left behind
rc=0
out="$(TMPDIR="$work" "$VKEYD" run --key serial=R1 --key serial=R2 -- \
  sh -c 'echo "$ZEPHSKF_VBUS"; "$0" list; exit 3' "$SKFTOOL" 2>&1)" || rc=$?
[[ "$rc" == 3 ]] || fail "vkeyd run gave $rc, not the command's 3: $out"
[[ "$out" == *$'R1\tVKEY\nR2\tVKEY'* ]] || fail "the command did not see the run's keys: $out"
sock="$(head -1 <<<"$out")"
[[ "$sock" == "$work"/vkeyd-run.*/vkeyd.sock && ! -e "$(dirname "$sock")" ]] ||
  fail "the run's socket directory is left, or not a fresh one: $sock"
pass "vkeyd run gives the command its daemon and returns its status"
rc=0
"$VKEYD" run -- "$SKFTOOL" list >"$work/out" 2>&1 || rc=$?
[[ "$rc" == 0 ]] && grep -q "^VKEY0001" "$work/out" || fail "vkeyd run with its default key: $rc $(cat "$work/out")"
pass "without --key the run has one key, VKEY0001"
rc=0
"$VKEYD" run -- sh -c 'kill -TERM $$' 2>/dev/null || rc=$?
[[ "$rc" == 143 ]] || fail "a command killed by SIGTERM gave $rc"
rc=0
"$VKEYD" run --key serial=A 2>/dev/null || rc=$?
[[ "$rc" == 2 ]] || fail "vkeyd run without a command gave $rc"
rc=0
"$VKEYD" run --socket "$work/s" -- true 2>/dev/null || rc=$?
[[ "$rc" == 2 ]] || fail "vkeyd run with --socket gave $rc"
pass "vkeyd run: a signal's status, and usage errors"

# --- vkeyd run's command never outlives it: HUP and QUIT go on to it (HUP as
# TERM), and a vkeyd killed outright takes it along
gone() { for _ in $(seq 400); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done; return 1; }
run_with_child() {
  rm -f "$work/child.pid"
  # A script's background job starts with SIGQUIT ignored, which vkeyd keeps.
  TMPDIR="$work/runs" env --default-signal=QUIT,INT "$VKEYD" run -- sh -c 'echo $$ >"$0"; exec sleep 1000' "$work/child.pid" 2>/dev/null &
  runner=$!
  for _ in $(seq 400); do [[ -s "$work/child.pid" ]] && break; sleep 0.05; done
  child="$(cat "$work/child.pid")"
}
mkdir -p "$work/runs"
for sig in HUP:143 QUIT:131 TERM:143; do
  run_with_child
  kill -"${sig%%:*}" "$runner"
  rc=0
  wait "$runner" || rc=$?
  gone "$child" || { kill "$child"; fail "SIG${sig%%:*}: the command still runs after vkeyd run"; }
  [[ "$rc" == "${sig##*:}" ]] || fail "SIG${sig%%:*}: vkeyd run gave $rc"
  [[ -z "$(ls "$work/runs")" ]] || fail "SIG${sig%%:*}: left $(ls "$work/runs")"
  pass "SIG${sig%%:*} to vkeyd run ends its command ($rc) and leaves no directory"
done
run_with_child
kill -KILL "$runner"
wait "$runner" 2>/dev/null || true
gone "$child" || { kill "$child"; fail "the command still runs after vkeyd run was killed"; }
rm -rf "$work/runs"/*
pass "a vkeyd run killed outright takes its command along"

# --- --ready-fd: the line comes once the socket is up
mkfifo "$work/ready"
"$VKEYD" --socket "$work/r.sock" --ready-fd 3 --key serial=RD 3>"$work/ready" 2>>"$work/vkeyd.log" &
daemon=$!
read -r -t 20 line <"$work/ready" || fail "no ready line"
[[ "$line" == "ready $work/r.sock" ]] || fail "ready line: $line"
[[ -S "$work/r.sock" ]] || fail "the ready line came before the socket"
ZEPHSKF_VBUS="$work/r.sock" ok "the daemon serves once it said so" list
stop_vkeyd
pass "--ready-fd writes its line once the socket is up"
# A descriptor that is not open would be the next one vkeyd opens: its state
# file's lock, which the ready line would then close.
rc=0
"$VKEYD" --socket "$work/c.sock" --ready-fd 7 --key "serial=RC,state=$work/rc.json" 7>&- 2>"$work/stderr" &
daemon=$!
for _ in $(seq 200); do
  kill -0 "$daemon" 2>/dev/null || break
  [[ -S "$work/c.sock" ]] && stop_vkeyd && fail "vkeyd started with --ready-fd on a descriptor that is not open"
  sleep 0.05
done
wait "$daemon" || rc=$?
daemon=""
[[ "$rc" == 2 ]] && grep -q -- "--ready-fd 7" "$work/stderr" || fail "--ready-fd 7 not open: $rc $(cat "$work/stderr")"
[[ ! -e "$work/rc.json" ]] || fail "the state file was made before --ready-fd was refused"
pass "--ready-fd on a descriptor that is not open is refused before anything is opened"

# --- READY=1 over NOTIFY_SOCKET, as systemd's Type=notify waits for
if command -v python3 >/dev/null; then
  python3 - "$work/notify.sock" >"$work/notify.out" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(20)
print(s.recv(4096).decode(), flush=True)
PY
  listener=$!
  for _ in $(seq 200); do [[ -S "$work/notify.sock" ]] && break; sleep 0.05; done
  NOTIFY_SOCKET="$work/notify.sock" "$VKEYD" --socket "$work/n.sock" --key serial=N1 2>>"$work/vkeyd.log" &
  daemon=$!
  wait "$listener" || fail "no notification from vkeyd"
  grep -q "^READY=1$" "$work/notify.out" || fail "notification: $(cat "$work/notify.out")"
  grep -q "^MAINPID=$daemon$" "$work/notify.out" || fail "MAINPID: $(cat "$work/notify.out")"
  [[ -S "$work/n.sock" ]] || fail "READY=1 came before the socket"
  stop_vkeyd
  pass "READY=1 and MAINPID reach NOTIFY_SOCKET once the socket is up"
fi
done_testing
