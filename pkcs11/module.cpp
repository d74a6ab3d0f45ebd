// The entry points: the general functions, slots and tokens, sessions and
// logins, and the function list. Each one finds the module, takes its lock
// and hands over to the part that does the work; nothing is thrown across.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "p11.h"
#include "state.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

constexpr CK_ULONG kMaxPin = 16;  // the padded PIN of the key is 16 bytes
constexpr CK_ULONG kMinPin = 1;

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

std::shared_ptr<Module> current() {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_module || g_pid != process_id()) return nullptr;
    return g_module;
}

template <class F>
CK_RV run(F&& f) {
    std::shared_ptr<Module> m = current();
    if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (m->lock->lock() != CKR_OK) return CKR_GENERAL_ERROR;
    CK_RV rv;
    try {
        rv = m->finalized ? CKR_CRYPTOKI_NOT_INITIALIZED : f(*m);
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    m->lock->unlock();
    return rv;
}

template <class F>
CK_RV with_session(CK_SESSION_HANDLE h, F&& f) {
    return run([&](Module& m) -> CK_RV {
        auto it = m.sessions.find(h);
        if (it == m.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
        Slot* s = m.slot(it->second.slot);
        if (s == nullptr || !s->present) return CKR_DEVICE_REMOVED;
        return f(m, it->second, *s);
    });
}

std::vector<std::string> applications(DEVHANDLE dev) {
    std::vector<char> buf(2048, 0);
    ULONG size = 2047;
    if (SKF_EnumApplication(dev, buf.data(), &size) != SAR_OK) return {};
    return split_list(buf.data(), std::min<std::size_t>(size, buf.size()));
}

void set_present(Module& m, Slot& s, bool present) {
    if (s.present == present) return;
    s.present = present;
    // What the first look finds was there before the application came.
    if (m.scanned) m.events.push_back(s.id);
}

void logout(Slot& s) {
    if (s.user != kNobody && s.app != nullptr) SKF_ClearSecureState(s.app);
    s.user = kNobody;
    s.so_pin.clear();
}

std::size_t sessions_of(const Module& m, CK_SLOT_ID id, bool read_only_only = false) {
    std::size_t n = 0;
    for (const auto& [h, s] : m.sessions)
        if (s.slot == id && (!read_only_only || !(s.flags & CKF_RW_SESSION))) ++n;
    return n;
}

void close_session(Module& m, CK_SESSION_HANDLE h) {
    auto it = m.sessions.find(h);
    if (it == m.sessions.end()) return;
    const CK_SLOT_ID id = it->second.slot;
    drop_session_objects(m, h);
    m.sessions.erase(it);
    // The login belongs to the token's sessions: it ends with the last one.
    if (sessions_of(m, id) == 0)
        if (Slot* s = m.slot(id)) logout(*s);
}

void pin_flags(HAPPLICATION app, ULONG type, CK_FLAGS low, CK_FLAGS final_try, CK_FLAGS locked, CK_FLAGS& flags) {
    ULONG max = 0, remain = 0;
    BOOL def = FALSE;
    if (SKF_GetPINInfo(app, type, &max, &remain, &def) != SAR_OK) return;
    if (remain == 0) {
        flags |= locked;
    } else {
        if (remain == 1) flags |= final_try;
        if (remain < max) flags |= low;
    }
}

// A PIN as the key takes it: at most 16 bytes, no zero byte inside.
CK_RV check_pin(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (len < kMinPin || len > kMaxPin) return CKR_PIN_LEN_RANGE;
    if (std::memchr(pin, 0, len) != nullptr) return CKR_PIN_INVALID;
    return CKR_OK;
}

CK_RV login(Module& m, Session&, Slot& s, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    if (type != CKU_USER && type != CKU_SO && type != CKU_CONTEXT_SPECIFIC) return CKR_USER_TYPE_INVALID;
    if (type == CKU_CONTEXT_SPECIFIC) {
        if (s.user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    } else if (s.user == type) {
        return CKR_USER_ALREADY_LOGGED_IN;
    } else if (s.user != kNobody) {
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    if (type == CKU_SO && sessions_of(m, s.id, true) != 0) return CKR_SESSION_READ_ONLY_EXISTS;
    if (CK_RV rv = check_pin(pin, len); rv != CKR_OK) return rv;
    Secret secret(pin, len);
    std::vector<char> text = secret.c_str();
    CStrGuard guard{text};
    ULONG retry = 0;
    const ULONG rc = SKF_VerifyPIN(s.app, type == CKU_SO ? ADMIN_TYPE : USER_TYPE, text.data(), &retry);
    if (rc != SAR_OK) return from_sar(rc);
    if (type == CKU_CONTEXT_SPECIFIC) return CKR_OK;
    s.user = type;
    if (type == CKU_SO) s.so_pin = std::move(secret);
    return CKR_OK;
}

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
    // A thread blocked in C_WaitForSlotEvent returns once its wait is
    // cancelled; a cancel sent before its wait began is lost, so repeat.
    for (int i = 0; i < 300 && g_waiters.load() > 0; ++i) {
        SKF_CancelWaitForDevEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rv;
}

CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (slot == nullptr || reserved != nullptr) return CKR_ARGUMENTS_BAD;
    std::shared_ptr<Module> m = current();
    if (!m) return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (;;) {
        std::size_t keys = 0;
        CK_RV rv = run([&](Module& mod) -> CK_RV {
            refresh_slots(mod);
            keys = mod.keys.size();
            if (mod.events.empty()) return CKR_NO_EVENT;
            *slot = mod.events.front();
            mod.events.pop_front();
            return CKR_OK;
        });
        if (rv != CKR_NO_EVENT || (flags & CKF_DONT_BLOCK)) return rv;
        g_waiters.fetch_add(1);
        if (current() == m) {
            if (keys == 0) {
                // The device wait watches the first position only: with no
                // key attached, the next plug is there. With keys attached a
                // second plug would go unseen by it, so the module looks.
                char name[256] = {};
                ULONG len = sizeof name;
                ULONG event = 0;
                if (SKF_WaitForDevEvent(name, &len, &event) != SAR_OK)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        g_waiters.fetch_sub(1);
        if (current() != m) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
}

}  // namespace

// ------------------------------------------------------------ module state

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
    case SAR_USER_NOT_LOGGED_IN: return CKR_USER_NOT_LOGGED_IN;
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

Slot* Module::slot(CK_SLOT_ID id) {
    auto it = slots.find(id);
    return it == slots.end() ? nullptr : &it->second;
}

Key* Module::key_of(const Slot& s) {
    auto it = keys.find(s.serial);
    return it == keys.end() ? nullptr : &it->second;
}

std::vector<CK_SLOT_ID> Module::slot_list() {
    std::vector<CK_SLOT_ID> out;
    for (const std::string& serial : key_order) {
        auto k = keys.find(serial);
        if (k == keys.end()) continue;
        for (const std::string& app : applications(k->second.dev)) {
            auto id = slot_ids.find(serial + '\0' + app);
            if (id == slot_ids.end()) continue;
            Slot* s = slot(id->second);
            if (s != nullptr && s->present && std::find(out.begin(), out.end(), s->id) == out.end()) out.push_back(s->id);
        }
    }
    return out;
}

void close_slot(Module& m, Slot& s) {
    std::vector<CK_SESSION_HANDLE> hs;
    for (auto& [h, session] : m.sessions)
        if (session.slot == s.id) hs.push_back(h);
    for (CK_SESSION_HANDLE h : hs) {
        drop_session_objects(m, h);
        m.sessions.erase(h);
    }
    logout(s);
    for (auto& [name, hc] : s.containers) SKF_CloseContainer(hc);
    s.containers.clear();
    s.objects.clear();
    if (s.app != nullptr) SKF_CloseApplication(s.app);
    s.app = nullptr;
    set_present(m, s, false);
}

void refresh_slots(Module& m) {
    std::vector<char> names(1024, 0);
    ULONG size = static_cast<ULONG>(names.size());
    std::vector<std::string> listed;
    if (SKF_EnumDev(TRUE, names.data(), &size) == SAR_OK)
        listed = split_list(names.data(), std::min<std::size_t>(size, names.size()));

    for (auto it = m.keys.begin(); it != m.keys.end();) {
        if (std::find(listed.begin(), listed.end(), it->first) != listed.end()) {
            ++it;
            continue;
        }
        for (auto& [id, s] : m.slots)
            if (s.serial == it->first) close_slot(m, s);
        SKF_DisConnectDev(it->second.dev);
        it = m.keys.erase(it);
    }
    for (const std::string& serial : listed) {
        if (m.keys.count(serial) != 0) continue;
        Key k;
        k.serial = serial;
        std::vector<char> name(serial.begin(), serial.end());
        name.push_back('\0');
        if (SKF_ConnectDev(name.data(), &k.dev) != SAR_OK) continue;
        SKF_GetDevInfo(k.dev, &k.info);
        m.keys.emplace(serial, k);
    }
    m.key_order.clear();
    for (const std::string& serial : listed)
        if (m.keys.count(serial) != 0) m.key_order.push_back(serial);

    for (const std::string& serial : m.key_order) {
        Key& k = m.keys[serial];
        const std::vector<std::string> apps = applications(k.dev);
        for (const std::string& app : apps) {
            const std::string key = serial + '\0' + app;
            auto id = m.slot_ids.find(key);
            if (id == m.slot_ids.end()) {
                id = m.slot_ids.emplace(key, m.next_slot++).first;
                Slot s;
                s.id = id->second;
                s.serial = serial;
                s.app_name = app;
                m.slots.emplace(s.id, std::move(s));
            }
            Slot& s = m.slots[id->second];
            if (s.present) continue;
            std::vector<char> name(app.begin(), app.end());
            name.push_back('\0');
            if (SKF_OpenApplication(k.dev, name.data(), &s.app) != SAR_OK) {
                s.app = nullptr;
                continue;
            }
            set_present(m, s, true);
        }
        for (auto& [id, s] : m.slots)
            if (s.serial == serial && s.present && std::find(apps.begin(), apps.end(), s.app_name) == apps.end())
                close_slot(m, s);
    }
    m.scanned = true;
}

namespace {

// ------------------------------------------------------------ entry points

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

CK_RV get_slot_list(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        // A size query looks afresh; the call with the array reports what that found,
        // so that the two agree unless the array is too small.
        if (list == nullptr || !m.scanned) refresh_slots(m);
        const std::vector<CK_SLOT_ID> ids = m.slot_list();
        if (list == nullptr) {
            *count = ids.size();
            return CKR_OK;
        }
        if (*count < ids.size()) {
            *count = ids.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        std::copy(ids.begin(), ids.end(), list);
        *count = ids.size();
        return CKR_OK;
    });
}

CK_RV get_slot_info(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        Slot* s = m.slot(id);
        if (s == nullptr) return CKR_SLOT_ID_INVALID;
        std::memset(info, 0, sizeof *info);
        pad_copy(info->slotDescription, sizeof info->slotDescription, "zephskf key " + s->serial + " " + s->app_name);
        pad_copy(info->manufacturerID, sizeof info->manufacturerID, "zephskf");
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s->present ? CKF_TOKEN_PRESENT : 0);
        if (Key* k = m.key_of(*s)) {
            info->hardwareVersion = {k->info.HWVersion.major, k->info.HWVersion.minor};
            info->firmwareVersion = {k->info.FirmwareVersion.major, k->info.FirmwareVersion.minor};
        }
        return CKR_OK;
    });
}

std::string field(const CHAR* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

CK_RV get_token_info(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        Slot* s = m.slot(id);
        if (s == nullptr) return CKR_SLOT_ID_INVALID;
        Key* k = m.key_of(*s);
        if (!s->present || k == nullptr) return CKR_TOKEN_NOT_PRESENT;
        std::memset(info, 0, sizeof *info);
        pad_copy(info->label, sizeof info->label, s->app_name);
        const std::string maker = field(k->info.Manufacturer, sizeof k->info.Manufacturer);
        pad_copy(info->manufacturerID, sizeof info->manufacturerID, maker.empty() ? "zephskf" : maker);
        pad_copy(info->model, sizeof info->model, field(k->info.Label, sizeof k->info.Label));
        pad_copy(info->serialNumber, sizeof info->serialNumber, s->serial);
        info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        pin_flags(s->app, USER_TYPE, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED, info->flags);
        pin_flags(s->app, ADMIN_TYPE, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED, info->flags);
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulSessionCount = sessions_of(m, id);
        info->ulRwSessionCount = info->ulSessionCount - sessions_of(m, id, true);
        info->ulMaxPinLen = kMaxPin;
        info->ulMinPinLen = kMinPin;
        info->ulTotalPublicMemory = k->info.TotalSpace;
        info->ulFreePublicMemory = k->info.FreeSpace;
        info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        info->hardwareVersion = {k->info.HWVersion.major, k->info.HWVersion.minor};
        info->firmwareVersion = {k->info.FirmwareVersion.major, k->info.FirmwareVersion.minor};
        pad_copy(info->utcTime, sizeof info->utcTime, "");
        return CKR_OK;
    });
}

// The slot of a call that needs its token there.
CK_RV present_slot(Module& m, CK_SLOT_ID id, Slot*& s) {
    s = m.slot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    return s->present ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

CK_RV get_mechanism_list(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        Slot* s = nullptr;
        if (const CK_RV rv = present_slot(m, id, s); rv != CKR_OK) return rv;
        const auto& all = mechanisms();
        if (list == nullptr) {
            *count = all.size();
            return CKR_OK;
        }
        if (*count < all.size()) {
            *count = all.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        for (std::size_t i = 0; i < all.size(); ++i) list[i] = all[i].type;
        *count = all.size();
        return CKR_OK;
    });
}

CK_RV get_mechanism_info(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        Slot* s = nullptr;
        if (const CK_RV rv = present_slot(m, id, s); rv != CKR_OK) return rv;
        for (const auto& e : mechanisms())
            if (e.type == type) {
                *info = e.info;
                return CKR_OK;
            }
        return CKR_MECHANISM_INVALID;
    });
}

CK_RV open_session(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        Slot* s = nullptr;
        if (const CK_RV rv = present_slot(m, id, s); rv != CKR_OK) return rv;
        if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (!(flags & CKF_RW_SESSION) && s->user == CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
        Session session;
        session.handle = m.next_session++;
        session.slot = id;
        session.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
        *out = session.handle;
        m.sessions.emplace(session.handle, std::move(session));
        return CKR_OK;
    });
}

CK_RV close_session_entry(CK_SESSION_HANDLE h) {
    return run([&](Module& m) -> CK_RV {
        if (m.sessions.count(h) == 0) return CKR_SESSION_HANDLE_INVALID;
        close_session(m, h);
        return CKR_OK;
    });
}

CK_RV close_all_sessions(CK_SLOT_ID id) {
    return run([&](Module& m) -> CK_RV {
        if (m.slot(id) == nullptr) return CKR_SLOT_ID_INVALID;
        std::vector<CK_SESSION_HANDLE> hs;
        for (auto& [h, s] : m.sessions)
            if (s.slot == id) hs.push_back(h);
        for (CK_SESSION_HANDLE h : hs) close_session(m, h);
        return CKR_OK;
    });
}

CK_RV get_session_info(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return with_session(h, [&](Module&, Session& session, Slot& s) -> CK_RV {
        const bool rw = session.flags & CKF_RW_SESSION;
        info->slotID = session.slot;
        info->flags = session.flags;
        info->ulDeviceError = 0;
        if (s.user == CKU_SO) info->state = CKS_RW_SO_FUNCTIONS;
        else if (s.user == CKU_USER) info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        else info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        return CKR_OK;
    });
}

CK_RV login_entry(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return with_session(h, [&](Module& m, Session& session, Slot& s) { return login(m, session, s, type, pin, len); });
}

CK_RV logout_entry(CK_SESSION_HANDLE h) {
    return with_session(h, [&](Module&, Session&, Slot& s) -> CK_RV {
        if (s.user == kNobody) return CKR_USER_NOT_LOGGED_IN;
        logout(s);
        return CKR_OK;
    });
}

CK_RV init_pin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return with_session(h, [&](Module&, Session& session, Slot& s) -> CK_RV {
        if (s.user != CKU_SO || !(session.flags & CKF_RW_SESSION)) return CKR_USER_NOT_LOGGED_IN;
        if (CK_RV rv = check_pin(pin, len); rv != CKR_OK) return rv;
        Secret fresh(pin, len);
        std::vector<char> admin = s.so_pin.c_str(), user = fresh.c_str();
        CStrGuard g1{admin}, g2{user};
        ULONG retry = 0;
        return from_sar(SKF_UnblockPIN(s.app, admin.data(), user.data(), &retry));
    });
}

CK_RV set_pin(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin, CK_ULONG new_len) {
    return with_session(h, [&](Module&, Session& session, Slot& s) -> CK_RV {
        if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
        if (CK_RV rv = check_pin(old_pin, old_len); rv != CKR_OK) return rv == CKR_PIN_LEN_RANGE ? CKR_PIN_INCORRECT : rv;
        if (CK_RV rv = check_pin(new_pin, new_len); rv != CKR_OK) return rv;
        Secret old_secret(old_pin, old_len), new_secret(new_pin, new_len);
        std::vector<char> o = old_secret.c_str(), n = new_secret.c_str();
        CStrGuard g1{o}, g2{n};
        ULONG retry = 0;
        const bool so = s.user == CKU_SO;
        const ULONG rc = SKF_ChangePIN(s.app, so ? ADMIN_TYPE : USER_TYPE, o.data(), n.data(), &retry);
        if (rc != SAR_OK) return from_sar(rc);
        if (so) s.so_pin = std::move(new_secret);
        return CKR_OK;
    });
}

// The start of every later step of an operation: it must be running, and
// bad arguments end it.
CK_RV operation_step(Operation& op, bool arguments_ok) {
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (!arguments_ok) {
        op.reset();
        return CKR_ARGUMENTS_BAD;
    }
    return CKR_OK;
}

}  // namespace
}  // namespace zeph::p11

using namespace zeph::p11;

extern "C" {

#define ZEPH_SESSION_CALL(h, ...) \
    with_session(h, [&](Module& m, Session& session, Slot& slot) -> CK_RV { (void)m; (void)slot; __VA_ARGS__ })

CK_RV C_Initialize(CK_VOID_PTR args) { return initialize(args); }
CK_RV C_Finalize(CK_VOID_PTR reserved) { return finalize(reserved); }
CK_RV C_GetInfo(CK_INFO_PTR info) { return get_info(info); }
CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    return get_slot_list(present, list, count);
}
CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) { return get_slot_info(id, info); }
CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) { return get_token_info(id, info); }
CK_RV C_GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    return get_mechanism_list(id, list, count);
}
CK_RV C_GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    return get_mechanism_info(id, type, info);
}
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return current() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}
CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len) { return init_pin(h, pin, len); }
CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR o, CK_ULONG ol, CK_UTF8CHAR_PTR n, CK_ULONG nl) {
    return set_pin(h, o, ol, n, nl);
}
CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
    return open_session(id, flags, app, notify, out);
}
CK_RV C_CloseSession(CK_SESSION_HANDLE h) { return close_session_entry(h); }
CK_RV C_CloseAllSessions(CK_SLOT_ID id) { return close_all_sessions(id); }
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) { return get_session_info(h, info); }
CK_RV C_GetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return login_entry(h, type, pin, len);
}
CK_RV C_Logout(CK_SESSION_HANDLE h) { return logout_entry(h); }

CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    return ZEPH_SESSION_CALL(h, {
        if (out == nullptr) return CKR_ARGUMENTS_BAD;
        Template t;
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        return create_object(m, session, t, *out);
    });
}
CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return ZEPH_SESSION_CALL(h, {
        if (find_object(m, session, o) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    return ZEPH_SESSION_CALL(h, {
        Object* obj = find_object(m, session, o);
        if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        return destroy_object(m, session, *obj);
    });
}
CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG_PTR size) {
    return ZEPH_SESSION_CALL(h, {
        if (size == nullptr) return CKR_ARGUMENTS_BAD;
        if (find_object(m, session, o) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        *size = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return ZEPH_SESSION_CALL(h, {
        Object* obj = find_object(m, session, o);
        if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        return get_attributes(m, session, *obj, attrs, count);
    });
}
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return ZEPH_SESSION_CALL(h, {
        if (find_object(m, session, o) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        Template t;
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        // Names on the key are those of containers and files, fixed at creation.
        return t.all().empty() ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    });
}
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return ZEPH_SESSION_CALL(h, {
        if (session.finding) return CKR_OPERATION_ACTIVE;
        Template t;
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        if (CK_RV rv = load_objects(m, slot); rv != CKR_OK) return rv;
        session.found.clear();
        session.found_pos = 0;
        for (const auto& o : slot.objects)
            if (visible(slot, *o) && o->attrs.matches(t)) session.found.push_back(o->handle);
        for (const auto& [handle, o] : m.session_objects)
            if (o->slot == slot.id && visible(slot, *o) && o->attrs.matches(t)) session.found.push_back(handle);
        session.finding = true;
        return CKR_OK;
    });
}
CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    return ZEPH_SESSION_CALL(h, {
        if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
        if (count == nullptr || (out == nullptr && max != 0)) return CKR_ARGUMENTS_BAD;
        CK_ULONG n = 0;
        while (n < max && session.found_pos < session.found.size()) out[n++] = session.found[session.found_pos++];
        *count = n;
        return CKR_OK;
    });
}
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
    return ZEPH_SESSION_CALL(h, {
        if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
        session.finding = false;
        session.found.clear();
        return CKR_OK;
    });
}

#define ZEPH_OP_INIT(name, field, use)                                                          \
    CK_RV name(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {              \
        return ZEPH_SESSION_CALL(h, { return op_init(m, session, session.field, use, mech, key); }); \
    }
ZEPH_OP_INIT(C_EncryptInit, encrypt, Use::encrypt)
ZEPH_OP_INIT(C_DecryptInit, decrypt, Use::decrypt)
ZEPH_OP_INIT(C_SignInit, sign, Use::sign)
ZEPH_OP_INIT(C_VerifyInit, verify, Use::verify)
#undef ZEPH_OP_INIT

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
    return ZEPH_SESSION_CALL(h, { return op_init(m, session, session.digest, Use::digest, mech, 0); });
}

// One-part operations: the update and the final step in one, with the final
// step's length convention (a size query changes nothing).
#define ZEPH_OP_ONESHOT(name, field, use)                                                                    \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) { \
        return ZEPH_SESSION_CALL(h, {                                                                        \
            Operation& op = session.field;                                                                   \
            if (CK_RV rv = operation_step(op, out_len != nullptr && (in != nullptr || in_len == 0)); rv != CKR_OK) \
                return rv;                                                                                   \
            /* A size query before the real call must not feed the input twice. */                      \
            if (!op.fed) {                                                                                   \
                if (CK_RV rv = op_update(m, session, op, use, in, in_len, nullptr, nullptr); rv != CKR_OK)  \
                    return rv;                                                                               \
                op.fed = true;                                                                               \
            }                                                                                                \
            return op_final(m, session, op, use, out, out_len);                                              \
        });                                                                                                  \
    }
ZEPH_OP_ONESHOT(C_Encrypt, encrypt, Use::encrypt)
ZEPH_OP_ONESHOT(C_Decrypt, decrypt, Use::decrypt)
ZEPH_OP_ONESHOT(C_Sign, sign, Use::sign)
ZEPH_OP_ONESHOT(C_Digest, digest, Use::digest)
#undef ZEPH_OP_ONESHOT

#define ZEPH_OP_UPDATE_OUT(name, field, use)                                                                 \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len) { \
        return ZEPH_SESSION_CALL(h, {                                                                        \
            Operation& op = session.field;                                                                   \
            if (CK_RV rv = operation_step(op, out_len != nullptr && (in != nullptr || in_len == 0)); rv != CKR_OK) \
                return rv;                                                                                   \
            return op_update(m, session, op, use, in, in_len, out, out_len);                                 \
        });                                                                                                  \
    }
ZEPH_OP_UPDATE_OUT(C_EncryptUpdate, encrypt, Use::encrypt)
ZEPH_OP_UPDATE_OUT(C_DecryptUpdate, decrypt, Use::decrypt)
#undef ZEPH_OP_UPDATE_OUT

#define ZEPH_OP_UPDATE(name, field, use)                                                   \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG in_len) {                    \
        return ZEPH_SESSION_CALL(h, {                                                      \
            Operation& op = session.field;                                                 \
            if (CK_RV rv = operation_step(op, in != nullptr || in_len == 0); rv != CKR_OK) \
                return rv;                                                                 \
            return op_update(m, session, op, use, in, in_len, nullptr, nullptr);          \
        });                                                                                \
    }
ZEPH_OP_UPDATE(C_SignUpdate, sign, Use::sign)
ZEPH_OP_UPDATE(C_VerifyUpdate, verify, Use::verify)
ZEPH_OP_UPDATE(C_DigestUpdate, digest, Use::digest)
#undef ZEPH_OP_UPDATE

#define ZEPH_OP_FINAL(name, field, use)                                                \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {          \
        return ZEPH_SESSION_CALL(h, {                                                  \
            Operation& op = session.field;                                             \
            if (CK_RV rv = operation_step(op, out_len != nullptr); rv != CKR_OK)       \
                return rv;                                                             \
            return op_final(m, session, op, use, out, out_len);                        \
        });                                                                            \
    }
ZEPH_OP_FINAL(C_EncryptFinal, encrypt, Use::encrypt)
ZEPH_OP_FINAL(C_DecryptFinal, decrypt, Use::decrypt)
ZEPH_OP_FINAL(C_SignFinal, sign, Use::sign)
ZEPH_OP_FINAL(C_DigestFinal, digest, Use::digest)
#undef ZEPH_OP_FINAL

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return ZEPH_SESSION_CALL(h, {
        Operation& op = session.verify;
        if (CK_RV rv = operation_step(op, (data != nullptr || len == 0) && sig != nullptr); rv != CKR_OK) return rv;
        if (CK_RV rv = op_update(m, session, op, Use::verify, data, len, nullptr, nullptr); rv != CKR_OK) return rv;
        return op_verify_final(m, session, op, sig, sig_len);
    });
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sig_len) {
    return ZEPH_SESSION_CALL(h, {
        Operation& op = session.verify;
        if (CK_RV rv = operation_step(op, sig != nullptr); rv != CKR_OK) return rv;
        return op_verify_final(m, session, op, sig, sig_len);
    });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    return ZEPH_SESSION_CALL(h, {
        if (!session.digest.active) return CKR_OPERATION_NOT_INITIALIZED;
        if (find_object(m, session, key) == nullptr) return CKR_KEY_HANDLE_INVALID;
        return CKR_KEY_INDIGESTIBLE;
    });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_OPERATION_NOT_INITIALIZED;);
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_OPERATION_NOT_INITIALIZED;);
}
#define ZEPH_DUAL(name)                                                                     \
    CK_RV name(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {    \
        return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);    \
    }
ZEPH_DUAL(C_DigestEncryptUpdate)
ZEPH_DUAL(C_DecryptDigestUpdate)
ZEPH_DUAL(C_SignEncryptUpdate)
ZEPH_DUAL(C_DecryptVerifyUpdate)
#undef ZEPH_DUAL

CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR out) {
    return ZEPH_SESSION_CALL(h, {
        if (mech == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
        if (mech->mechanism != CKM_ZEPH_SM4_KEY_GEN) return CKR_MECHANISM_INVALID;
        Template t;
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        return generate_secret_key(m, session, t, *out);
    });
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pub, CK_ULONG pub_count,
                        CK_ATTRIBUTE_PTR priv, CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR pub_out,
                        CK_OBJECT_HANDLE_PTR priv_out) {
    return ZEPH_SESSION_CALL(h, {
        if (mech == nullptr || pub_out == nullptr || priv_out == nullptr) return CKR_ARGUMENTS_BAD;
        Template tp, tq;
        if (CK_RV rv = Template::parse(pub, pub_count, tp); rv != CKR_OK) return rv;
        if (CK_RV rv = Template::parse(priv, priv_count, tq); rv != CKR_OK) return rv;
        return generate_key_pair(m, session, mech->mechanism, tp, tq, *pub_out, *priv_out);
    });
}
CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_SUPPORTED;);
}
CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG) {
    return ZEPH_SESSION_CALL(h, {
        (void)session;
        if (seed == nullptr) return CKR_ARGUMENTS_BAD;
        return CKR_RANDOM_SEED_NOT_SUPPORTED;
    });
}
CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
    return ZEPH_SESSION_CALL(h, {
        if (out == nullptr && len != 0) return CKR_ARGUMENTS_BAD;
        return random_bytes(m, session, out, len);
    });
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE h) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_PARALLEL;);
}
CK_RV C_CancelFunction(CK_SESSION_HANDLE h) {
    return ZEPH_SESSION_CALL(h, (void)session; return CKR_FUNCTION_NOT_PARALLEL;);
}
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    return wait_for_slot_event(flags, slot, reserved);
}

#undef ZEPH_SESSION_CALL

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
