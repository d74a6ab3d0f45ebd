#include "channel/handles.h"

namespace zeph {

HandleRegistry::~HandleRegistry() {
    for (const void* p : live_) delete static_cast<const HandleRecord*>(p);
}

HandleRecord* HandleRegistry::create(HandleKind kind) {
    auto* r = new HandleRecord{};
    r->kind = kind;
    try {
        live_.insert(r);
    } catch (...) {
        delete r;
        throw;
    }
    return r;
}

HandleRecord* HandleRegistry::find(const void* h, HandleKind kind) const {
    if (h == nullptr || live_.find(h) == live_.end()) return nullptr;
    auto* r = static_cast<HandleRecord*>(const_cast<void*>(h));
    return r->kind == kind ? r : nullptr;
}

HandleRecord* HandleRegistry::find_releasable(const void* h) const {
    if (h == nullptr || live_.find(h) == live_.end()) return nullptr;
    auto* r = static_cast<HandleRecord*>(const_cast<void*>(h));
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
    if (r != nullptr && live_.erase(r) != 0) delete r;
}

}  // namespace zeph
