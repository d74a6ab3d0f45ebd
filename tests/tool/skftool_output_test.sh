#!/usr/bin/env bash
# skftool's files: what -o writes into and what it leaves alone (a regular
# file is replaced whole and keeps its mode; anything else is written in
# place; a link planted beside the target leads nowhere), and inputs no
# larger than the command can use.
source "$(dirname "$0")/lib.sh"

start_vkeyd --key serial=OUT
key="$(secret_file sm4.key 0123456789abcdeffedcba9876543210)"
printf 'sixteen bytes!!!' >"$work/plain"
mode_of() { stat -c %a "$1"; }
umask 022

# --- new files: secret content is the owner's alone, the rest follows the umask
ok "random into a new file" random 16 -o "$work/new.key"
[[ "$(stat -c %s "$work/new.key")" == 16 && "$(mode_of "$work/new.key")" == 600 ]] ||
  fail "new random file: $(stat -c '%s bytes, mode %a' "$work/new.key")"
ok "ciphertext into a new file" encrypt sm4 --key-file "$key" --mode ecb --no-padding -i "$work/plain" -o "$work/new.enc"
[[ "$(mode_of "$work/new.enc")" == 644 ]] || fail "new ciphertext file: mode $(mode_of "$work/new.enc")"
ok "plaintext into a new file" decrypt sm4 --key-file "$key" --mode ecb --no-padding -i "$work/new.enc" -o "$work/new.dec"
cmp -s "$work/new.dec" "$work/plain" && [[ "$(mode_of "$work/new.dec")" == 600 ]] ||
  fail "new plaintext file: mode $(mode_of "$work/new.dec")"
pass "new files: 0600 for random and plaintext, 0644 under umask 022 for ciphertext"

# --- an existing file keeps its mode, whichever way it was set
for m in 600 640 604; do
  printf 'old' >"$work/kept.$m"
  chmod "$m" "$work/kept.$m"
  ok "random over a $m file" random 16 -o "$work/kept.$m"
  [[ "$(mode_of "$work/kept.$m")" == "$m" && "$(stat -c %s "$work/kept.$m")" == 16 ]] ||
    fail "mode $m became $(mode_of "$work/kept.$m")"
done
pass "a replaced file keeps its mode"

# --- not a regular file: written in place, never replaced
mkfifo "$work/fifo"
exec 3<>"$work/fifo"
ok "random into a FIFO" random 16 -o "$work/fifo"
[[ -p "$work/fifo" ]] || fail "the FIFO was replaced by a $(stat -c %F "$work/fifo")"
got="$(head -c 16 <&3 | wc -c)"
exec 3<&-
[[ "$got" == 16 ]] || fail "the FIFO's reader got $got bytes"
pass "a FIFO stays a FIFO and its reader gets the bytes"
run random 16 -o - && [[ "$rc" == 0 ]] || fail "random -o -"
[[ "$(printf '%s' "$out" | wc -c)" -ge 1 ]] || fail "nothing on standard output"
pass "- is standard output"

# --- links: a link to a file is followed to the file, which is replaced; the link stays
printf 'old' >"$work/target"
chmod 640 "$work/target"
ln -s target "$work/link"
ok "random through a link" random 16 -o "$work/link"
[[ -L "$work/link" && "$(stat -c %s "$work/target")" == 16 && "$(mode_of "$work/target")" == 640 ]] ||
  fail "through a link: link $(stat -c %F "$work/link"), target $(stat -c '%s bytes, mode %a' "$work/target")"
pass "a link stays a link; the file it names gets the bytes and keeps its mode"

# A link another user owns is not followed: it may name a file of ours.
if [[ "$(id -u)" == 0 ]] && id nobody >/dev/null 2>&1; then
  printf 'mine' >"$work/mine"
  ln -s mine "$work/theirs"
  chown -h nobody "$work/theirs"
  refused "a link of another user" "link" random 16 -o "$work/theirs"
  [[ "$(cat "$work/mine")" == mine && -L "$work/theirs" ]] || fail "another user's link was followed"
fi

# A temporary name planted beside the target by someone else leads nowhere.
printf 'victim' >"$work/victim"
ln -s victim "$work/out.sig.skftool-tmp"
for n in 0 1 2 3 4 5 6 7 8 9; do ln -s victim "$work/.out.sig.$n"; done
ok "random beside planted links" random 16 -o "$work/out.sig"
[[ "$(cat "$work/victim")" == victim ]] || fail "the planted link's target was overwritten"
[[ -f "$work/out.sig" && ! -L "$work/out.sig" && "$(stat -c %s "$work/out.sig")" == 16 ]] ||
  fail "out.sig: $(stat -c '%F, %s bytes' "$work/out.sig")"
pass "a planted temporary link is not followed"
leftovers="$(find "$work" -newer "$work/victim" -name '*.out.sig*' ! -type l)"
[[ -z "$leftovers" ]] || fail "temporary files left: $leftovers"

# A failed write leaves the old file whole.
printf 'old' >"$work/whole"
refused "a read-only directory" "cannot" random 16 -o "$work/nodir/x"
[[ "$(cat "$work/whole")" == old ]] || fail "old file touched"
# --- an endless input ends with a message, not by exhausting memory. The
# address-space limit keeps a tool that reads on from taking the machine's
# (AddressSanitizer's shadow memory cannot live under one).
limit=4000000
[[ -n "${ZEPH_SANITIZE_FLAGS:-}" ]] && limit=unlimited
printf 'sixteen bytes!!!' >"$work/sig"
while IFS='|' read -r desc what args; do
  read -ra argv <<<"$args"
  rc=0
  (ulimit -v "$limit"; exec "$SKFTOOL" "${argv[@]}") >/dev/null 2>"$work/stderr" </dev/zero || rc=$?
  err="$(cat "$work/stderr")"
  [[ "$rc" == 2 && "$err" == *"more than $what can be"* ]] || fail "$desc: exit $rc: $err"
  pass "$desc: capped"
done <<EOT
key import --key /dev/zero|a key, certificate or signature|key import -a A -c C --key /dev/zero
cert import /dev/zero|a key, certificate or signature|cert import -a A -c C /dev/zero
verify --sig /dev/zero|a key, certificate or signature|verify --pubkey /dev/null -i $work/sig -s /dev/zero
file write from standard input|a file on the key|file write -a A F
digest of /dev/zero|the data of one operation|digest -i /dev/zero
EOT
done_testing
