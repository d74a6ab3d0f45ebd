#!/usr/bin/env bash
# skftool's device subcommands against a real vkeyd: list, info, label, wait,
# auth, change-auth-key, random, transmit, cd write, errstr; and what every
# subcommand shares (help, --json, exit status).
source "$(dirname "$0")/lib.sh"

leaves=(list info label wait auth change-auth-key "app list" "app create" "app delete" "pin verify" "pin change"
  "pin unblock" "pin info" "file list" "file create" "file read" "file write" "file delete" "container list"
  "container create" "container delete" "container type" "keygen rsa" "keygen sm2" "keygen p192" pubkey
  "cert import" "cert export" "cert request" "cert selfsign" "key import" sign verify "encrypt sm2" "encrypt sm4" "decrypt sm2" "decrypt sm4" digest mac
  random transmit "cd write" errstr)
for leaf in "${leaves[@]}"; do
  # shellcheck disable=SC2086
  run $leaf --help
  [[ "$rc" == 0 && "$out" == *"--json"* && "$out" == *"Usage: skftool $leaf"* ]] || fail "$leaf --help"
done
pass "every subcommand has --help and --json (${#leaves[@]} subcommands)"
usage "an unknown subcommand is a usage error" frobnicate
usage "a missing argument is a usage error" label
usage "a bad option value is a usage error" keygen rsa -a A -c C --bits 1000

# --- errstr needs no key
ok "errstr with 0x" errstr 0x0A000024
has "SAR_PIN_INCORRECT"
has "PIN不正确!"
LC_ALL=C ok "the key's text unchanged under LC_ALL=C" errstr 0x0A000024
has "PIN不正确!"
ok "errstr with eight bare hex digits" errstr 0A00002E
has "SAR_APPLICATION_NOT_EXISTS"
ok "errstr with a name" errstr SAR_INDATALENERR --json
has '"code": "0x0A000010"'
has '"text": "输入数据长度错误"'
ok "errstr of a code without a name" errstr 0xFFFFFFFF
has "未知错误"
has "no SAR_ name"
ok "errstr of success" errstr 0
has "SAR_OK"
misused "errstr of garbage" "not a number" errstr nonsense
misused "errstr of a word" "not a number" errstr hello

# --- a bus without keys
start_vkeyd --foreign 046d:c52b
refused "list on a bus without keys fails, and says so" "no key attached" list
[[ -z "$out" ]] || fail "list without keys printed: $out"
ok "list --json without keys is an empty list" list --json
has '"keys": []'
refused "info without a key" "no key attached" info
refused "a wrong -d names the keys there are" "no key named NOPE; no key attached" info -d NOPE
stop_vkeyd
ZEPHSKF_VBUS="$work/gone.sock" refused "no daemon is not no key" "cannot reach vkeyd at $work/gone.sock" list
ZEPHSKF_VBUS="$work/gone.sock" refused "no daemon fails list --json too" "cannot reach vkeyd" list --json
has '"keys": []'
ZEPHSKF_VBUS="$work/gone.sock" refused "no daemon, said by info" "cannot reach vkeyd" info

# --- two keys and a foreign device
start_vkeyd --key "serial=A1,label=KEY,state=$work/a.json" --key serial=B22,label=KEY --foreign 046d:c52b
ok "list shows both keys in bus order" list
[[ "$out" == $'A1\tKEY\nB22\tKEY' ]] || fail "list: $out"
ok "info defaults to the first key" info
has "Serial number         A1"
has "Free space"
ok "info -d picks a key by name" info -d B22 --json
has '"serial_number": "B22"'
has '"SM2"'
ok "--device-label KEY2 is the second key" info --device-label KEY2 --json
has '"serial_number": "B22"'
# --- the common options before the subcommand, and --lib
ok "--json before the subcommand" --json list
has '"name": "B22"'
ok "-d before the subcommand" -d B22 info --json
has '"serial_number": "B22"'
ok "--version" --version
[[ "$out" =~ ^skftool\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version: $out"
SKFTOOL="$SKFTOOL_HW" ok "the hardware build drives the virtual library with --lib" --lib "$VIRTUAL_LIB" list
[[ "$out" == $'A1\tKEY\nB22\tKEY' ]] || fail "list through --lib: $out"
ZEPHSKF_SKFTOOL_LIB="$VIRTUAL_LIB" SKFTOOL="$SKFTOOL_HW" ok "and with ZEPHSKF_SKFTOOL_LIB" info -d B22 --json
has '"serial_number": "B22"'
run --lib "$HARDWARE_LIB" list --json
[[ "$rc" == 0 && "$out" != *'"A1"'* ]] || fail "--lib of the hardware library: $rc $out"
pass "the virtual build drives the hardware library with --lib, which sees no virtual key"
crypto="$(ldd "$SKFTOOL" | awk '/libcrypto/ { print $3 }')"
refused "a library without the function names it" "has no function SKF_EnumDev" --lib "$crypto" list
refused "a library that does not load says so" "cannot load the SKF library $work/none.so" \
  --lib "$work/none.so" list
refused "an unknown key name names the keys attached" "no key named NOPE (attached: A1, B22)" info -d NOPE
refused "KEY21 names no key" SAR_UNKNOWNERR info --device-label KEY21

ok "label sets a GBK label from UTF-8" label -d B22 "测试钥匙"

ok "the new label is listed" list
[[ "$out" == $'A1\tKEY\nB22\t测试钥匙' ]] || fail "list after label: $out"
misused "a label of 33 characters" "at most 32 bytes in GBK" label "$(printf 'x%.0s' $(seq 33))"
misused "a label of 17 Chinese characters takes 34 bytes" "this one takes 34" label "$(printf '钥%.0s' $(seq 17))"
ok "a label of 15 Chinese characters fits" label -d B22 "$(printf '钥%.0s' $(seq 15))"
misused "a label with no GBK form" "no GBK form" label "emoji 🙂"

# --- device authentication
ok "auth with the default key" auth
has "authenticated"
wrong_key="$(secret_file wrong.key 0f0e0d0c0b0a09080706050403020100)"
refused "auth with a wrong key" "device authentication refused" auth --key-file "$wrong_key"
misused "a key that is not 32 hex digits" "32 hex digits" auth --insecure-key 0011
new_key="$(secret_file new.key "00112233 44556677 8899aabb ccddeeff")"
ok "change-auth-key from the default key" change-auth-key -d B22 --new-key-file "$new_key"
lacks "8899aabb"
refused "the default key no longer authenticates" "device authentication refused" auth -d B22
ok "the new key authenticates, read from a descriptor" auth -d B22 --key-fd 3 3<"$new_key"
ok "the other key keeps the default key" auth -d A1
run auth -d B22 --insecure-key 00112233445566778899aabbccddeeff
[[ "$rc" == 0 && "$err" == *"warning: --insecure-key"* ]] || fail "--insecure-key warns"
pass "--insecure-key works and warns"

# --- random
ok "random gives the count asked for" random 32
[[ "$out" =~ ^[0-9a-f]{64}$ ]] || fail "random 32: $out"
first="$out"
ok "random again" random 32
[[ "$out" != "$first" ]] || fail "two random draws are equal"
ok "random into a file" random 5000 -o "$work/r.bin"
[[ "$(stat -c %s "$work/r.bin")" == 5000 ]] || fail "random 5000 wrote $(stat -c %s "$work/r.bin") bytes"
ok "random --json" random 4 --json
has '"random_size": 4'

# --- transmit
ok "transmit get device information" transmit 80 04 00 00 00 00 1e 01
[[ "$out" == 0100* && ${#out} == 572 ]] || fail "transmit answer: $out"
has "$(printf 'A1' | od -An -tx1 | tr -d ' \n')00"
ok "transmit get challenge, record as one word" transmit 8050000000000800 --json
has '"length": 8'
refused "transmit an unknown instruction" 0x0A000004 transmit 80 ff 00 00 00 00 00 00
misused "transmit a record whose Lc lies" "Lc says 5" transmit 80 04 00 00 05 00 00 00
misused "transmit bad hex" "not hex" transmit 80 04 zz

# --- cd write
: >"$work/empty.img"
ok "cd write of an empty image" cd write "$work/empty.img"
has "0 sectors"
head -c 4096 /dev/urandom >"$work/two.img"
# No command of the key carries a whole sector, so an image holding one is refused unsent.
refused "cd write of a two-sector image" "0x0A000004 (unsupported service" cd write "$work/two.img"
[[ "$err" != *SAR_FILEERR* ]] || fail "0x0A000004 from the library is not a file error: $err"
# Below a sector there is nothing the key could take: nothing is sent, and the tool says so.
head -c 1000 /dev/urandom >"$work/part.img"
vkeyd_ctl trace "$work/cd.trace"
refused "cd write of less than a sector" "nothing written" cd write "$work/part.img"
[[ "$out" != *wrote* && "$err" == *"2048-byte sector"* ]] || fail "cd write of 1000 bytes: $out $err"
vkeyd_ctl trace off
! grep -qv "^0 80 04 " "$work/cd.trace" || fail "cd write of 1000 bytes sent: $(cat "$work/cd.trace")"
usage "cd write of a missing file" cd write "$work/missing.img"

# --- wait: only position 0 is watched, so on a bus with one key
stop_vkeyd
start_vkeyd --key "serial=A1,label=KEY,state=$work/a.json"
# Acts once the waiter is watching: a wait looks at the bus once to learn
# what is there, then once per poll, so a second listing answered to one
# client means its first look is over. No other client of the daemon lists.
when_waiting() {
  local watching=""
  for _ in $(seq 400); do
    if "$VKEYD" ctl --socket "$ZEPHSKF_VBUS" clients | awk '$4 >= 2 { found = 1 } END { exit !found }'; then
      watching=1
      break
    fi
    kill -0 "$waiter" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$watching" ]] || fail "the waiter never started watching: $(cat "$work/wait.err")"
  vkeyd_ctl "$@"
}
"$SKFTOOL" wait --timeout 20 >"$work/wait.out" 2>"$work/wait.err" &
waiter=$!
when_waiting unplug 0
wait "$waiter" || fail "wait for removal exited $?: $(cat "$work/wait.out" "$work/wait.err")"
[[ "$(cat "$work/wait.out")" == "removed A1" ]] || fail "wait: $(cat "$work/wait.out")"
pass "wait reports the key pulled out"
rm -f "$work/wait.err"
"$SKFTOOL" wait --timeout 20 --json >"$work/wait.out" 2>"$work/wait.err" &
waiter=$!
when_waiting plug 0
wait "$waiter" || fail "wait for insertion exited $?: $(cat "$work/wait.out" "$work/wait.err")"
grep -q '"event": "inserted"' "$work/wait.out" || fail "wait: $(cat "$work/wait.out")"
pass "wait reports the key plugged in"
refused "wait gives up after its timeout" "within the timeout" wait --timeout 0.3

stop_vkeyd
done_testing
