// Fakes for the platform seam: a manual clock, an in-memory lock and block,
// captured debug output, and the scripted key that records every report.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zeph::test {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& s);              // "80 04 00" or "800400"
std::string to_hex(const std::uint8_t* p, std::size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

class FakeClock final : public Clock {
public:
    std::uint32_t now = 1000;
    std::uint64_t slept = 0;  // total ms slept
    std::function<void(std::uint32_t)> on_sleep;
    std::uint32_t tick_ms() override { return now; }
    void sleep_ms(std::uint32_t ms) override {
        now += ms;
        slept += ms;
        if (on_sleep) on_sleep(ms);
    }
};

class FakeLock final : public NamedLock {
public:
    bool fail = false;
    bool next_abandoned = false;
    int acquisitions = 0;
    int held = 0;
    alignas(16) std::array<std::uint8_t, 256> block{};
    LockStatus acquire() override;
    void release() override;
    void* shared_block() override { return fail ? nullptr : block.data(); }
    std::size_t shared_block_size() const override { return block.size(); }

private:
    std::mutex m_;
};

class FakeProcessInfo final : public ProcessInfo {
public:
    std::uint32_t pid = 4242;
    std::vector<std::uint32_t> dead;
    std::map<std::uint32_t, std::uint64_t> starts;  // start times; none known for the others
    std::uint64_t id = 0;                            // this process's identity; 0: none
    std::map<std::uint64_t, Presence> others;        // other identities; unknown for the rest
    std::uint32_t current_pid() override { return pid; }
    bool alive(std::uint32_t p) override;
    std::uint64_t start_time(std::uint32_t p) override {
        auto it = starts.find(p);
        return it == starts.end() ? 0 : it->second;
    }
    std::uint64_t identity() override { return id; }
    Presence presence(std::uint64_t x) override {
        if (x == id && id != 0) return Presence::present;
        auto it = others.find(x);
        return it == others.end() ? Presence::unknown : it->second;
    }
};

class CaptureDebug final : public DebugOut {
public:
    std::vector<std::string> lines;
    void write(const char* text) override { lines.emplace_back(text); }
};

// One answer the scripted key gives to a read of report 32.
struct Answer {
    enum Kind { report, not_ready, read_error } kind = report;
    Bytes bytes;       // status word and data as the answer carries them
    int length = -1;   // N to claim; -1: bytes.size()
};
Answer ok_answer(const Bytes& data = {});
Answer status_answer(std::uint16_t sw);

// A bus with keys (VID 0x6588, PID 0x1513) and other devices, answering from
// a script and recording every command report written.
class ScriptedBus final : public HidBus {
public:
    struct Device {
        std::uint16_t vid = 0x6588, pid = 0x1513;
        bool present = true;
        int feature_length = 2048;
        bool openable = true;
    };
    std::vector<Device> devices{Device{}};
    std::deque<Answer> script;
    std::vector<Bytes> written;         // whole reports
    std::vector<DevHandle> write_dev;   // which handle each went to
    int open_count = 0;
    bool fail_write = false;
    // Called for each write; may push answers (a key that computes).
    std::function<void(const Bytes& report)> on_write;
    // Called at each read, before it answers (a read that takes time).
    std::function<void()> on_read;

    std::vector<HidInterface> list() override;
    DevHandle open(const std::string& path) override;
    void close(DevHandle h) override;
    int feature_report_length(DevHandle h) override;
    bool set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) override;
    ReadStatus get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) override;

    // The command records (header + data as sent) of the written reports.
    Bytes command(std::size_t i) const;
    // The device handle of the key at a position (1-based internal id).
    static DevHandle handle_of(std::size_t device_index) {
        return reinterpret_cast<DevHandle>(static_cast<std::uintptr_t>(0x1000 + device_index));
    }

private:
    std::vector<int> open_handles_;
};

// The fakes, installed as the process state; the pointers stay valid until
// the next install.
struct FakePlatform {
    ScriptedBus* bus;
    FakeLock* lock;
    FakeClock* clock;
    FakeProcessInfo* process;
    CaptureDebug* debug;
};
FakePlatform install_fakes();

// The fakes with another bus (the virtual key's, say) and, if given, another clock.
void install_fakes_with(std::unique_ptr<HidBus> bus, std::unique_ptr<Clock> clock = nullptr);

}  // namespace zeph::test
