// Sessions and logins: sessions opened and closed, the login that a token's
// sessions share, and the PINs set and changed.
#include <cstring>

#include "entry.h"
#include "p11.h"
#include "state.h"

namespace zeph::p11 {

// Ends the login in the module's own state, and on the key too if clear_key is set. Callers pass
// false after the key has refused a PIN, since the key has then already logged that user out.
void logout(Module& m, Slot& s, bool clear_key) {
    if (clear_key && s.user != kNobody && s.app != nullptr) SKF_ClearSecureState(s.app);
    s.user = kNobody;
    s.so_pin.clear();
    drop_private_session_objects(m, s.id);
}

// Counts a slot's open sessions, or only its read-only ones. Zero marks the first or last session
// of a token; the read-only count decides whether the SO may log in.
std::size_t sessions_of(const Module& m, CK_SLOT_ID id, bool read_only_only) {
    std::size_t n = 0;
    for (const auto& [h, s] : m.sessions)
        if (s.slot == id && (!read_only_only || !(s.flags & CKF_RW_SESSION))) ++n;
    return n;
}

void close_session(Module& m, CK_SESSION_HANDLE h) {
    auto it = m.sessions.find(h);
    if (it == m.sessions.end()) return;
    // Copied before the erase, which invalidates the iterator; the slot is still needed to see
    // whether any session remains.
    const CK_SLOT_ID id = it->second.slot;
    drop_session_objects(m, h);
    m.sessions.erase(it);
    // The login belongs to the token's sessions: it ends with the last one.
    if (sessions_of(m, id) == 0)
        if (Slot* s = m.slot(id)) logout(m, *s);
}

namespace {

// A PIN as the key takes it: at most 16 bytes, no zero byte inside.
CK_RV check_pin(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (len < kMinPin || len > kMaxPin) return CKR_PIN_LEN_RANGE;
    // The PIN is handed on as a C string, so a zero byte would cut it short and a different PIN
    // would be tried.
    if (std::memchr(pin, 0, len) != nullptr) return CKR_PIN_INVALID;
    return CKR_OK;
}

// Only these two codes mean that the key turned the PIN down. After other errors, such as a failed
// exchange, the login held here is left as it was.
bool pin_refused(ULONG rc) { return rc == SAR_PIN_INCORRECT || rc == SAR_PIN_LOCKED; }

// Logs a user in for the whole slot, not for one session. The context-specific type instead
// verifies the user PIN again within an existing user login and leaves s.user unchanged.
CK_RV login(Module& m, Session&, Slot& s, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    if (type != CKU_USER && type != CKU_SO && type != CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
    if (type == CKU_CONTEXT_SPECIFIC) {
        if (s.user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    } else if (s.user == type) {
        return CKR_USER_ALREADY_LOGGED_IN;
    } else if (s.user != kNobody) {
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    // The SO may not be logged in beside a read-only session. open_session keeps the other half of
    // this rule by refusing read-only sessions while the SO is logged in.
    if (type == CKU_SO && sessions_of(m, s.id, true) != 0) return CKR_SESSION_READ_ONLY_EXISTS;
    if (CK_RV rv = check_pin(pin, len); rv != CKR_OK) return rv;
    Secret secret(pin, len);
    std::vector<char> text = secret.c_str();
    CStrGuard guard{text};
    ULONG retry = 0;
    const ULONG rc = SKF_VerifyPIN(s.app, type == CKU_SO ? ADMIN_TYPE : USER_TYPE, text.data(), &retry);
    // A PIN accepted has all its tries again; a refusal moves the counter, so
    // the flags are asked anew.
    if (rc == SAR_OK && s.pin_flags)
        *s.pin_flags &= type == CKU_SO ? ~(CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED)
                                       : ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    else
        s.pin_flags.reset();
    if (rc != SAR_OK) {
        // A PIN the key refuses logs that user out on the key.
        if (type == CKU_CONTEXT_SPECIFIC && pin_refused(rc)) logout(m, s, false);
        return from_sar(rc);
    }
    if (type == CKU_CONTEXT_SPECIFIC) return CKR_OK;
    s.user = type;
    // Programs that keep a session open all the time log in now and then:
    // a chance to see what others changed.
    s.check_due = true;
    // Kept because init_pin must present the SO PIN to the key again. It is stored only after the
    // key has accepted it, and logout clears it.
    if (type == CKU_SO) s.so_pin = std::move(secret);
    return CKR_OK;
}

CK_RV open_session(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        Slot* s = nullptr;
        if (const CK_RV rv = present_slot(m, id, s); rv != CKR_OK) return rv;
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        // Done before the session is recorded, so a token that cannot be opened leaves no session
        // behind.
        if (const CK_RV rv = open_application(m, *s); rv != CKR_OK) return rv;
        if (!(flags & CKF_RW_SESSION) && s->user == CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
        Session session;
        // Handles come from a running counter, so a closed session's handle is not handed out
        // again to the next one.
        session.handle = m.next_session++;
        session.slot = id;
        // Keeps only the two flags the module acts on; get_session_info reports this stored value,
        // without any other bits the caller passed.
        session.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
        // Another program may have changed the token while this one had it closed.
        if (sessions_of(m, id) == 0) s->check_due = true;
        *out = session.handle;
        m.sessions.emplace(session.handle, std::move(session));
        return CKR_OK;
    });
}

CK_RV close_session_entry(CK_SESSION_HANDLE h) {
    return run([&](Module& m) -> CK_RV {
        // close_session silently ignores an unknown handle, so the error has to be raised here.
        if (m.sessions.count(h) == 0) return CKR_SESSION_HANDLE_INVALID;
        close_session(m, h);
        return CKR_OK;
    });
}

CK_RV close_all_sessions(CK_SLOT_ID id) {
    return run([&](Module& m) -> CK_RV {
        if (m.slot(id) == nullptr) return CKR_SLOT_ID_INVALID;
        // The handles are gathered first because close_session erases from m.sessions, which would
        // break a loop running over it. Closing the last one also ends the login.
        std::vector<CK_SESSION_HANDLE> hs;
        for (auto& [h, s] : m.sessions)
            if (s.slot == id) hs.push_back(h);
        for (CK_SESSION_HANDLE h : hs) close_session(m, h);
        return CKR_OK;
    });
}

CK_RV get_session_info(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return with_session(h, [&](Module&, Session& session, Slot& s) -> CK_RV {
        const bool rw = session.flags & CKF_RW_SESSION;
        info->slotID = session.slot;
        info->flags = session.flags;
        info->ulDeviceError = 0;
        // The state follows the slot's login, so a login through one session shows in all sessions
        // of that token. The SO case needs no read-only variant, as such sessions cannot exist
        // beside an SO login.
        if (s.user == CKU_SO) info->state = CKS_RW_SO_FUNCTIONS;
        else if (s.user == CKU_USER) info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        return CKR_OK;
    });
}

CK_RV login_entry(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return with_session(h, [&](Module& m, Session& session, Slot& s) { return login(m, session, s, type, pin, len); });
}

CK_RV logout_entry(CK_SESSION_HANDLE h) {
    return with_session(h, [&](Module& m, Session&, Slot& s) -> CK_RV {
        if (s.user == kNobody) return CKR_USER_NOT_LOGGED_IN;
        logout(m, s);
        return CKR_OK;
    });
}

// Sets a new user PIN by unblocking it with the SO PIN remembered at login, so it works only
// during an SO login and in a read-write session.
CK_RV init_pin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return with_session(h, [&](Module&, Session& session, Slot& s) -> CK_RV {
        if (s.user != CKU_SO || !(session.flags & CKF_RW_SESSION)) return CKR_USER_NOT_LOGGED_IN;
        if (CK_RV rv = check_pin(pin, len); rv != CKR_OK) return rv;
        Secret fresh(pin, len);
        std::vector<char> admin = s.so_pin.c_str(), user = fresh.c_str();
        CStrGuard g1{admin}, g2{user};
        ULONG retry = 0;
        // The call may change the try counters whether it succeeds or not, so the cached flags are
        // dropped first; get_token_info reads them again when next asked.
        s.pin_flags.reset();
        return from_sar(SKF_UnblockPIN(s.app, admin.data(), user.data(), &retry));
    });
}

CK_RV set_pin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin, CK_ULONG new_len) {
    return with_session(h, [&](Module& m, Session& session, Slot& s) -> CK_RV {
        if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
        // An old PIN of impossible length cannot be the current one, so it is answered as
        // incorrect without using up a try on the key. A bad length in the new PIN is reported as
        // such.
        if (CK_RV rv = check_pin(old_pin, old_len); rv != CKR_OK) return rv == CKR_PIN_LEN_RANGE ? CKR_PIN_INCORRECT : rv;
        if (CK_RV rv = check_pin(new_pin, new_len); rv != CKR_OK) return rv;
        Secret old_secret(old_pin, old_len), new_secret(new_pin, new_len);
        std::vector<char> o = old_secret.c_str(), n = new_secret.c_str();
        CStrGuard g1{o}, g2{n};
        ULONG retry = 0;
        // The login decides which PIN changes: the SO's while the SO is logged in, otherwise the
        // user's, even when nobody is logged in.
        const bool so = s.user == CKU_SO;
        s.pin_flags.reset();
        const ULONG rc = SKF_ChangePIN(s.app, so ? ADMIN_TYPE : USER_TYPE, o.data(), n.data(), &retry);
        if (rc != SAR_OK) {
            // The old PIN is verified first; refused, it logs that user out on the key.
            if (pin_refused(rc) && s.user == (so ? CKU_SO : CKU_USER)) logout(m, s, false);
            return from_sar(rc);
        }
        // Replaces the remembered SO PIN, or a later init_pin in this login would present the old
        // one and be refused.
        if (so) s.so_pin = std::move(new_secret);
        return CKR_OK;
    });
}

}  // namespace
}  // namespace zeph::p11

using namespace zeph::p11;

extern "C" {

CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) { return init_pin(h, pin, len); }
CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR o, CK_ULONG ol, CK_UTF8CHAR_PTR n, CK_ULONG nl) {
    return set_pin(h, o, ol, n, nl);
}
// The application pointer and the notify callback are accepted, but open_session does not use
// them, so no callback is ever made through them.
CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
    return open_session(id, flags, app, notify, out);
}
CK_RV C_CloseSession(CK_SESSION_HANDLE h) { return close_session_entry(h); }
CK_RV C_CloseAllSessions(CK_SLOT_ID id) { return close_all_sessions(id); }
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) { return get_session_info(h, info); }
// Saving and restoring an operation's state is not offered; this function and the next leave the
// caller's buffers untouched.
CK_RV C_GetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return login_entry(h, type, pin, len);
}
CK_RV C_Logout(CK_SESSION_HANDLE h) { return logout_entry(h); }

}  // extern "C"
