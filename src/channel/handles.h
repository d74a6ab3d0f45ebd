// The records behind every non-device handle, and the registry of the live ones.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "platform/platform.h"

namespace zeph {

enum class HandleKind : std::uint8_t { application = 1, container, session_key, hash, mac, agreement };

struct HandleRecord {
    std::uint32_t agreement_id = 0;  // the key's four bytes, kept as they came
    std::uint32_t alg_id = 0;
    std::uint16_t key_id = 0;
    std::uint16_t container_id = 0;
    std::uint16_t object_id = 0;
    std::uint16_t parent_id = 0;
    DevHandle dev = nullptr;
    HandleKind kind = HandleKind::application;
};

// Callers hand us arbitrary pointers; a handle is dereferenced only once the
// registry has it live and of the expected kind.
class HandleRegistry {
public:
    HandleRegistry() = default;
    ~HandleRegistry();
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    // A zeroed record of the given kind; throws std::bad_alloc.
    HandleRecord* create(HandleKind kind);
    // nullptr unless h is a live record of that kind.
    HandleRecord* find(const void* h, HandleKind kind) const;
    // nullptr unless h is a live record of one of the session-key-like kinds
    // that the release command applies to.
    HandleRecord* find_releasable(const void* h) const;
    void destroy(HandleRecord* r);
    std::size_t live() const { return live_.size(); }

private:
    std::unordered_set<const void*> live_;
};

}  // namespace zeph
