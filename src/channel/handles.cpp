#include "channel/handles.h"

#include <algorithm>

namespace zeph {

namespace {

// Few records per call (an application, a container, a key). A fixed array,
// not a vector: a thread_local with a destructor makes the Windows runtime
// hold the DLL loaded until the thread ends, so FreeLibrary would not unload it.
struct CallRecords {
    static constexpr std::size_t kMax = 16;
    const HandleRecord* at[kMax];
    std::size_t n;
    bool overflowed;  // more than kMax: not tracked, so not trusted after a wait
};
thread_local CallRecords call_records{};

void note(const HandleRecord* r) {
    CallRecords& c = call_records;
    if (std::find(c.at, c.at + c.n, r) != c.at + c.n) return;
    if (c.n == CallRecords::kMax) {
        c.overflowed = true;
        return;
    }
    c.at[c.n++] = r;
}

}  // namespace

HandleRegistry::~HandleRegistry() = default;

HandleRecord* HandleRegistry::create(HandleKind kind) {
    if (used_ == kChunk) {
        chunks_.push_back(std::make_unique<HandleRecord[]>(kChunk));
        used_ = 0;
    }
    HandleRecord* r = &chunks_.back()[used_];
    live_.insert(r);  // may throw; the slot is then taken by the next create()
    ++used_;
    *r = HandleRecord{};
    r->kind = kind;
    note(r);
    return r;
}

HandleRecord* HandleRegistry::live_record(const void* h) const {
    if (h == nullptr || live_.find(h) == live_.end()) return nullptr;
    auto* r = static_cast<HandleRecord*>(const_cast<void*>(h));
    note(r);
    return r;
}

HandleRecord* HandleRegistry::find(const void* h, HandleKind kind) const {
    HandleRecord* r = live_record(h);
    return r != nullptr && r->kind == kind ? r : nullptr;
}

HandleRecord* HandleRegistry::find_releasable(const void* h) const {
    HandleRecord* r = live_record(h);
    if (r == nullptr) return nullptr;
    switch (r->kind) {
        case HandleKind::session_key:
        case HandleKind::hash:
        case HandleKind::mac:
        case HandleKind::agreement:
            return r;
        default:
            return nullptr;
    }
}

void HandleRegistry::destroy(HandleRecord* r) {
    if (r == nullptr || live_.erase(r) == 0) return;
    // A call that closes a record of its own goes on without it.
    CallRecords& c = call_records;
    c.n = static_cast<std::size_t>(std::remove(c.at, c.at + c.n, r) - c.at);
    // Kept, never freed: the address must not come back as another handle.
    *r = HandleRecord{};
    r->kind = HandleKind::closed;
}

bool HandleRegistry::call_records_live() {
    const CallRecords& c = call_records;
    return !c.overflowed &&
           std::none_of(c.at, c.at + c.n, [](const HandleRecord* r) { return r->kind == HandleKind::closed; });
}

void HandleRegistry::end_call() {
    call_records.n = 0;
    call_records.overflowed = false;
}

}  // namespace zeph
