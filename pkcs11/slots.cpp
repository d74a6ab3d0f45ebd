// Slots and tokens: the keys attached, one slot per (key, application),
// what each slot and token reports, and the mechanism list.
#include <algorithm>
#include <cstring>

#include "entry.h"
#include "objects.h"
#include "p11.h"
#include "state.h"

namespace zeph::p11 {
namespace {

// The key's application names; false when the key did not answer.
bool applications(DEVHANDLE dev, std::vector<std::string>& out) {
    out.clear();
    return list_names(SKF_EnumApplication, dev, out) == SAR_OK;
}

void set_present(Module& m, Slot& s, bool present) {
    if (s.present == present) return;
    s.present = present;
    // What the first look finds was there before the application came.
    if (m.scanned) m.events.push_back(s.id);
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

}  // namespace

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
        for (const std::string& app : k->second.apps) {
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
    logout(m, s);
    for (auto& [name, hc] : s.containers) SKF_CloseContainer(hc);
    s.containers.clear();
    forget_objects(s);
    s.pin_flags.reset();
    if (s.app != nullptr) SKF_CloseApplication(s.app);
    s.app = nullptr;
    set_present(m, s, false);
}

void refresh_slots(Module& m, Look look) {
    std::vector<char> names(1024, 0);
    ULONG size = static_cast<ULONG>(names.size());
    std::vector<std::string> listed;
    if (SKF_EnumDev(TRUE, names.data(), &size) == SAR_OK)
        listed = split_list(names.data(), std::min<std::size_t>(size, names.size()));

    const std::vector<std::string> old_order = m.key_order;
    std::vector<std::string> kept;  // not listed, yet still answering
    for (auto it = m.keys.begin(); it != m.keys.end();) {
        if (std::find(listed.begin(), listed.end(), it->first) != listed.end()) {
            ++it;
            continue;
        }
        // The listing asks each key for its information and stops at one that
        // does not answer, so a passing fault leaves a key out: a handle that
        // still answers says it is there.
        std::vector<std::string> apps;
        if (applications(it->second.dev, apps) || applications(it->second.dev, apps)) {
            kept.push_back(it->first);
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
        std::vector<char> name = c_name(serial);
        if (SKF_ConnectDev(name.data(), &k.dev) != SAR_OK) continue;
        SKF_GetDevInfo(k.dev, &k.info);
        m.keys.emplace(serial, k);
    }
    m.key_order.clear();
    for (const std::string& serial : listed)
        if (m.keys.count(serial) != 0) m.key_order.push_back(serial);
    // A key kept without being listed keeps its place.
    for (const std::string& serial : kept) {
        const auto at = std::find(old_order.begin(), old_order.end(), serial) - old_order.begin();
        m.key_order.insert(m.key_order.begin() + std::min<std::ptrdiff_t>(at, static_cast<std::ptrdiff_t>(m.key_order.size())), serial);
    }

    for (const std::string& serial : m.key_order) {
        Key& k = m.keys[serial];
        std::vector<std::string> apps = k.apps;
        // The applications are read again for a new key and on a full look;
        // a listing look that finds the same keys costs the listing only.
        const bool read = !k.apps_read || look == Look::full;
        // A failed exchange may be a passing fault: ask once more before
        // taking anything away.
        if (read && !applications(k.dev, apps) && !applications(k.dev, apps)) {
            // Or the key was pulled and plugged in again since the last look,
            // and this handle is of the key that went: a fresh one tells.
            std::vector<char> name = c_name(serial);
            DEVHANDLE fresh = nullptr;
            if (SKF_ConnectDev(name.data(), &fresh) != SAR_OK || !applications(fresh, apps)) {
                if (fresh != nullptr) SKF_DisConnectDev(fresh);
                continue;
            }
            for (auto& [id, s] : m.slots)
                if (s.serial == serial && s.present) close_slot(m, s);
            SKF_DisConnectDev(k.dev);
            k.dev = fresh;
            k.info = DEVINFO{};
            SKF_GetDevInfo(k.dev, &k.info);
        }
        k.apps = apps;
        k.apps_read = true;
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
            // Opened when first used (open_application): a key with many
            // applications costs a command for each only as it is used.
            set_present(m, m.slots[id->second], true);
        }
        for (auto& [id, s] : m.slots)
            if (s.serial == serial && s.present && std::find(apps.begin(), apps.end(), s.app_name) == apps.end())
                close_slot(m, s);
    }
    m.scanned = true;
}

CK_RV open_application(Module& m, Slot& s) {
    if (s.app != nullptr) return CKR_OK;
    Key* k = m.key_of(s);
    if (!s.present || k == nullptr) return CKR_TOKEN_NOT_PRESENT;
    std::vector<char> name = c_name(s.app_name);
    HAPPLICATION app = nullptr;
    const ULONG rc = SKF_OpenApplication(k->dev, name.data(), &app);
    if (rc == SAR_OK) {
        s.app = app;
        return CKR_OK;
    }
    // Deleted by another program since the listing: the token has gone.
    if (rc == SAR_APPLICATION_NOT_EXISTS) {
        close_slot(m, s);
        std::erase(k->apps, s.app_name);
        return CKR_TOKEN_NOT_PRESENT;
    }
    return from_sar(rc);
}

CK_RV present_slot(Module& m, CK_SLOT_ID id, Slot*& s) {
    s = m.slot(id);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    return s->present ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

namespace {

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
        // Looks afresh: a slot whose key has gone is no longer listed.
        refresh_slots(m, Look::listing);
        Slot* s = m.slot(id);
        if (s == nullptr || !s->present) return CKR_SLOT_ID_INVALID;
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

// The key's serial in the token's 16 characters: as it is when it fits;
// a longer one as 8 hex digits of its SHA-1 and its last 8 characters, so
// that keys whose serials differ only past the 16th stay apart in URIs.
std::string token_serial(const std::string& serial) {
    constexpr std::size_t kField = 16;
    if (serial.size() <= kField) return serial;
    const Bytes h = digest(HashKind::sha1, reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size());
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < 4 && i < h.size(); ++i) {
        out += hex[h[i] >> 4];
        out += hex[h[i] & 15];
    }
    return out + serial.substr(serial.size() - (kField - out.size()));
}

CK_RV get_token_info(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    return run([&](Module& m) -> CK_RV {
        Slot* s = m.slot(id);
        if (s == nullptr) return CKR_SLOT_ID_INVALID;
        Key* k = m.key_of(*s);
        if (!s->present || k == nullptr) return CKR_TOKEN_NOT_PRESENT;
        if (const CK_RV rv = open_application(m, *s); rv != CKR_OK) return rv;
        std::memset(info, 0, sizeof *info);
        pad_copy(info->label, sizeof info->label, s->app_name);
        const std::string maker = field(k->info.Manufacturer, sizeof k->info.Manufacturer);
        pad_copy(info->manufacturerID, sizeof info->manufacturerID, maker.empty() ? "zephskf" : maker);
        pad_copy(info->model, sizeof info->model, field(k->info.Label, sizeof k->info.Label));
        pad_copy(info->serialNumber, sizeof info->serialNumber, token_serial(s->serial));
        info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        if (!s->pin_flags) {
            CK_FLAGS pins = 0;
            pin_flags(s->app, USER_TYPE, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED, pins);
            pin_flags(s->app, ADMIN_TYPE, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED, pins);
            s->pin_flags = pins;
        }
        info->flags |= *s->pin_flags;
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

}  // namespace
}  // namespace zeph::p11

using namespace zeph::p11;

extern "C" {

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

}  // extern "C"
