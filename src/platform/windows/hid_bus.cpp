// HID interfaces through the system's device-setup and HID services. hid.dll
// and setupapi.dll are loaded at run time from the system directory and their
// functions resolved by name: the DLL imports neither, so no copy planted
// beside an application or in its current directory can ever be loaded.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/windows/hid_api.h"
#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

// An interface detail far beyond any device path is not one.
constexpr DWORD kMaxDetailSize = 64 * 1024;

template <class Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
    const FARPROC p = GetProcAddress(module, name);
    // Through void (*)(): GCC's sanctioned way between unrelated function types.
    out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
    return out != nullptr;
}

HANDLE open_interface(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// The device path of one interface of the list, read in two steps: its size, then the text.
bool interface_path(const HidApi& api, HDEVINFO set, SP_DEVICE_INTERFACE_DATA& itf, std::string& path) {
    DWORD need = 0;
    api.get_device_interface_detail(set, &itf, nullptr, 0, &need, nullptr);
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (need <= kPathOffset || need > kMaxDetailSize) return false;
    // Kept in DWORDs for the structure's alignment.
    std::vector<DWORD> storage((need + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!api.get_device_interface_detail(set, &itf, detail, need, nullptr, nullptr)) return false;
    const std::size_t room = need - kPathOffset;
    path.assign(detail->DevicePath, strnlen(detail->DevicePath, room));
    return !path.empty();
}

class WinHidBus final : public HidBus, public UnloadHook {
public:
    WinHidBus() { set_unload_hook(this); }
    ~WinHidBus() override {
        clear_unload_hook(this);
        close_at_unload();
    }

    // Handles an application left connected. mutex_ is not taken: at unload
    // no call may be in flight, and the loader lock is held.
    void close_at_unload() override {
        for (HANDLE h : open_) CloseHandle(h);
        open_.clear();
        declared_.clear();
    }

    std::vector<HidInterface> list() override {
        const HidApi* api = loaded();
        if (api == nullptr) return {};
        return list_hid_interfaces(*api);
    }

    DevHandle open(const std::string& path) override {
        if (loaded() == nullptr || path.empty()) return nullptr;
        const HANDLE h = open_interface(path.c_str());
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        std::lock_guard<std::mutex> guard(mutex_);
        open_.insert(h);
        return h;
    }

    void close(DevHandle h) override {
        std::lock_guard<std::mutex> guard(mutex_);
        declared_.erase(h);
        if (open_.erase(h) != 0) CloseHandle(h);
    }

    int feature_report_length(DevHandle h) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const HidApi* api = usable(h);
        if (api == nullptr) return -1;
        return declared_length(*api, h);
    }

    bool set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const HidApi* api = usable(h);
        if (api == nullptr || report == nullptr || len == 0 || len > MAXDWORD) return false;
        // The service takes a non-const buffer but only reads it.
        return api->set_feature(h, const_cast<std::uint8_t*>(report), static_cast<ULONG>(len)) != FALSE;
    }

    ReadStatus get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const HidApi* api = usable(h);
        if (api == nullptr || buf == nullptr || cap == 0 || cap > MAXDWORD) return ReadStatus::failed;
        // The system reads a feature report only into a buffer that holds
        // the whole report the interface declares: the key's report 32 is
        // 2049 bytes with its ID (as the commands sent in it are), one more
        // than the answer takes. A longer report is read whole and cut.
        const int declared = declared_length(*api, h);
        const bool whole = declared > 0 && static_cast<std::size_t>(declared) > cap;
        if (whole) {
            scratch_.assign(static_cast<std::size_t>(declared), 0);
            scratch_[0] = buf[0];
        }
        std::uint8_t* into = whole ? scratch_.data() : buf;
        const ULONG len = static_cast<ULONG>(whole ? scratch_.size() : cap);
        const BOOL ok = api->get_feature(h, into, len);
        const DWORD error = ok ? 0 : GetLastError();
        if (whole) {
            if (ok) std::memcpy(buf, scratch_.data(), cap);
            // Answers may carry secrets: nothing of one outlives its read.
            SecureZeroMemory(scratch_.data(), scratch_.size());
        }
        if (ok) return ReadStatus::ok;
        // The key answers "still working" by letting the read time out.
        return error == ERROR_SEM_TIMEOUT ? ReadStatus::not_ready : ReadStatus::failed;
    }

private:
    // The feature report length the interface declares, -1 if it cannot be
    // read; asked of the system once per open handle. The caller holds mutex_.
    int declared_length(const HidApi& api, HANDLE h) {
        if (const auto it = declared_.find(h); it != declared_.end()) return it->second;
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        if (!api.get_preparsed_data(h, &preparsed)) return -1;
        HIDP_CAPS caps{};
        const NTSTATUS st = api.get_caps(preparsed, &caps);
        api.free_preparsed_data(preparsed);
        if (st != HIDP_STATUS_SUCCESS) return -1;
        declared_[h] = caps.FeatureReportByteLength;
        return caps.FeatureReportByteLength;
    }

    const HidApi* loaded() {
        std::call_once(load_once_, [this] { api_ok_ = api_.load(*debug_); });
        return api_ok_ ? &api_ : nullptr;
    }

    // Handles come back from applications; only those this bus opened are
    // used, so a stale or made-up one never reaches another object of the
    // process. The caller holds mutex_, which keeps the handle open meanwhile.
    const HidApi* usable(DevHandle h) {
        if (open_.count(h) == 0) return nullptr;
        return loaded();
    }

    std::once_flag load_once_;
    const std::unique_ptr<DebugOut> debug_ = make_debug_out();
    HidApi api_;
    bool api_ok_ = false;
    std::mutex mutex_;
    std::set<HANDLE> open_;
    std::map<HANDLE, int> declared_;  // of the handles in open_
    std::vector<std::uint8_t> scratch_;
};

// Destroys the device-information list on every way out, a failed
// allocation included.
class DevInfoList {
public:
    DevInfoList(const HidApi& api, HDEVINFO set) : api_(api), set_(set) {}
    ~DevInfoList() {
        if (set_ != INVALID_HANDLE_VALUE) api_.destroy_device_info_list(set_);
    }
    DevInfoList(const DevInfoList&) = delete;
    DevInfoList& operator=(const DevInfoList&) = delete;
    HDEVINFO get() const { return set_; }

private:
    const HidApi& api_;
    HDEVINFO set_;
};

}  // namespace

bool HidApi::load(DebugOut& debug) {
    const HMODULE hid = load_system_dll("hid.dll", debug);
    const HMODULE setup = load_system_dll("setupapi.dll", debug);
    // The modules stay loaded for the life of the process: unloading them
    // would happen at DLL detach, under the loader lock.
    if (hid == nullptr || setup == nullptr) return false;
    return resolve(hid, "HidD_GetHidGuid", get_hid_guid) && resolve(hid, "HidD_GetAttributes", get_attributes) &&
           resolve(hid, "HidD_GetPreparsedData", get_preparsed_data) &&
           resolve(hid, "HidD_FreePreparsedData", free_preparsed_data) &&
           resolve(hid, "HidP_GetCaps", get_caps) && resolve(hid, "HidD_SetFeature", set_feature) &&
           resolve(hid, "HidD_GetFeature", get_feature) &&
           resolve(setup, "SetupDiGetClassDevsA", get_class_devs) &&
           resolve(setup, "SetupDiEnumDeviceInterfaces", enum_device_interfaces) &&
           resolve(setup, "SetupDiGetDeviceInterfaceDetailA", get_device_interface_detail) &&
           resolve(setup, "SetupDiDestroyDeviceInfoList", destroy_device_info_list);
}

std::vector<HidInterface> list_hid_interfaces(const HidApi& api) {
    std::vector<HidInterface> out;
    GUID guid{};
    api.get_hid_guid(&guid);
    const DevInfoList set(api, api.get_class_devs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (set.get() == INVALID_HANDLE_VALUE) return out;
    for (DWORD member = 0;; ++member) {
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof(itf);
        if (!api.enum_device_interfaces(set.get(), nullptr, &guid, member, &itf)) break;
        HidInterface hid;
        if (!interface_path(api, set.get(), itf, hid.path)) continue;
        // The IDs are only to be had from an opened interface; one that
        // cannot be opened is passed over, as it could not be used anyway.
        const HANDLE h = open_interface(hid.path.c_str());
        if (h == INVALID_HANDLE_VALUE) continue;
        HIDD_ATTRIBUTES attrs{};
        attrs.Size = sizeof(attrs);
        if (api.get_attributes(h, &attrs)) {
            hid.vendor_id = attrs.VendorID;
            hid.product_id = attrs.ProductID;
        }
        CloseHandle(h);
        out.push_back(std::move(hid));
    }
    return out;
}

HMODULE load_system_dll(const char* name, DebugOut& debug, LoadLibraryExFn load_ex, SystemDirectoryFn system_dir) {
    HMODULE m = load_ex(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    DWORD error = m == nullptr ? GetLastError() : 0;
    // A system without the safe search flag (Windows 7 before its update)
    // refuses the flag itself. The file's full path in the system directory
    // is as safe, and the altered search finds its own imports there too.
    if (m == nullptr && error == ERROR_INVALID_PARAMETER) {
        char path[MAX_PATH];
        const UINT n = system_dir(path, MAX_PATH);
        const std::size_t name_len = std::strlen(name);
        if (n != 0 && n + 1 + name_len < MAX_PATH) {
            path[n] = '\\';
            std::memcpy(path + n + 1, name, name_len + 1);
            m = load_ex(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
        if (m == nullptr) error = GetLastError();
    }
    if (m == nullptr) {
        // Without it every enumeration would say that no key is attached.
        const std::string line = std::string("zephskf: cannot load ") + name + " from the system directory, error " +
                                 std::to_string(error) + "\n";
        debug.write(line.c_str());
    }
    return m;
}

std::unique_ptr<HidBus> make_hid_bus() { return std::make_unique<WinHidBus>(); }

}  // namespace zeph::win
