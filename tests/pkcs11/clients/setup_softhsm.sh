# Sourced by clients.sh: a SoftHSMv2 token of its own in the work directory.
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir -p "$work/softhsm"
cat >"$SOFTHSM2_CONF" <<EOF
directories.tokendir = $work/softhsm
objectstore.backend = file
log.level = ERROR
EOF
TOKEN=clients USER_PIN=24681357 SO_PIN=13572468 EC_CURVE=prime192v1
softhsm2-util --init-token --free --label "$TOKEN" --so-pin "$SO_PIN" --pin "$USER_PIN" >/dev/null
# pkcs11-tool's self-test decrypts RSA-OAEP with a label, which SoftHSM 2.6
# refuses at C_DecryptInit (CKR_ARGUMENTS_BAD).
cannot test "C_DecryptInit failed: rv = CKR_ARGUMENTS_BAD" \
  "SoftHSM refuses RSA-OAEP with a label (C_DecryptInit: CKR_ARGUMENTS_BAD)"
# A forked child's C_Initialize gets CKR_CRYPTOKI_ALREADY_INITIALIZED from
# SoftHSM 2.6: it keeps the parent's state.
cannot test-fork "failed: rv = CKR_CRYPTOKI_ALREADY_INITIALIZED" \
  "a forked child's C_Initialize gets CKR_CRYPTOKI_ALREADY_INITIALIZED"
cannot hotplug "cannot remove the token" "a software token cannot be removed"
