// The cross-process lock as a named mutex, and the shared block as a data
// section that the loader maps shared into every process using this module.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

// The shared section: the block at its start, then the words of the
// wake-up (std::atomic_ref only): its epoch, and whether anyone may sleep.
struct SharedSection {
    alignas(16) unsigned char block[kSharedBlockSize];
    std::uint32_t wake_seq;
    std::uint32_t wake_sleepers;
};

// Initialised (not common) data, so that the section carries its bytes and
// its shared flag; the loader gives it zero-filled to the first process.
SharedSection g_shared __attribute__((section(".VRAN_OT"), shared)) = {};

// A label that cannot be stamped is simply missing: the lock works without it.
bool stamp_low_integrity_label(HANDLE mutex) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kLowIntegrityLabel, SDDL_REVISION_1, &sd, nullptr))
        return false;
    PACL sacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    bool ok = GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted) && present && sacl != nullptr &&
              SetSecurityInfo(mutex, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              sacl) == ERROR_SUCCESS;
    LocalFree(sd);
    return ok;
}

}  // namespace

MutexLock::MutexLock(std::string name, std::uint32_t wait_ms, std::unique_ptr<DebugOut> debug)
    : name_(std::move(name)), wake_name_(name_ + ".wake"), wait_ms_(wait_ms),
      debug_(debug ? std::move(debug) : make_debug_out()) {}

MutexLock::~MutexLock() {
    // A process state torn down while held (it never is in the DLL) must not
    // leave the handle open.
    if (held_ != nullptr) release();
}

LockStatus MutexLock::acquire() {
    // Opened or created at each call, and closed at release, so that the lock
    // holds no handle between calls.
    HANDLE m = CreateMutexA(nullptr, FALSE, name_.c_str());
    if (m == nullptr) return LockStatus::failed;
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    const bool labelled = created && stamp_low_integrity_label(m);
    switch (WaitForSingleObject(m, wait_ms_)) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_ABANDONED:
        // The holder ended while holding it; we own it now, and the frame
        // repairs the shared cells it may have left half-written.
        held_ = m;
        created_last_ = created;
        labelled_last_ = labelled;
        return LockStatus::taken_abandoned;
    case WAIT_TIMEOUT: {
        // Who holds a mutex the system does not say; that it is held is all.
        const std::string line = "zephskf: the lock \"" + name_ + "\" was not had within " +
                                 std::to_string(wait_ms_) + " ms: another process of this session holds it\n";
        debug_->write(line.c_str());
        CloseHandle(m);
        return LockStatus::failed;
    }
    default:
        // Not owned: carrying on would run the call unserialised.
        CloseHandle(m);
        return LockStatus::failed;
    }
    held_ = m;
    created_last_ = created;
    labelled_last_ = labelled;
    return LockStatus::taken;
}

void MutexLock::release() {
    HANDLE m = static_cast<HANDLE>(held_);
    if (m == nullptr) return;
    held_ = nullptr;
    ReleaseMutex(m);
    CloseHandle(m);
}

void* MutexLock::shared_block() { return g_shared.block; }

std::size_t MutexLock::shared_block_size() const { return sizeof(g_shared.block); }

std::uint32_t MutexLock::wake_epoch() {
    return std::atomic_ref<std::uint32_t>(g_shared.wake_seq).load(std::memory_order_seq_cst);
}

// A manual-reset event that sleepers reset before their last look at the
// epoch: a wake_all() after that look sets it, one before it is seen in the
// look. A sleeper resetting it just as another was about to sleep costs that
// one a wait until its time-out, which is why waiters look again anyway.
bool MutexLock::wait_wake(std::uint32_t epoch, std::uint32_t timeout_ms) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, wake_name_.c_str());
    if (e == nullptr) return false;
    if (GetLastError() != ERROR_ALREADY_EXISTS) stamp_low_integrity_label(e);
    std::atomic_ref<std::uint32_t> seq(g_shared.wake_seq), sleepers(g_shared.wake_sleepers);
    const DWORD start = GetTickCount();
    for (;;) {
        sleepers.store(1, std::memory_order_seq_cst);
        if (seq.load(std::memory_order_seq_cst) != epoch) break;
        ResetEvent(e);
        if (seq.load(std::memory_order_seq_cst) != epoch) break;
        const DWORD spent = GetTickCount() - start;
        if (spent >= timeout_ms) break;
        // Set by a wake of another lock's users, or of another copy of this
        // module (another section), the event says nothing: look again.
        if (WaitForSingleObject(e, timeout_ms - spent) != WAIT_OBJECT_0) break;
    }
    CloseHandle(e);
    return true;
}

// The sleeper flag, not a count: a waiter killed while asleep must not leave
// every later wake_all() opening the event.
void MutexLock::wake_all() {
    std::atomic_ref<std::uint32_t> seq(g_shared.wake_seq), sleepers(g_shared.wake_sleepers);
    seq.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.exchange(0, std::memory_order_seq_cst) == 0) return;
    // Nobody holds the event open: nobody sleeps on it.
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, wake_name_.c_str());
    if (e == nullptr) return;
    SetEvent(e);
    CloseHandle(e);
}

}  // namespace zeph::win
