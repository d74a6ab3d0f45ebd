#include "channel/handles.h"

#include <algorithm>

namespace zeph {

namespace {

// Few records per call (an application, a container, a key); the vector keeps
// its room between calls, so noting them does not allocate.
thread_local std::vector<const HandleRecord*> call_records;

void note(const HandleRecord* r) {
    if (std::find(call_records.begin(), call_records.end(), r) == call_records.end()) call_records.push_back(r);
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
    std::erase(call_records, r);
    // Kept, never freed: the address must not come back as another handle.
    *r = HandleRecord{};
    r->kind = HandleKind::closed;
}

bool HandleRegistry::call_records_live() {
    return std::none_of(call_records.begin(), call_records.end(),
                        [](const HandleRecord* r) { return r->kind == HandleKind::closed; });
}

void HandleRegistry::end_call() { call_records.clear(); }

}  // namespace zeph
