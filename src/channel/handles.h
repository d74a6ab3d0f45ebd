// The records behind every non-device handle, and the registry of the live ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace zeph {

enum class HandleKind : std::uint8_t { closed = 0, application, container, session_key, hash, mac, agreement };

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
//
// A handle is its record's address, and an address is never handed out
// twice: a closed record is wiped and kept, never freed, so a stale handle
// cannot name a later object (a generation would have to live in the handle
// value, which every creating function hands out as the record itself). The
// cost is one small record per handle ever made.
//
// The records a call has looked up are noted for its thread, so that a wait
// that lets the call lock go can tell, once it has it back, whether another
// thread closed one of them meanwhile.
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
    // Closes the record for good; its handle is refused from now on.
    void destroy(HandleRecord* r);
    std::size_t live() const { return live_.size(); }

    // False when a record that this thread's running call has looked up or
    // made has been closed since.
    static bool call_records_live();
    // Forgets the records of this thread's call; at the start and the end of
    // each outermost call.
    static void end_call();

private:
    static constexpr std::size_t kChunk = 128;

    HandleRecord* live_record(const void* h) const;

    std::unordered_set<const void*> live_;
    std::vector<std::unique_ptr<HandleRecord[]>> chunks_;
    std::size_t used_ = kChunk;  // records taken from the last chunk
};

}  // namespace zeph
