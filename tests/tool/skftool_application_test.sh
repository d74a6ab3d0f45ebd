#!/usr/bin/env bash
# skftool's application, PIN, file and container subcommands against a real
# vkeyd; PINs never shown, read from files, descriptors or a terminal.
source "$(dirname "$0")/lib.sh"

start_vkeyd --key "serial=APPKEY,state=$work/key.json"
admin="$(secret_file admin.pin "Adm1nSecret")"
user="$(secret_file user.pin "u5erSecret")"
user2="$(secret_file user2.pin "n3wUserPin")"
wrong="$(secret_file wrong.pin "not-the-pin")"

# --- applications
refused "creating an application needs device authentication" SAR_USER_NOT_LOGGED_IN \
  app create APP --admin-pin-file "$admin" --user-pin-file "$user"
ok "app create with --auth" app create APP --auth --admin-pin-file "$admin" --user-pin-file "$user" \
  --admin-retries 5 --user-retries 3
lacks "u5erSecret"
lacks "Adm1nSecret"
refused "the same name again" SAR_APPLICATION_EXISTS \
  app create APP --auth --admin-pin-file "$admin" --user-pin-file "$user"
ok "a second application" app create B --auth --admin-pin-fd 3 --user-pin-fd 4 3<"$admin" 4<"$user"
ok "app list" app list
[[ "$out" == $'APP\nB' ]] || fail "app list: $out"
ok "app list --json" app list --json
has '"applications": ['
refused "an application that does not exist" SAR_APPLICATION_NOT_EXISTS pin info -a NOPE
refused "a PIN longer than the key takes" SAR_PIN_LEN_RANGE \
  app create C --auth --admin-pin-file "$admin" --insecure-user-pin "0123456789abcdefX"

# --- PINs
ok "pin info of a fresh application" pin info -a APP
has "User PIN: 3 of 3 tries left, still the initial PIN"
has "Administrator PIN: 5 of 5 tries left"
refused "a wrong user PIN tells the tries left" "2 tries left" pin verify -a APP --pin-file "$wrong"
run pin verify -a APP --pin-file "$wrong" --json
[[ "$rc" == 1 && "$out" == *'"retries_left": 1'* && "$out" == *'"name": "SAR_PIN_INCORRECT"'* ]] ||
  fail "pin verify --json on refusal"
pass "pin verify --json reports the refusal and the tries left"
ok "pin info --type user after two wrong PINs" pin info -a APP --type user --json
has '"retries_left": 1'
ok "the right PIN restores the tries" pin verify -a APP --pin-file "$user"
has "User PIN verified"
ok "pin info shows them restored" pin info -a APP --type user
has "3 of 3"
# An empty PIN would cost a try each run; refused before anything is sent.
: >"$work/empty.pin"
printf '\n' >"$work/newline.pin"
misused "an empty PIN file" "is empty" pin verify -a APP --pin-file "$work/empty.pin"
misused "a PIN file of just a newline" "is empty" pin verify -a APP --pin-file "$work/newline.pin"
misused "an empty PIN from a descriptor" "is empty" pin verify -a APP --pin-fd 3 3<"$work/newline.pin"
misused "an empty new PIN" "is empty" pin change -a APP --pin-file "$user" --new-pin-file "$work/empty.pin"
ok "the empty PINs cost no try" pin info -a APP --type user
has "3 of 3"
run pin verify -a APP --insecure-pin "u5erSecret"
[[ "$rc" == 0 && "$err" == *"warning: --insecure-pin"* ]] || fail "--insecure-pin"
lacks "u5erSecret"
pass "--insecure-pin works, warns and shows no PIN"

for _ in 1 2 3; do run pin verify -a APP --pin-file "$wrong"; done
refused "three wrong PINs lock the user PIN" SAR_PIN_LOCKED pin verify -a APP --pin-file "$user"
refused "unblock with a wrong administrator PIN" SAR_PIN_INCORRECT \
  pin unblock -a APP --admin-pin-file "$wrong" --new-pin-file "$user2"
ok "unblock with the administrator PIN" pin unblock -a APP --admin-pin-file "$admin" --new-pin-file "$user2"
refused "the old user PIN is gone" SAR_PIN_INCORRECT pin verify -a APP --pin-file "$user"
ok "the new user PIN works" pin verify -a APP --pin-file "$user2"
ok "pin change of the user PIN" pin change -a APP --pin-file "$user2" --new-pin-file "$user"
ok "the changed PIN works" pin verify -a APP --pin-file "$user"
ok "pin change of the administrator PIN" pin change -a APP --type admin --pin-file "$admin" --new-pin-file "$user2"
ok "the new administrator PIN works" pin verify -a APP --type admin --pin-file "$user2"
refused "pin change with a wrong current PIN" SAR_PIN_INCORRECT \
  pin change -a APP --pin-file "$wrong" --new-pin-file "$user2"

# Without a terminal there is nobody to ask.
rc=0
out="$(setsid "$SKFTOOL" pin verify -a APP 2>&1 </dev/null)" || rc=$?
[[ "$rc" == 1 && "$out" == *"no terminal"* ]] || fail "pin verify without a PIN and without a terminal: $out"
pass "no PIN option and no terminal is a clear error"
# On a terminal the PIN is asked for and not echoed.
if command -v script >/dev/null; then
  # Waits, a minute at most, until the terminal's output so far matches.
  shown() { for _ in $(seq 600); do grep -qE "$2" "$1" && return; sleep 0.1; done; }
  # Typed once the prompt is up, as a person would, however long the tool
  # takes to start; the terminal stays open until the tool has answered.
  at_prompt() {
    local keys="$1" answer="$2" screen
    screen="$(mktemp "$work/screen.XXXXXX")"
    ( shown "$screen" "User PIN: "; printf "$keys"; shown "$screen" "$answer" ) |
      script -qefc "$SKFTOOL pin verify -a APP" /dev/null >"$screen" 2>&1 || true
    cat "$screen"
  }
  typed="$(at_prompt 'u5erSecret\r' "verified|skftool:")"
  [[ "$typed" == *"User PIN: "* && "$typed" == *"User PIN verified"* && "$typed" != *"u5erSecret"* ]] ||
    fail "terminal prompt: $typed"
  typed="$(at_prompt 'u5er\x03' "cancelled|verified")"
  [[ "$typed" == *"cancelled"* ]] || fail "Ctrl-C at the prompt: $typed"
  pass "the terminal prompt does not echo the PIN, and Ctrl-C cancels it"

  # A confirmed prompt typed two ways: nothing is set, the tool says why and
  # exits 1. Each entry is typed once its prompt is up.
  confirmed() {
    local cmd="$1" prompt="$2" screen rc=0
    screen="$(mktemp "$work/screen.XXXXXX")"
    ( shown "$screen" "$prompt: "; printf 'F1rstEntry\r'; shown "$screen" "$prompt \(again\): "
      printf 'S3condEntry\r'; shown "$screen" "skftool:|unblocked|created" ) |
      script -qefc "$SKFTOOL $cmd" /dev/null >"$screen" 2>&1 || rc=$?
    echo "rc=$rc"
    cat "$screen"
  }
  typed="$(confirmed "pin unblock -a APP --admin-pin-file $admin" "New user PIN")"
  [[ "$typed" == "rc=1"* && "$typed" == *"the two entries differ"* && "$typed" != *"Entry"* ]] ||
    fail "pin unblock with two different entries: $typed"
  ok "the old user PIN still works after the refused unblock" pin verify -a APP --pin-file "$user"
  typed="$(confirmed "app create T --auth" "Administrator PIN for T")"
  [[ "$typed" == "rc=1"* && "$typed" == *"the two entries differ"* ]] ||
    fail "app create with two different entries: $typed"
  ok "no application was made" app list
  [[ "$out" == $'APP\nB' ]] || fail "app list after the refused create: $out"
  pass "a confirmed terminal prompt typed two ways sets nothing"
fi

# --- files
ok "file create" file create -a APP notes --size 100
ok "file list" file list -a APP
has $'notes\t100 bytes\tread: anyone\twrite: user'
head -c 10000 /dev/urandom >"$work/big.bin"
ok "file write --create makes a file just large enough" file write -a APP big -i "$work/big.bin" --create
ok "file read back whole" file read -a APP big -o "$work/big.back"
cmp "$work/big.bin" "$work/big.back" || fail "big file differs"
pass "10 000 bytes round trip"
ok "file read of a range to standard output" file read -a APP big --offset 300 --size 10
[[ "$out" == "$(tail -c +301 "$work/big.bin" | head -c 10)" ]] || fail "ranged read differs"
printf 'hello' | "$SKFTOOL" file write -a APP notes --offset 20 >/dev/null || fail "file write from standard input"
ok "file read --json" file read -a APP notes --offset 20 --size 5 --json
has '"data": "68656c6c6f"'
refused "a read beyond the file" "offset beyond" file read -a APP notes --offset 101
refused "a write beyond the file" "nothing was written" file write -a APP notes --offset 98 -i "$work/big.bin"
ok "file create of 20000 bytes" file create -a APP fixed --size 20000
head -c 30000 /dev/urandom >"$work/30k.bin"
refused "30000 bytes into a 20000-byte file" "do not fit in fixed (20000 bytes)" file write -a APP fixed -i "$work/30k.bin"
ok "the refused write sent nothing" file read -a APP fixed -o "$work/fixed.back"
cmp -s "$work/fixed.back" <(head -c 20000 /dev/zero) || fail "the refused write changed the file"
head -c 102400 /dev/urandom >"$work/100k.bin"
misused "a file over 64 KiB" "at most 64 KiB" file write -a APP huge -i "$work/100k.bin" --create
refused "the refused file was not created" SAR_FILE_NOT_EXIST file read -a APP huge
ok "file create with rights for the administrator only" file create -a APP secret --size 16 \
  --read-rights admin --write-rights admin
ok "file list shows the rights" file list -a APP --json
has '"read_rights": "admin"'
run pin verify -a APP --type admin --pin-file "$wrong"  # a refusal logs the administrator out
refused "a right the login does not give" SAR_USER_NOT_LOGGED_IN file read -a APP secret
refused "a write that fails says how much was written" "0 of 16 bytes were written" \
  file write -a APP secret -i <(head -c 16 /dev/zero)
run file write -a APP secret -i <(head -c 16 /dev/zero) --json
[[ "$rc" == 1 && "$out" == *'"written": 0'* ]] || fail "file write --json after a failure: $out"
pass "file write --json tells the bytes written before the failure"
ok "--login as administrator gives it" file read -a APP secret --login --login-type admin --pin-file "$user2" -o "$work/s"
ok "file delete" file delete -a APP notes
refused "a deleted file is gone" SAR_FILE_NOT_EXIST file read -a APP notes
misused "a bad rights name" "not a number" file create -a APP x --size 1 --read-rights everybody

# --- containers
ok "container create" container create -a APP one
ok "container create another" container create -a APP two
refused "container create of a name in use" 0x0A00002F container create -a APP one
ok "container list" container list -a APP
[[ "$out" == $'one\tempty\ntwo\tempty' ]] || fail "container list: $out"
ok "container type of an empty container" container type -a APP one --json
has '"type": "empty"'
ok "container delete" container delete -a APP two
ok "container list after the delete" container list -a APP --json
has '"name": "one"'
[[ "$out" != *'"two"'* ]] || fail "two still listed"
refused "container type of a missing container" SAR_FILE_NOT_EXIST container type -a APP two

# --- state survives the daemon; then applications go
stop_vkeyd
start_vkeyd --key "serial=APPKEY,state=$work/key.json"
ok "after a restart the files are there" file read -a APP big -o "$work/big.again"
cmp "$work/big.bin" "$work/big.again" || fail "big file after restart"
refused "deleting an application needs device authentication" SAR_USER_NOT_LOGGED_IN app delete B
ok "app delete with --auth" app delete B --auth
ok "app list after the delete" app list
[[ "$out" == "APP" ]] || fail "app list after delete: $out"

stop_vkeyd
done_testing
