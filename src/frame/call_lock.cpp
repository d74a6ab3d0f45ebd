#include "frame/call_lock.h"

namespace zeph {

bool CallLock::take() {
    const LockStatus st = lock_.acquire();
    if (st == LockStatus::failed) return false;
    if (cells_ == nullptr) {
        // The block stays mapped once the lock is open, so look it up once.
        void* block = lock_.shared_block();
        if (block == nullptr || lock_.shared_block_size() < sizeof(SharedCells)) {
            lock_.release();
            return false;
        }
        cells_ = static_cast<SharedCells*>(block);
    }
    repair_layout(*cells_);
    // Under the lock nobody can be on the wire, so a busy flag left set means
    // its holder died mid-command; likewise a device lock of a dead process.
    if (st == LockStatus::taken_abandoned || (cells_->busy != 0 && !process_.alive(cells_->busy_pid))) {
        cells_->busy = 0;
        cells_->busy_pid = 0;
    }
    if (st == LockStatus::taken_abandoned && cells_->lock_owner != 0 && !process_.alive(cells_->owner_pid)) {
        cells_->lock_owner = 0;
        cells_->lock_start_tick = 0;
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

bool CallLock::enter() {
    if (held_by_me()) {
        ++depth_;
        return true;
    }
    if (!take()) return false;
    depth_ = 1;
    return true;
}

void CallLock::leave() {
    // After a failed resume() the scopes still unwind; they hold nothing.
    if (!held_by_me() || depth_ == 0) return;
    if (--depth_ != 0) return;
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    lock_.release();
}

unsigned CallLock::suspend() {
    const unsigned depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    lock_.release();
    return depth;
}

bool CallLock::resume(unsigned depth) {
    if (!take()) return false;
    depth_ = depth;
    return true;
}

}  // namespace zeph
