#include "frame/call_lock.h"

#include <atomic>

namespace zeph {

namespace {

template <class T>
T load(T& cell) {
    return std::atomic_ref<T>(cell).load();
}

template <class T>
void store(T& cell, T v) {
    std::atomic_ref<T>(cell).store(v);
}

}  // namespace

// The identity where the platform has one; it keeps it itself, anew in a
// forked child. Else the start time, which asking for costs system calls.
std::uint64_t CallLock::my_mark() {
    if (const std::uint64_t id = process_.identity(); id != 0) return id;
    if (!my_start_known_) {
        my_start_ = process_.start_time(process_.current_pid());
        my_start_known_ = true;
    }
    return my_start_;
}

// The mark kept for `pid`, 0 for none: a tag of another PID is a mark left
// for someone else (a build that keeps none has set the cell since).
std::uint64_t CallLock::kept_mark(std::uint32_t pid, std::uint32_t& tag, std::uint64_t& mark) {
    return starts_ != nullptr && load(tag) == pid ? load(mark) : 0;
}

bool CallLock::running(std::uint32_t pid, std::uint32_t& tag, std::uint64_t& mark) {
    const std::uint64_t kept = kept_mark(pid, tag, mark);
    // An identity tells the process apart without its PID, which may name
    // another process, or none, in this PID namespace.
    if (kept != 0) {
        const ProcessInfo::Presence there = process_.presence(kept);
        if (there != ProcessInfo::Presence::unknown) return there == ProcessInfo::Presence::present;
    }
    if (!process_.alive(pid)) return false;
    const std::uint64_t now = kept != 0 ? process_.start_time(pid) : 0;
    return now == 0 || now == kept;
}

bool CallLock::is_me(std::uint32_t pid, std::uint32_t& tag, std::uint64_t& mark) {
    if (pid != process_.current_pid()) return false;
    const std::uint64_t kept = kept_mark(pid, tag, mark);
    return kept == 0 || kept == my_mark();
}

bool CallLock::busy_owner_running(std::uint32_t pid) {
    if (starts_ == nullptr) return process_.alive(pid);
    return running(pid, starts_->busy_pid, starts_->busy_start);
}

bool CallLock::lock_owner_running(std::uint32_t pid) {
    if (starts_ == nullptr) return process_.alive(pid);
    return running(pid, starts_->owner_pid, starts_->owner_start);
}

bool CallLock::busy_owner_is_me(std::uint32_t pid) {
    if (starts_ == nullptr) return pid == process_.current_pid();
    return is_me(pid, starts_->busy_pid, starts_->busy_start);
}

bool CallLock::lock_owner_is_me(std::uint32_t pid) {
    if (starts_ == nullptr) return pid == process_.current_pid();
    return is_me(pid, starts_->owner_pid, starts_->owner_start);
}

// The mark first, then the tag: a reader that finds the tag finds its mark.
void CallLock::note_busy_owner() {
    if (starts_ == nullptr) return;
    store(starts_->busy_start, my_mark());
    store(starts_->busy_pid, process_.current_pid());
}

void CallLock::forget_busy_owner() {
    if (starts_ == nullptr) return;
    // Only its own tag: another session may have tagged the flag meanwhile.
    std::uint32_t me = process_.current_pid();
    std::atomic_ref<std::uint32_t>(starts_->busy_pid).compare_exchange_strong(me, 0);
}

void CallLock::note_lock_owner() {
    if (starts_ == nullptr) return;
    store(starts_->owner_start, my_mark());
    store(starts_->owner_pid, process_.current_pid());
}

void CallLock::forget_lock_owner() {
    if (starts_ != nullptr) store(starts_->owner_pid, std::uint32_t{0});
}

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
        if (lock_.shared_block_size() >= kSharedStartsOffset + sizeof(SharedStarts))
            starts_ = reinterpret_cast<SharedStarts*>(static_cast<unsigned char*>(block) + kSharedStartsOffset);
    }
    if (repair_layout(*cells_)) {
        if (starts_ != nullptr) *starts_ = SharedStarts{};
        wake_pending_ = true;
    }
    // The lock keeps apart the calls of one session only: a busy flag of a
    // live process of another session is its command on the wire, abandoned
    // mutex or not. A flag is cleared only when its owner is gone, or is this
    // process, none of whose threads can be on the wire while this one holds
    // the lock (one died mid-command).
    std::atomic_ref<std::uint64_t> busy(cells_->busy_word);
    std::uint64_t seen = busy.load();
    if (busy_flag(seen) != 0 &&
        (busy_owner_is_me(busy_owner(seen)) || !busy_owner_running(busy_owner(seen))) &&
        busy.compare_exchange_strong(seen, 0))
        wake_pending_ = true;
    if (st == LockStatus::taken_abandoned && cells_->lock_owner != 0 && !lock_owner_running(cells_->owner_pid)) {
        cells_->lock_owner = 0;
        cells_->lock_start_tick = 0;
        forget_lock_owner();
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
