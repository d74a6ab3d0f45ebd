// Which holder of the cross-process lock a command comes from, for a bus
// whose far end may run a command late (vkeyd reads a dying client's last
// write after the kernel has handed its lock on). The lock counts the times
// it was taken over from a holder that died; a command sent under an older
// count than one already run comes from a holder that has lost the lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace zeph {

// In the lock's shared memory; atomic_ref only.
struct FenceCells {
    std::uint64_t domain;  // tells locks apart: random, never 0 once set
    std::uint32_t epoch;   // takeovers from dead holders so far
    std::uint32_t unused;
};

struct LockFence {
    std::uint64_t domain = 0;  // 0: no lock held, or one that does not count
    std::uint32_t epoch = 0;
};

// The cells of the lock the calling thread holds; set and cleared by the lock.
inline thread_local FenceCells* held_lock_fence = nullptr;

inline LockFence current_lock_fence() {
    FenceCells* c = held_lock_fence;
    if (c == nullptr) return {};
    return {std::atomic_ref<std::uint64_t>(c->domain).load(std::memory_order_relaxed),
            std::atomic_ref<std::uint32_t>(c->epoch).load(std::memory_order_acquire)};
}

}  // namespace zeph
