// The operation calls: encrypt, decrypt, sign, verify and digest in one
// part or several, random numbers, and the calls the module does not offer.
#include "entry.h"
#include "p11.h"
#include "state.h"

namespace zeph::p11 {
namespace {

// The start of every later step of an operation: it must be running, and
// bad arguments end it.
CK_RV operation_step(Operation& op, bool arguments_ok) {
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!arguments_ok) {
        op.reset();
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

}  // namespace
}  // namespace zeph::p11

using namespace zeph::p11;

extern "C" {

#define ZEPH_OP_INIT(name, field, use)                                                          \
    CK_RV name(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {              \
        return ZEPH_SESSION_CALL(h, { return op_init(m, session, session.field, use, mech, key); }); \
    }
ZEPH_OP_INIT(C_EncryptInit, encrypt, Use::encrypt)
ZEPH_OP_INIT(C_DecryptInit, decrypt, Use::decrypt)
ZEPH_OP_INIT(C_SignInit, sign, Use::sign)
ZEPH_OP_INIT(C_VerifyInit, verify, Use::verify)
#undef ZEPH_OP_INIT

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
    return ZEPH_SESSION_CALL(h, { return op_init(m, session, session.digest, Use::digest, mech, 0); });
}

// One-part operations: the update and the final step in one, with the final
// step's length convention (a size query changes nothing).
#define ZEPH_OP_ONESHOT(name, field, use)                                                                    \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) { \
        return ZEPH_SESSION_CALL(h, {                                                                        \
            Operation& op = session.field;                                                                   \
            if (CK_RV rv = operation_step(op, out_len != nullptr && (in != nullptr || in_len == 0)); rv != CKR_OK) \
                return rv;                                                                                   \
            /* A size query before the real call must not feed the input twice. */                      \
            if (!op.fed) {                                                                                   \
                if (CK_RV rv = op_update(m, session, op, use, in, in_len, nullptr, nullptr); rv != CKR_OK)  \
                    return rv;                                                                               \
                op.fed = true;                                                                               \
            }                                                                                                \
            return op_final(m, session, op, use, out, out_len);                                              \
        });                                                                                                  \
    }
ZEPH_OP_ONESHOT(C_Encrypt, encrypt, Use::encrypt)
ZEPH_OP_ONESHOT(C_Decrypt, decrypt, Use::decrypt)
ZEPH_OP_ONESHOT(C_Sign, sign, Use::sign)
ZEPH_OP_ONESHOT(C_Digest, digest, Use::digest)
#undef ZEPH_OP_ONESHOT

#define ZEPH_OP_UPDATE_OUT(name, field, use)                                                                 \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) { \
        return ZEPH_SESSION_CALL(h, {                                                                        \
            Operation& op = session.field;                                                                   \
            if (CK_RV rv = operation_step(op, out_len != nullptr && (in != nullptr || in_len == 0)); rv != CKR_OK) \
                return rv;                                                                                   \
            return op_update(m, session, op, use, in, in_len, out, out_len);                                 \
        });                                                                                                  \
    }
ZEPH_OP_UPDATE_OUT(C_EncryptUpdate, encrypt, Use::encrypt)
ZEPH_OP_UPDATE_OUT(C_DecryptUpdate, decrypt, Use::decrypt)
#undef ZEPH_OP_UPDATE_OUT

#define ZEPH_OP_UPDATE(name, field, use)                                                   \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {                    \
        return ZEPH_SESSION_CALL(h, {                                                      \
            Operation& op = session.field;                                                 \
            if (CK_RV rv = operation_step(op, in != nullptr || in_len == 0); rv != CKR_OK) \
                return rv;                                                                 \
            return op_update(m, session, op, use, in, in_len, nullptr, nullptr);          \
        });                                                                                \
    }
ZEPH_OP_UPDATE(C_SignUpdate, sign, Use::sign)
ZEPH_OP_UPDATE(C_VerifyUpdate, verify, Use::verify)
ZEPH_OP_UPDATE(C_DigestUpdate, digest, Use::digest)
#undef ZEPH_OP_UPDATE

#define ZEPH_OP_FINAL(name, field, use)                                                \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {          \
        return ZEPH_SESSION_CALL(h, {                                                  \
            Operation& op = session.field;                                             \
            if (CK_RV rv = operation_step(op, out_len != nullptr); rv != CKR_OK)       \
                return rv;                                                             \
            return op_final(m, session, op, use, out, out_len);                        \
        });                                                                            \
    }
ZEPH_OP_FINAL(C_EncryptFinal, encrypt, Use::encrypt)
ZEPH_OP_FINAL(C_DecryptFinal, decrypt, Use::decrypt)
ZEPH_OP_FINAL(C_SignFinal, sign, Use::sign)
ZEPH_OP_FINAL(C_DigestFinal, digest, Use::digest)
#undef ZEPH_OP_FINAL

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return ZEPH_SESSION_CALL(h, {
        Operation& op = session.verify;
        if (CK_RV rv = operation_step(op, (data != nullptr || len == 0) && sig != nullptr); rv != CKR_OK) return rv;
        if (CK_RV rv = op_update(m, session, op, Use::verify, data, len, nullptr, nullptr); rv != CKR_OK) return rv;
        return op_verify_final(m, session, op, sig, sig_len);
    });
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return ZEPH_SESSION_CALL(h, {
        Operation& op = session.verify;
        if (CK_RV rv = operation_step(op, sig != nullptr); rv != CKR_OK) return rv;
        return op_verify_final(m, session, op, sig, sig_len);
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    return ZEPH_SESSION_CALL(h, {
        if (!session.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (find_object(m, session, key) == nullptr) return CKR_KEY_HANDLE_INVALID;
        return CKR_KEY_INDIGESTIBLE;
    });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_OPERATION_NOT_INITIALIZED;);
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_OPERATION_NOT_INITIALIZED;);
}
#define ZEPH_DUAL(name)                                                                     \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {    \
        return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);    \
    }
ZEPH_DUAL(C_DigestEncryptUpdate)
ZEPH_DUAL(C_DecryptDigestUpdate)
ZEPH_DUAL(C_SignEncryptUpdate)
ZEPH_DUAL(C_DecryptVerifyUpdate)
#undef ZEPH_DUAL

CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG) {
    return ZEPH_SESSION_CALL(h, {
        (void)session;
        if (seed == nullptr) return CKR_ARGUMENTS_BAD;
        return CKR_RANDOM_SEED_NOT_SUPPORTED;
    });
}
CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    return ZEPH_SESSION_CALL(h, {
        if (out == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
        return random_bytes(m, session, out, len);
    });
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE h) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_PARALLEL;);
}
CK_RV C_CancelFunction(CK_SESSION_HANDLE h) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_PARALLEL;);
}

}  // extern "C"
