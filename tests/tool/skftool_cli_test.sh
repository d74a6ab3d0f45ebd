#!/usr/bin/env bash
# skftool's command line as people meet it: what a mistake is told, options
# where people put them, a terminal treated as one, and its help.
source "$(dirname "$0")/lib.sh"

start_vkeyd --key serial=CLI1,label=CLI
pin="$(secret_file user.pin 123456)"
printf 'some data' >"$work/data"

# --- usage errors that say what is wrong (exit 2)
while IFS='|' read -r desc text args; do
  read -ra argv <<<"$args"
  misused "$desc" "$text" "${argv[@]}"
done <<EOT
an unknown command is named|unknown command 'bogus'|bogus
an unknown command after options is named|unknown command 'bogus'|--json -d X bogus --flag
two PIN sources|excludes|pin verify -a APP --pin-file $pin --pin-fd 0
a PIN given twice over|excludes|pin verify -a APP --pin-file $pin --insecure-pin 1
digest -a without -c|needs -c|digest -a APP -i $work/data
EOT
[[ "$err" != *"A subcommand is required"* ]] || fail "still the generic message"

# --- the common options go before or after the subcommand alike
for opts in "--no-progress info" "info --no-progress" "--device-label CLI1 info" "info --device-label CLI1" \
  "--json info" "info --json" "--no-progress list" "--json --no-progress list"; do
  read -ra argv <<<"$opts"
  ok "skftool $opts" "${argv[@]}"
done

# --- a terminal is treated as one
if command -v script >/dev/null; then
  # TERM=dumb gets a bar without escapes.
  head -c 100000 /dev/urandom >"$work/big"
  TERM=dumb script -qefc "$SKFTOOL digest -i $work/big" /dev/null >"$work/screen" 2>&1 </dev/null || true
  grep -q '100%' "$work/screen" || fail "no bar on a terminal: $(cat -v "$work/screen")"
  ! grep -q $'\033' "$work/screen" || fail "escapes on a dumb terminal: $(cat -v "$work/screen")"
  pass "TERM=dumb gets a progress bar without escapes"
  # Raw bytes are not written onto a terminal without being asked.
  ok "an application to read from" app create APP --auth --admin-pin-file "$pin" --user-pin-file "$pin"
  ok "a file of binary" file create -a APP bin --size 16 --login --pin-file "$pin"
  script -qefc "$SKFTOOL file read -a APP bin; echo exit=\$?" /dev/null >"$work/screen" 2>&1 </dev/null || true
  grep -q "exit=2" "$work/screen" && grep -q -- "-o FILE" "$work/screen" ||
    fail "file read onto a terminal: $(cat -v "$work/screen")"
  script -qefc "$SKFTOOL file read -a APP bin --force; echo exit=\$?" /dev/null >"$work/screen" 2>&1 </dev/null || true
  grep -q "exit=0" "$work/screen" || fail "file read --force onto a terminal: $(cat -v "$work/screen")"
  pass "file read refuses a terminal unless -o or --force"
  run file read -a APP bin
  [[ "$rc" == 0 ]] || fail "file read into a pipe: $rc"
  pass "file read into a pipe writes the bytes"
fi

# --- help with examples
run --help
[[ "$rc" == 0 && "$out" == *"Examples:"* && "$out" == *"skftool list"* ]] || fail "--help has no examples: $out"
pass "--help shows examples"
done_testing
