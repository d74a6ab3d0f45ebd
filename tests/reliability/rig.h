// The in-process virtual key with every object the reliability tests call
// exports on (an application with a verified user PIN, an RSA and an SM2
// container with keys and a certificate, a file, a session key, outside
// keys), a snapshot of the key and of the library's process tables to go
// back to between cases, and caller buffers with guard bytes around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/process.h"
#include "frame/shared_cells.h"
#include "support/fake_platform.h"
#include "support/vk_inprocess.h"
#include "zephskf/skf.h"

namespace zeph::rel {

using Bytes = std::vector<std::uint8_t>;

// Caller buffers of documented sizes, each between two guard zones; a byte
// written past a buffer shows in the guard.
class Guards {
public:
    static constexpr std::size_t kGuard = 64;
    static constexpr std::uint8_t kFill = 0xA5;

    BYTE* make(std::size_t n);
    template <class T>
    T* make() {
        return reinterpret_cast<T*>(make(sizeof(T)));
    }
    // An ULONG cell with a value on entry.
    ULONG* cell(ULONG v) {
        auto* c = make<ULONG>();
        *c = v;
        return c;
    }
    // The index of the first buffer whose guard was touched, or -1.
    int broken() const;
    void clear() { bufs_.clear(); }

private:
    std::vector<std::vector<std::uint8_t>> bufs_;
};

// The bus seam of the rig: records the answer length N of the first answer
// to each INS while armed, counts writes and reads, and fails the one write
// or read given by its number (1-based; 0: none).
class RecordingBus final : public HidBus {
public:
    explicit RecordingBus(vkey::VirtualBus& bus) : bus_(bus) {}
    bool armed = false;
    std::map<std::uint8_t, std::size_t> first_n;
    long writes = 0, reads = 0;
    long fail_write_at = 0, fail_read_at = 0;
    // Sees every command report first; true keeps it from the key (the write fails).
    std::function<bool(const std::uint8_t*, std::size_t)> intercept;

    std::vector<HidInterface> list() override { return bus_.list(); }
    DevHandle open(const std::string& path) override { return bus_.open(path); }
    void close(DevHandle h) override { bus_.close(h); }
    int feature_report_length(DevHandle h) override { return bus_.feature_report_length(h); }
    bool set_feature(DevHandle h, const std::uint8_t* r, std::size_t n) override {
        if (n > 5) last_ins_ = r[5];
        if (++writes == fail_write_at) return false;
        if (intercept && intercept(r, n)) return false;
        return bus_.set_feature(h, r, n);
    }
    ReadStatus get_feature(DevHandle h, std::uint8_t* b, std::size_t c) override {
        if (++reads == fail_read_at) return ReadStatus::failed;
        const ReadStatus st = bus_.get_feature(h, b, c);
        if (armed && st == ReadStatus::ok && !first_n.count(last_ins_))
            first_n[last_ins_] = static_cast<std::size_t>(b[4] | (b[5] << 8));
        return st;
    }

private:
    vkey::VirtualBus& bus_;
    std::uint8_t last_ins_ = 0;
};

struct Rig {
    // Builds the bus, the platform and every object; fails the test on any error.
    void setup();
    // The snapshot: the key's whole state and the library's process tables.
    void save();
    void restore();
    // Releases the platform before the bus goes.
    ~Rig();

    vkey::VirtualKey& key() { return *bus->key_at(0); }
    SharedCells& cells() { return *reinterpret_cast<SharedCells*>(lock->block.data()); }
    // Nothing held: the call lock, the busy flag, the device lock.
    bool lock_free() { return lock->held == 0 && cells().busy == 0 && cells().lock_owner == 0; }

    std::unique_ptr<vkey::VirtualBus> bus;
    RecordingBus* recorder = nullptr;
    test::FakeLock* lock = nullptr;
    test::FakeClock* clock = nullptr;
    test::CaptureDebug* debug = nullptr;

    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER rsa = nullptr, sm2 = nullptr;
    HANDLE session = nullptr;  // SM4-ECB, set in plain
    RSAPUBLICKEYBLOB rsa_sign_pub{};
    RSAPRIVATEKEYBLOB ext_rsa{};  // an outside 1024-bit key pair
    RSAPUBLICKEYBLOB ext_rsa_pub{};
    Bytes rsa_wrapped_session;      // a session key wrapped for the RSA container's signature pair
    Bytes rsa_wrapped_enc_session;  // and for its encryption pair
    ECCPUBLICKEYBLOB sm2_sign_pub{};
    ECCPUBLICKEYBLOB ext_sm2_pub{}, ext_sm2_temp{};
    ECCPRIVATEKEYBLOB ext_sm2_pri{};
    ECCPUBLICKEYBLOB ext_p192_pub{};
    ECCPRIVATEKEYBLOB ext_p192_pri{};
    Bytes sm2_cipher;  // an ECCCIPHERBLOB of 16 bytes under the outside SM2 key
    Bytes certificate;

    static constexpr const char* kApp = "APP";
    static constexpr const char* kUserPin = "123456";
    static constexpr const char* kAdminPin = "ADMIN1";
    static constexpr const char* kFile = "FILE";
    static constexpr ULONG kFileSize = 1024;

private:
    vkey::State saved_;
    Key16 saved_sm_key_;
    std::array<PinMemory, 2> saved_pins_{};
    CipherContext saved_cipher_{};
    OpenAppTable saved_apps_{};
    std::uint32_t saved_type_ = 0;
};

// A disc image of two sectors, the second partial, made once per process.
std::string cd_image();

inline LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

}  // namespace zeph::rel
