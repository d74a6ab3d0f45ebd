#!/usr/bin/env bash
# Starts or stops the Linux vkeyd that the Windows end-to-end tests reach over
# loopback TCP:  vkeyd_fixture.sh start|stop VKEYD RUNDIR
# start leaves RUNDIR/port (the TCP port) and RUNDIR/pid behind.
set -euo pipefail
action="$1" vkeyd="$2" run="$3"

stop() {
  if [ -f "$run/pid" ]; then
    pid="$(cat "$run/pid")"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$run/pid"
  fi
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
mkdir -p "$run"
chmod 700 "$run"
rm -f "$run/port" "$run/vkeyd.sock"
# A port from a range that parallel runs are unlikely to share; taken ones are skipped.
for attempt in $(seq 20); do
  port=$(( 20000 + (RANDOM % 20000) ))
  # The output goes to a file: an inherited pipe would keep ctest waiting for the daemon.
  "$vkeyd" --socket "$run/vkeyd.sock" --tcp "127.0.0.1:$port" \
    --key serial=WINKEY0001,label=WinLabel0 --foreign 046d:c52b \
    --key serial=WINKEY0002,label=WinLabel1 </dev/null >"$run/vkeyd.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [ -S "$run/vkeyd.sock" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  # The socket comes first; the TCP listener right after it.
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  if [ -S "$run/vkeyd.sock" ] && kill -0 "$pid" 2>/dev/null; then
    echo "$pid" >"$run/pid"
    echo "$port" >"$run/port"
    echo "vkeyd $pid on 127.0.0.1:$port"
    exit 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
cat "$run/vkeyd.log" >&2
echo "vkeyd did not start" >&2
exit 1
