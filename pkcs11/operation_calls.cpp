// The operation calls: encrypt, decrypt, sign, verify and digest in one
// part or several, random numbers, and the calls the module does not offer.
// Each entry point names the session's operation it works on and hands over
// to the step it takes.
#include "entry.h"
#include "p11.h"
#include "state.h"

namespace zeph::p11 {
namespace {

// Which operation of a session a call works on.
using Field = Operation Session::*;

// The start of every later step of an operation: it must be running, and
// bad arguments end it.
CK_RV operation_step(Operation& op, bool arguments_ok) {
    // This test comes first, so bad arguments without a running operation are answered as not
    // initialized, and there is nothing to reset.
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!arguments_ok) {
        // The caller has to start again with the Init call; data fed so far is not carried on.
        op.reset();
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

// The Init calls share this. The member pointer picks the session's operation, so encryption,
// decryption, signing, verifying and digesting each keep their own state and one can be started
// while another runs. Mechanism and key are passed to op_init as they came.
CK_RV init(CK_SESSION_HANDLE h, Field field, Use use, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return with_session(h, [&](Module& m, Session& session, Slot&) {
        return op_init(m, session, session.*field, use, mech, key);
    });
}

// One-part operations: the update and the final step in one, with the final
// step's length convention (a size query changes nothing).
CK_RV one_part(CK_SESSION_HANDLE h, Field field, Use use, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
               CK_ULONG_PTR out_len) {
    // Serves encryption, decryption, signing and digesting, where the result goes to the caller's
    // buffer. Verifying takes its signature as input and has its own function.
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        Operation& op = session.*field;
        // A null input is accepted when its length is 0, so an empty message can be processed. A
        // null out is not an error here, since it is how a caller asks for the size; a null
        // out_len is, and ends the operation.
        if (CK_RV rv = operation_step(op, out_len != nullptr && (in != nullptr || in_len == 0)); rv != CKR_OK)
            return rv;
        // A size query before the real call must not feed the input twice.
        if (!op.fed) {
            // The update gets no output buffer, so output is given only by op_final below. fed is
            // set only after success. For example, C_Sign with a null buffer feeds the data and
            // reports the size; the second C_Sign finds fed set, ignores its input and goes
            // straight to op_final.
            if (CK_RV rv = op_update(m, session, op, use, in, in_len, nullptr, nullptr); rv != CKR_OK) return rv;
            op.fed = true;
        }
        return op_final(m, session, op, use, out, out_len);
    });
}

// An update that gives output (encryption and decryption); out is null for
// the others.
CK_RV update(CK_SESSION_HANDLE h, Field field, Use use, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out = nullptr,
             CK_ULONG_PTR out_len = nullptr, bool gives_output = false) {
    // Shared by the update calls of all five operations. It does not touch fed, which belongs to
    // the one-part calls, and each call passes its input on, so the parts must come in message
    // order.
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        Operation& op = session.*field;
        // Signing, verifying and digesting leave gives_output false and may pass no out_len.
        // Encryption and decryption must pass one, or the operation ends; a null out still goes
        // through to op_update.
        const bool ok = (in != nullptr || in_len == 0) && (!gives_output || out_len != nullptr);
        if (CK_RV rv = operation_step(op, ok); rv != CKR_OK) return rv;
        return op_update(m, session, op, use, in, in_len, out, out_len);
    });
}

// Sets gives_output, which makes out_len required. Encryption and decryption must come through
// here and not call update directly, or a null out_len would pass the check.
CK_RV update_out(CK_SESSION_HANDLE h, Field field, Use use, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                 CK_ULONG_PTR out_len) {
    return update(h, field, use, in, in_len, out, out_len, true);
}

// Ends an operation fed by update calls. Only out_len is required: a null out is handed on as a
// size query.
CK_RV final_step(CK_SESSION_HANDLE h, Field field, Use use, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        Operation& op = session.*field;
        if (CK_RV rv = operation_step(op, out_len != nullptr); rv != CKR_OK) return rv;
        return op_final(m, session, op, use, out, out_len);
    });
}

// Needs no fed flag: there is no output and so no size query, and one call both feeds the data and
// checks the signature. If the update fails, its error is returned and the signature is not looked
// at.
CK_RV verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        Operation& op = session.verify;
        // Empty data may be null, but the signature may not, whatever its length. Either mistake
        // ends the operation.
        if (CK_RV rv = operation_step(op, (data != nullptr || len == 0) && sig != nullptr); rv != CKR_OK) return rv;
        if (CK_RV rv = op_update(m, session, op, Use::verify, data, len, nullptr, nullptr); rv != CKR_OK) return rv;
        return op_verify_final(m, session, op, sig, sig_len);
    });
}

// Checks the signature over data already given through C_VerifyUpdate. The length of the signature
// is left to op_verify_final.
CK_RV verify_final(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        Operation& op = session.verify;
        if (CK_RV rv = operation_step(op, sig != nullptr); rv != CKR_OK) return rv;
        return op_verify_final(m, session, op, sig, sig_len);
    });
}

CK_RV digest_key(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        // Tested directly and not through operation_step, because there are no pointers to check.
        // None of the answers here resets the digest, so it can go on with further updates after a
        // refused key.
        if (!session.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
        // An unknown handle, or a private object while the user is not logged in, is told apart
        // from a key that exists: the first gets CKR_KEY_HANDLE_INVALID, the second
        // CKR_KEY_INDIGESTIBLE. No key is ever digested.
        if (find_object(m, session, key) == nullptr) return CKR_KEY_HANDLE_INVALID;
        return CKR_KEY_INDIGESTIBLE;
    });
}

// The seed is not used: a null one is a bad argument, and any other is answered as not supported.
// The length is not looked at, so a null seed of length 0 is refused too.
CK_RV seed_random(CK_SESSION_HANDLE h, CK_BYTE_PTR seed) {
    return with_session(h, [&](Module&, Session&, Slot&) -> CK_RV {
        return seed == nullptr ? CKR_ARGUMENTS_BAD : CKR_RANDOM_SEED_NOT_SUPPORTED;
    });
}

CK_RV generate_random(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        // A null buffer is accepted for a request of 0 bytes.
        if (out == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
        return random_bytes(m, session, out, len);
    });
}

}  // namespace
}  // namespace zeph::p11

using namespace zeph::p11;

extern "C" {

// The member pointer and the Use value must name the same operation here and in the calls below.
// The compiler cannot catch a mismatch, which would run one operation on the state of another.
CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return init(h, &Session::encrypt, Use::encrypt, mech, key);
}
CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return init(h, &Session::decrypt, Use::decrypt, mech, key);
}
CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return init(h, &Session::sign, Use::sign, mech, key);
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return init(h, &Session::verify, Use::verify, mech, key);
}
CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
    // A digest has no key, so 0 stands in its place.
    return init(h, &Session::digest, Use::digest, mech, 0);
}

// May be called twice after one C_EncryptInit, first with a null out for the size and then with a
// buffer.
CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return one_part(h, &Session::encrypt, Use::encrypt, in, in_len, out, out_len);
}
CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return one_part(h, &Session::decrypt, Use::decrypt, in, in_len, out, out_len);
}
CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return one_part(h, &Session::sign, Use::sign, in, in_len, out, out_len);
}
CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return one_part(h, &Session::digest, Use::digest, in, in_len, out, out_len);
}

// Unlike the three update calls after C_DecryptUpdate, these two can give output with each part.
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return update_out(h, &Session::encrypt, Use::encrypt, in, in_len, out, out_len);
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return update_out(h, &Session::decrypt, Use::decrypt, in, in_len, out, out_len);
}
// No output until C_SignFinal, so the default arguments of update apply.
CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {
    return update(h, &Session::sign, Use::sign, in, in_len);
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {
    return update(h, &Session::verify, Use::verify, in, in_len);
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {
    return update(h, &Session::digest, Use::digest, in, in_len);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return final_step(h, &Session::encrypt, Use::encrypt, out, out_len);
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return final_step(h, &Session::decrypt, Use::decrypt, out, out_len);
}
CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return final_step(h, &Session::sign, Use::sign, out, out_len);
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    return final_step(h, &Session::digest, Use::digest, out, out_len);
}

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return verify(h, data, len, sig, sig_len);
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len) { return verify_final(h, sig, sig_len); }
CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) { return digest_key(h, key); }

// The recover calls answer in pairs: the Init call is not supported, so no such operation can be
// running and the call that would follow it reports one not initialized.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_OPERATION_NOT_INITIALIZED);
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_OPERATION_NOT_INITIALIZED);
}
// This and the next three would join two operations in one pass. They are refused without touching
// either, so a caller can still feed both operations separately.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}

// The length is dropped here because seed_random has no use for it.
CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG) { return seed_random(h, seed); }
CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) { return generate_random(h, out, len); }
// PKCS#11 keeps these two calls from its older parallel functions, and this fixed answer is the
// one it lays down for them.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE h) { return session_answer(h, CKR_FUNCTION_NOT_PARALLEL); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE h) { return session_answer(h, CKR_FUNCTION_NOT_PARALLEL); }

}  // extern "C"
