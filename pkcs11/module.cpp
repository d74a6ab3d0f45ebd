// The module of this process: its lock, C_Initialize and C_Finalize, the
// wait for slot events, the SKF results as PKCS#11 codes, and the function
// list. Each entry point finds the module, takes its lock and hands over to
// the part that does the work; nothing is thrown across.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "entry.h"
#include "library.h"
#include "p11.h"
#include "state.h"

namespace zeph::p11 {
namespace {

long process_id() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

class StdLock final : public Lock {
public:
    CK_RV lock() override {
        m_.lock();
        return CKR_OK;
    }
    void unlock() override { m_.unlock(); }

private:
    std::mutex m_;
};

class CallbackLock final : public Lock {
public:
    CallbackLock(const CK_C_INITIALIZE_ARGS& a, void* mutex) : args_(a), mutex_(mutex) {}
    ~CallbackLock() override { args_.DestroyMutex(mutex_); }
    CK_RV lock() override { return args_.LockMutex(mutex_); }
    void unlock() override { args_.UnlockMutex(mutex_); }

private:
    CK_C_INITIALIZE_ARGS args_;
    void* mutex_;
};

// The module of this process. A child after fork sees its parent's module
// as not initialised: the pid it was made in differs.
std::mutex g_mu;
std::shared_ptr<Module> g_module;
long g_pid = 0;
std::atomic<int> g_waiters{0};
// Set when the key (or the library) answered "not logged in" in this thread.
thread_local bool t_key_logged_out = false;

}  // namespace

bool key_logged_out() {
    const bool said = t_key_logged_out;
    t_key_logged_out = false;
    return said;
}

std::shared_ptr<Module> current() {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_module || g_pid != process_id()) return nullptr;
    return g_module;
}

namespace {

#if !defined(_WIN32)
// A fork while another thread holds g_mu would leave it held in the child.
void fork_prepare() { g_mu.lock(); }
void fork_after() { g_mu.unlock(); }
#endif

CK_RV initialize(CK_VOID_PTR init_args) {
#if !defined(_WIN32)
    static std::once_flag atfork;
    std::call_once(atfork, [] { pthread_atfork(fork_prepare, fork_after, fork_after); });
#endif
    std::unique_ptr<Lock> lock;
    // Without its own library beside it the module has nothing to run on.
    if (!bind_library()) return CKR_GENERAL_ERROR;
    if (init_args != nullptr) {
        const auto* a = static_cast<const CK_C_INITIALIZE_ARGS*>(init_args);
        if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
        const int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) + (a->LockMutex != nullptr) +
                          (a->UnlockMutex != nullptr);
        if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
        if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) {
            void* mutex = nullptr;
            if (a->CreateMutex(&mutex) != CKR_OK) return CKR_CANT_LOCK;
            lock = std::make_unique<CallbackLock>(*a, mutex);
        }
    }
    if (!lock) lock = std::make_unique<StdLock>();
    std::lock_guard<std::mutex> g(g_mu);
    if (g_module && g_pid == process_id()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (g_module) {
        // Inherited through fork: its lock may be held by a thread that is
        // not here, and its handles belong to the parent. Leave it be.
        new std::shared_ptr<Module>(std::move(g_module));
    }
    auto m = std::make_shared<Module>();
    m->lock = std::move(lock);
    g_module = std::move(m);
    g_pid = process_id();
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR reserved) {
    if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Module> m = current();
    if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = run([&](Module& mod) -> CK_RV {
        mod.finalized = true;
        std::vector<CK_SESSION_HANDLE> hs;
        for (auto& [h, s] : mod.sessions) hs.push_back(h);
        for (CK_SESSION_HANDLE h : hs) close_session(mod, h);
        for (auto& [id, s] : mod.slots) close_slot(mod, s);
        for (auto& [serial, k] : mod.keys) SKF_DisConnectDev(k.dev);
        mod.keys.clear();
        return CKR_OK;
    });
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (g_module == m) g_module.reset();
    }
    // A thread in C_WaitForSlotEvent sees the module gone at its next look.
    for (int i = 0; i < 300 && g_waiters.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rv;
}

// A blocking wait looks at the keys this often when nothing tells it sooner:
// it catches what the watch below cannot see (a key other than the first, a
// change as the watch starts) at one command per key per look.
constexpr auto kLookEvery = std::chrono::seconds(5);
// By then the watch below has nearly always started.
constexpr auto kWatchStarted = std::chrono::milliseconds(50);

// A watch on the first key position, in a thread of its own: it ends when
// that position changes. SKF_WaitForDevEvent sends no command while nothing
// changes (it opens the position and closes it again every 100 ms), but it
// starts from the key as it finds it, so a key plugged as it starts is its
// starting point: a look just after the start catches that.
class Watch {
public:
    Watch() : t_([this] { run(); }) {}
    ~Watch() { stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Until the watch sees a change (true), the time is up, or the module
    // of m goes. A watch that ended without a change (cancelled by another
    // thread's wait, or failing) leaves it to the time.
    bool wait_until(std::chrono::steady_clock::time_point until, const std::shared_ptr<Module>& m) {
        std::unique_lock<std::mutex> lk(mu_);
        while (!changed_ && current() == m && std::chrono::steady_clock::now() < until)
            cv_.wait_for(lk, std::chrono::milliseconds(50));
        return changed_;
    }
    // Ends the watch; whether it saw a change.
    bool stop() {
        std::unique_lock<std::mutex> lk(mu_);
        // A cancel that comes before the wait has started is lost: repeat it.
        while (!done_) {
            lk.unlock();
            SKF_CancelWaitForDevEvent();
            lk.lock();
            cv_.wait_for(lk, std::chrono::milliseconds(20));
        }
        lk.unlock();
        if (t_.joinable()) t_.join();
        return changed_;
    }

private:
    void run() {
        char name[256] = {};
        ULONG len = sizeof name - 1, event = 0;
        const bool changed = SKF_WaitForDevEvent(name, &len, &event) == SAR_OK;
        std::lock_guard<std::mutex> g(mu_);
        done_ = true;
        changed_ = changed;
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool changed_ = false;
    std::thread t_;  // last: it starts once the rest is ready
};

CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Module> m = current();
    if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const auto look = [&](Look how) {
        return run([&](Module& mod) -> CK_RV {
            refresh_slots(mod, how);
            if (mod.events.empty()) return CKR_NO_EVENT;
            *slot = mod.events.front();
            mod.events.pop_front();
            return CKR_OK;
        });
    };
    // The first look, and one after the watch saw a change, go all the way;
    // the look after a watch starts costs the listing alone.
    CK_RV rv = look(Look::full);
    while (rv == CKR_NO_EVENT && !(flags & CKF_DONT_BLOCK)) {
        g_waiters.fetch_add(1);
        bool changed = false;
        {
            Watch watch;
            const auto start = std::chrono::steady_clock::now();
            changed = watch.wait_until(start + kWatchStarted, m);
            if (!changed && current() == m) rv = look(Look::listing);
            if (rv == CKR_NO_EVENT) changed = watch.wait_until(start + kLookEvery, m);
            changed = watch.stop() || changed;
        }
        g_waiters.fetch_sub(1);
        if (current() != m) return CKR_CRYPTOKI_NOT_INITIALIZED;
        // After a quiet spell the next watch's first look is the look.
        if (rv == CKR_NO_EVENT && changed) rv = look(Look::full);
    }
    return rv;
}

CK_RV get_info(CK_INFO_PTR info) {
    if (!current()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    pad_copy(info->manufacturerID, sizeof info->manufacturerID, "zephskf");
    pad_copy(info->libraryDescription, sizeof info->libraryDescription, "zephskf PKCS#11 module");
    info->libraryVersion = {0, 1};
    return CKR_OK;
}

}  // namespace

std::vector<std::string> split_list(const char* list, std::size_t size) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < size && list[i] != '\0') {
        std::size_t n = strnlen(list + i, size - i);
        out.emplace_back(list + i, n);
        i += n + 1;
    }
    return out;
}

CK_RV from_sar(ULONG sar) {
    switch (sar) {
    case SAR_OK: return CKR_OK;
    case SAR_PIN_INCORRECT: return CKR_PIN_INCORRECT;
    case SAR_PIN_LOCKED: return CKR_PIN_LOCKED;
    case SAR_PIN_INVALID: return CKR_PIN_INVALID;
    case SAR_PIN_LEN_RANGE: return CKR_PIN_LEN_RANGE;
    case SAR_USER_NOT_LOGGED_IN: t_key_logged_out = true; return CKR_USER_NOT_LOGGED_IN;
    case SAR_USER_ALREADY_LOGGED_IN: return CKR_USER_ALREADY_LOGGED_IN;
    case SAR_USER_TYPE_INVALID: return CKR_USER_TYPE_INVALID;
    case SAR_DEVICE_REMOVED: return CKR_DEVICE_REMOVED;
    case SAR_MEMORYERR: return CKR_HOST_MEMORY;
    case SAR_NO_ROOM:
    case SAR_REACH_MAX_CONTAINER_COUNT: return CKR_DEVICE_MEMORY;
    case SAR_INDATALENERR: return CKR_DATA_LEN_RANGE;
    case SAR_INDATAERR: return CKR_DATA_INVALID;
    case SAR_MODULUSLENERR:
    case SAR_RSAMODULUSLENERR: return CKR_KEY_SIZE_RANGE;
    case SAR_DECRYPTPADERR:
    case SAR_RSADECERR: return CKR_ENCRYPTED_DATA_INVALID;
    case SAR_FILE_ALREADY_EXIST:
    case SAR_APPLICATION_EXISTS: return CKR_ATTRIBUTE_VALUE_INVALID;
    case SAR_FILE_NOT_EXIST:
    case SAR_KEYNOTFOUNTERR:
    case SAR_CERTNOTFOUNTERR: return CKR_OBJECT_HANDLE_INVALID;
    case SAR_FAIL: return CKR_FUNCTION_FAILED;
    default: return CKR_DEVICE_ERROR;
    }
}

}  // namespace zeph::p11

using namespace zeph::p11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR args) { return initialize(args); }
CK_RV C_Finalize(CK_VOID_PTR reserved) { return finalize(reserved); }
CK_RV C_GetInfo(CK_INFO_PTR info) { return get_info(info); }
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    return wait_for_slot_event(flags, slot, reserved);
}

P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static CK_FUNCTION_LIST functions = {
        {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
        C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
        C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
        C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
        C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
        C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
        C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
        C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
        C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
        C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
        C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
        C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
    };
    if (list == nullptr) return CKR_ARGUMENTS_BAD;
    *list = &functions;
    return CKR_OK;
}

}  // extern "C"
