// The cross-process lock as a named mutex, and the shared block as a data
// section that the loader maps shared into every process using this module.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

// Initialised (not common) data, so that the section carries its bytes and
// its shared flag; the loader gives it zero-filled to the first process.
alignas(16) unsigned char g_shared_block[kSharedBlockSize] __attribute__((section(".VRAN_OT"), shared)) = {};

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

MutexLock::MutexLock(std::string name) : name_(std::move(name)) {}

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
    switch (WaitForSingleObject(m, INFINITE)) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_ABANDONED:
        // The holder ended while holding it; we own it now, and the frame
        // repairs the shared cells it may have left half-written.
        held_ = m;
        created_last_ = created;
        labelled_last_ = labelled;
        return LockStatus::taken_abandoned;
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

void* MutexLock::shared_block() { return g_shared_block; }

std::size_t MutexLock::shared_block_size() const { return sizeof(g_shared_block); }

}  // namespace zeph::win
