// The frame every entry point runs in: the module of this process found,
// its lock taken for the call, the session and its slot looked up, and
// nothing thrown across.
#pragma once

#include <memory>
#include <new>

#include "state.h"

namespace zeph::p11 {

// The module of this process; nothing before C_Initialize, after
// C_Finalize, or in a child after fork.
std::shared_ptr<Module> current();

// One call under the module's lock: what f gives, or the code for a module
// not there and for anything thrown.
template <class F>
CK_RV run(F&& f) {
    std::shared_ptr<Module> m = current();
    if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (m->lock->lock() != CKR_OK) return CKR_GENERAL_ERROR;
    CK_RV rv;
    try {
        rv = m->finalized ? CKR_CRYPTOKI_NOT_INITIALIZED : f(*m);
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    m->lock->unlock();
    return rv;
}

// A call on an open session whose token is there.
template <class F>
CK_RV with_session(CK_SESSION_HANDLE h, F&& f) {
    return run([&](Module& m) -> CK_RV {
        auto it = m.sessions.find(h);
        if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        Slot* s = m.slot(it->second.slot);
        if (s == nullptr || !s->present) return CKR_DEVICE_REMOVED;
        key_logged_out();
        const CK_RV rv = f(m, it->second, *s);
        // The key's login is shared by every program using it: when another
        // one ended it, this one's sessions are logged out too.
        if (key_logged_out() && s->user != kNobody) logout(m, *s, false);
        // The key may have gone: a look tells, and ends its sessions.
        if (rv == CKR_DEVICE_ERROR) {
            refresh_slots(m);
            if (m.sessions.count(h) == 0 || !s->present) return CKR_DEVICE_REMOVED;
        }
        return rv;
    });
}

// A call that answers rv for any open session whose token is there.
inline CK_RV session_answer(CK_SESSION_HANDLE h, CK_RV rv) {
    return with_session(h, [rv](Module&, Session&, Slot&) { return rv; });
}

}  // namespace zeph::p11
