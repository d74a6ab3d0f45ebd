// What every export does around its own work: argument refusals with their
// debug message, the call lock, and nothing thrown across the C boundary.
#pragma once

#include <cstring>
#include <new>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZEPH_HAS_FORCED_UNWIND 1
#else
#define ZEPH_HAS_FORCED_UNWIND 0
#endif

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

#if defined(_WIN32)
#define ZEPH_EXPORT extern "C"
#else
#define ZEPH_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace zeph {

// The refusal of a failed argument check: the debug message, 0x0A000006.
inline err::Code refuse(const char* fn) {
    try {
        process().debug_null(fn);
    } catch (...) {
    }
    return err::kInvalidParam;
}

// The handle records an outermost call looks up are its own; a call made
// by the lock's holder from inside another shares the outer one's.
class CallRecords {
public:
    explicit CallRecords(bool outermost) : outermost_(outermost) {
        if (outermost_) HandleRegistry::end_call();
    }
    ~CallRecords() {
        if (outermost_) HandleRegistry::end_call();
    }
    CallRecords(const CallRecords&) = delete;
    CallRecords& operator=(const CallRecords&) = delete;

private:
    bool outermost_;
};

// Runs body(), so that nothing it throws crosses the C boundary: memory
// exhaustion gives `out_of_memory`, anything else `failed`. A cancelled or
// exiting thread's forced unwind goes on to its end, the scopes inside
// having given back what they held on the way.
template <class R, class Body>
R shielded(R failed, R out_of_memory, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return out_of_memory;
    } catch (...) {
#if ZEPH_HAS_FORCED_UNWIND
        // A forced unwind is no C++ exception and has no type here; neither
        // it nor another language's exception is ours to end. (Binding it to
        // abi::__forced_unwind& would bind a reference to null.)
        if (abi::__cxa_current_exception_type() == nullptr) throw;
#endif
        return failed;
    }
}

// Runs body(Process&) under the call lock.
template <class Body>
err::Code locked(Body&& body) {
    return shielded(err::kFail, err::kMemory, [&]() -> err::Code {
        Process& p = process();
        const bool outermost = !p.lock().held_by_me();
        LockScope scope(p.lock());
        if (!scope) return err::kLockUnavailable;
        CallRecords records(outermost);
        return body(p);
    });
}

// Runs body(p, container) for a live container handle.
template <class Body>
ULONG with_container(HCONTAINER h, Body&& body) {
    return locked([&](Process& p) {
        HandleRecord* c = p.handles.find(h, HandleKind::container);
        if (c == nullptr) return err::kInvalidHandle;
        return body(p, *c);
    });
}

// Length of a zero-terminated string, reading at most limit + 1 bytes.
inline std::size_t bounded_len(const char* s, std::size_t limit) {
    std::size_t n = 0;
    while (n <= limit && s[n] != '\0') ++n;
    return n;
}

}  // namespace zeph
