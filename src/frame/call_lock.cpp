#include "frame/call_lock.h"

namespace zeph {

bool CallLock::take(std::thread::id me) {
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
    if (repair_layout(*cells_)) wake_pending_ = true;
    // Under the lock nobody can be on the wire, so a busy flag left set means
    // its holder died mid-command; likewise a device lock of a dead process.
    if (cells_->busy != 0 && (st == LockStatus::taken_abandoned || !process_.alive(cells_->busy_pid))) {
        cells_->busy = 0;
        cells_->busy_pid = 0;
        wake_pending_ = true;
    }
    if (st == LockStatus::taken_abandoned && cells_->lock_owner != 0 && !process_.alive(cells_->owner_pid)) {
        cells_->lock_owner = 0;
        cells_->lock_start_tick = 0;
        wake_pending_ = true;
    }
    owner_.store(me, std::memory_order_relaxed);
    return true;
}

void CallLock::release() {
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
    const bool wake = wake_pending_;
    wake_pending_ = false;
    lock_.release();
    if (wake) lock_.wake_all();
}

bool CallLock::enter() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return true;
    }
    if (!take(me)) return false;
    depth_ = 1;
    return true;
}

void CallLock::leave() {
    // After a failed resume() the scopes still unwind; they hold nothing.
    if (!held_by_me() || depth_ == 0) return;
    if (--depth_ != 0) return;
    release();
}

unsigned CallLock::suspend() {
    const unsigned depth = depth_;
    depth_ = 0;
    release();
    return depth;
}

bool CallLock::resume(unsigned depth) {
    if (!take(std::this_thread::get_id())) return false;
    depth_ = depth;
    return true;
}

}  // namespace zeph
