#include "fake_platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "frame/process.h"

namespace zeph::test {

// Collects two digits per byte, with hi at -1 while no first digit is waiting. White space is
// skipped even inside a pair, so "8 0" gives 0x80; a digit left over at the end throws.
Bytes hex(const std::string& s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex");
    return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    // Two digits and the NUL that snprintf adds.
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

LockStatus FakeLock::acquire() {
    // A failed acquire leaves the mutex alone, so no release may follow it.
    if (fail) return LockStatus::failed;
    m_.lock();
    // The counters change only while the mutex is held, here and in release. The mutex is not
    // recursive: a thread must release before it acquires again.
    ++acquisitions;
    ++held;
    // Works for one acquire only, and the caller does hold the lock afterwards, so it must release
    // it as usual.
    if (next_abandoned) {
        next_abandoned = false;
        return LockStatus::taken_abandoned;
    }
    return LockStatus::taken;
}

void FakeLock::release() {
    --held;
    m_.unlock();
}

bool FakeProcessInfo::alive(std::uint32_t p) { return std::find(dead.begin(), dead.end(), p) == dead.end(); }

Answer ok_answer(const Bytes& data) {
    Answer a;
    // Two zero bytes of status word come before the data: AB becomes 00 00 AB.
    a.bytes.assign(data.size() + 2, 0);
    std::copy(data.begin(), data.end(), a.bytes.begin() + 2);
    return a;
}

Answer status_answer(std::uint16_t sw) {
    Answer a;
    // The status word travels low byte first: 0x9000 becomes 00 90.
    a.bytes = {static_cast<std::uint8_t>(sw), static_cast<std::uint8_t>(sw >> 8)};
    return a;
}

std::vector<HidInterface> ScriptedBus::list() {
    std::vector<HidInterface> out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i].present) continue;
        // The path carries the index in devices, not the place in this list, so a device keeps its
        // path when an earlier one is unplugged.
        out.push_back(HidInterface{"scripted:" + std::to_string(i), devices[i].vid, devices[i].pid});
    }
    return out;
}

DevHandle ScriptedBus::open(const std::string& path) {
    // Reads the index back from the path: "scripted:2" gives 2 and so the handle 0x1002. The same
    // device may be opened more than once, with one entry for each open.
    const std::size_t i = std::stoul(path.substr(path.find(':') + 1));
    if (i >= devices.size() || !devices[i].present || !devices[i].openable) return nullptr;
    ++open_count;
    open_handles_.push_back(static_cast<int>(i));
    return handle_of(i);
}

void ScriptedBus::close(DevHandle h) {
    const int i = static_cast<int>(reinterpret_cast<std::uintptr_t>(h) - 0x1000);
    auto it = std::find(open_handles_.begin(), open_handles_.end(), i);
    // A handle that is not open is ignored, so open_count cannot fall below zero; one close undoes
    // one open.
    if (it != open_handles_.end()) {
        open_handles_.erase(it);
        --open_count;
    }
}

int ScriptedBus::feature_report_length(DevHandle h) {
    // The subtraction is unsigned, so a handle below 0x1000 wraps to a huge index and is caught by
    // the range check.
    const std::size_t i = reinterpret_cast<std::uintptr_t>(h) - 0x1000;
    if (i >= devices.size()) return -1;
    return devices[i].feature_length;
}

bool ScriptedBus::set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) {
    if (fail_write) return false;
    // Recorded before on_write runs, so the callback can already count this report and queue its
    // answer for the next read.
    written.emplace_back(report, report + len);
    write_dev.push_back(h);
    if (on_write) on_write(written.back());
    return true;
}

ReadStatus ScriptedBus::get_feature(DevHandle, std::uint8_t* buf, std::size_t cap) {
    if (on_read) on_read();
    if (script.empty()) return ReadStatus::failed;
    // An answer is used up by one read whatever its kind, so three not_ready entries make exactly
    // three refusals.
    Answer a = script.front();
    script.pop_front();
    if (a.kind == Answer::not_ready) return ReadStatus::not_ready;
    if (a.kind == Answer::read_error) return ReadStatus::failed;
    std::memset(buf, 0, cap);
    buf[0] = 32;
    // The length claimed may differ from the bytes present, for testing bad answers. Normally
    // three data bytes claim 5, as the status word counts: 5 goes to byte 4, 0 to byte 5, and the
    // data starts at byte 8. The buffer needs room for at least the 6 header bytes.
    const std::size_t n = a.length < 0 ? a.bytes.size() : static_cast<std::size_t>(a.length);
    buf[4] = static_cast<std::uint8_t>(n);
    buf[5] = static_cast<std::uint8_t>(n >> 8);
    if (!a.bytes.empty()) std::memcpy(buf + 6, a.bytes.data(), std::min(a.bytes.size(), cap - 6));
    return ReadStatus::ok;
}

Bytes ScriptedBus::command(std::size_t i) const {
    const Bytes& r = written.at(i);
    // Bytes 8 and 9 hold the data length, low byte first. The record is 8 header bytes from offset
    // 4 plus that data, so a length of 16 gives 24 bytes.
    const std::size_t lc = static_cast<std::size_t>(r[8] | (r[9] << 8));
    return Bytes(r.begin() + 4, r.begin() + 12 + static_cast<std::ptrdiff_t>(lc));
}

FakePlatform install_fakes() {
    auto bus = std::make_unique<ScriptedBus>();
    auto lock = std::make_unique<FakeLock>();
    auto clock = std::make_unique<FakeClock>();
    auto proc = std::make_unique<FakeProcessInfo>();
    auto debug = std::make_unique<CaptureDebug>();
    // The plain pointers are taken before the moves below empty the owners; moving a unique_ptr
    // leaves the object where it is.
    FakePlatform f{bus.get(), lock.get(), clock.get(), proc.get(), debug.get()};
    Platform p;
    p.bus = std::move(bus);
    p.lock = std::move(lock);
    p.clock = std::move(clock);
    p.process = std::move(proc);
    p.debug = std::move(debug);
    install_platform(std::move(p));
    return f;
}

void install_fakes_with(std::unique_ptr<HidBus> bus, std::unique_ptr<Clock> clock) {
    Platform p;
    p.bus = std::move(bus);
    p.lock = std::make_unique<FakeLock>();
    // Without a clock of the caller's, time stays manual.
    p.clock = clock ? std::move(clock) : std::make_unique<FakeClock>();
    p.process = std::make_unique<FakeProcessInfo>();
    p.debug = std::make_unique<CaptureDebug>();
    install_platform(std::move(p));
}

}  // namespace zeph::test

// Test binaries build their process state from the fakes.
zeph::Platform zeph::make_platform() {
    Platform p;
    p.bus = std::make_unique<test::ScriptedBus>();
    p.lock = std::make_unique<test::FakeLock>();
    p.clock = std::make_unique<test::FakeClock>();
    p.process = std::make_unique<test::FakeProcessInfo>();
    p.debug = std::make_unique<test::CaptureDebug>();
    return p;
}
