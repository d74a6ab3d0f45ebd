// What the library adds to each command, in-process:
// - SKF_GenRandom(h, buf, 8) through the library on the virtual bus, against
//   the virtual key's own dispatch of the same command report called
//   directly; ratio = the key's time over the library's (the bar: >= 0.8);
// - heap allocations per command, once warm, with a counting operator new:
//   the plain and the secure-messaging exchange on a key stand-in that
//   allocates nothing itself (the bar: 0), and the whole SKF_GenRandom on
//   the virtual key (which allocates for its own bookkeeping; for the record).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bench/compare.h"
#include "channel/exchange.h"
#include "channel/sm4.h"
#include "frame/process.h"
#include "platform/linux/posix.h"
#include "transport/transport.h"
#include "vkey/virtual_bus.h"
#include "vkey/virtual_key.h"
#include "zephskf/skf.h"
#include "zephskf_settings.h"

// ---------------------------------------------------------------- counting allocator
// These replace the global operators, so malloc and free are the right pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zeph::bench::compare;

std::string lock_name() { return "/zephskf_bench_cmd_" + std::to_string(getpid()); }

// Lends a bus the benchmark keeps to the process state.
class BusRef final : public zeph::HidBus {
public:
    explicit BusRef(zeph::HidBus& bus) : bus_(bus) {}
    std::vector<zeph::HidInterface> list() override { return bus_.list(); }
    zeph::DevHandle open(const std::string& path) override { return bus_.open(path); }
    void close(zeph::DevHandle h) override { bus_.close(h); }
    int feature_report_length(zeph::DevHandle h) override { return bus_.feature_report_length(h); }
    bool set_feature(zeph::DevHandle h, const std::uint8_t* r, std::size_t n) override {
        return bus_.set_feature(h, r, n);
    }
    zeph::ReadStatus get_feature(zeph::DevHandle h, std::uint8_t* b, std::size_t c) override {
        return bus_.get_feature(h, b, c);
    }

private:
    zeph::HidBus& bus_;
};

// The real POSIX lock, clock and process identity over the given bus; the
// key at position 0 opened.
zeph::DevHandle install(zeph::HidBus& bus) {
    zeph::Platform p;
    p.bus = std::make_unique<BusRef>(bus);
    p.lock = zeph::posix::make_named_lock(lock_name());
    p.clock = zeph::posix::make_clock();
    p.process = zeph::posix::make_process_info();
    p.debug = zeph::posix::make_debug_out();
    zeph::install_platform(std::move(p));
    zeph::DevHandle h = zeph::transport::open_by_index(zeph::process(), 0);
    if (h == nullptr) {
        std::fprintf(stderr, "no key on the bench bus\n");
        std::exit(1);
    }
    return h;
}

struct VirtualKeyBus {
    VirtualKeyBus() {
        vkey::DeviceSpec spec;
        spec.serial = "VK0001";
        spec.label = "BENCH";
        bus.add(spec);
        key = bus.key_at(0);
    }
    vkey::VirtualBus bus;
    vkey::VirtualKey* key = nullptr;
};

// The command report of get challenge with Le 8, as the library lays it out.
std::array<std::uint8_t, 65> random_report() {
    std::array<std::uint8_t, 65> r{};
    r[0] = 1;
    r[4] = 0x80;
    r[5] = 0x50;
    r[10] = 8;
    return r;
}

void BM_GenRandomOverhead(benchmark::State& state) {
    VirtualKeyBus vk;
    DEVHANDLE h = install(vk.bus);
    const std::array<std::uint8_t, 65> report = random_report();
    std::uint8_t answer[2048];
    BYTE out[8];
    vk.key->clear_history();
    compare(
        state, "library",
        [&] {
            if (SKF_GenRandom(h, out, 8) != 0) std::abort();
            benchmark::DoNotOptimize(out);
        },
        "key",
        [&] {
            if (!vk.key->receive_report(report.data(), report.size())) std::abort();
            answer[0] = 32;
            if (vk.key->read_answer(answer, sizeof answer) != zeph::ReadStatus::ok) std::abort();
            benchmark::DoNotOptimize(answer);
        },
        200);
    // The history would otherwise grow to its cap of entries and be trimmed.
    vk.key->clear_history();
    zeph::posix::unlink_named_lock(lock_name());
}
BENCHMARK(BM_GenRandomOverhead);

// A key stand-in that allocates nothing: success with 8 bytes for a plain
// command, and a well-formed secure-messaging answer (count 2) for a secure one.
class StubKey final : public zeph::HidBus {
public:
    StubKey() {
        secure_answer_[0] = 2;  // the answer count, covering itself
        zeph::sm4::ecb_encrypt(zeph::settings::kSecureMessagingKey.data(), secure_answer_.data(), 16);
    }
    std::vector<zeph::HidInterface> list() override { return {zeph::HidInterface{"stub:0", 0x6588, 0x1513}}; }
    zeph::DevHandle open(const std::string&) override { return reinterpret_cast<zeph::DevHandle>(0x10); }
    void close(zeph::DevHandle) override {}
    int feature_report_length(zeph::DevHandle) override { return 2048; }
    bool set_feature(zeph::DevHandle, const std::uint8_t* r, std::size_t) override {
        secure_ = (r[4] & 0x04) != 0;
        return true;
    }
    zeph::ReadStatus get_feature(zeph::DevHandle, std::uint8_t* buf, std::size_t cap) override {
        std::memset(buf, 0, cap);
        buf[0] = 32;
        if (secure_) {
            buf[4] = 18;
            std::memcpy(buf + 8, secure_answer_.data(), 16);
        } else {
            buf[4] = 10;
        }
        return zeph::ReadStatus::ok;
    }

private:
    bool secure_ = false;
    std::array<std::uint8_t, 16> secure_answer_{};
};

// Allocations per operation once warm, and its time.
template <class Op>
void count_allocations(benchmark::State& state, Op op) {
    for (int i = 0; i < 100; ++i) op();  // warm
    const std::uint64_t before = g_allocations.load();
    std::uint64_t ops = 0;
    for (auto _ : state) {
        op();
        ++ops;
    }
    state.counters["allocs_per_command"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(ops == 0 ? 1 : ops);
}

void BM_AllocationsPlainExchange(benchmark::State& state) {
    StubKey stub;
    zeph::DevHandle h = install(stub);
    zeph::Process& p = zeph::process();
    const zeph::LockScope scope(p.lock());
    count_allocations(state, [&] {
        const zeph::Command cmd(zeph::kClaPlain, 0x50, 0, 0, 8);
        zeph::Reply r;
        if (zeph::exchange(p, h, cmd, r) != 0) std::abort();
        benchmark::DoNotOptimize(r.data);
    });
    zeph::posix::unlink_named_lock(lock_name());
}
BENCHMARK(BM_AllocationsPlainExchange);

void BM_AllocationsSecureExchange(benchmark::State& state) {
    StubKey stub;
    zeph::DevHandle h = install(stub);
    zeph::Process& p = zeph::process();
    const zeph::LockScope scope(p.lock());
    count_allocations(state, [&] {
        zeph::Command cmd(zeph::kClaSecure, 0xF0, 0, 0, 0);
        cmd.zeros(32);
        zeph::Reply r;
        if (zeph::exchange(p, h, cmd, r) != 0) std::abort();
        benchmark::DoNotOptimize(r.data);
    });
    zeph::posix::unlink_named_lock(lock_name());
}
BENCHMARK(BM_AllocationsSecureExchange);

// The whole export, frame and call lock included, on the stand-in.
void BM_AllocationsGenRandomExport(benchmark::State& state) {
    StubKey stub;
    DEVHANDLE h = install(stub);
    BYTE out[8];
    count_allocations(state, [&] {
        if (SKF_GenRandom(h, out, 8) != 0) std::abort();
        benchmark::DoNotOptimize(out);
    });
    zeph::posix::unlink_named_lock(lock_name());
}
BENCHMARK(BM_AllocationsGenRandomExport);

void BM_AllocationsGenRandomOnVirtualKey(benchmark::State& state) {
    VirtualKeyBus vk;
    DEVHANDLE h = install(vk.bus);
    BYTE out[8];
    count_allocations(state, [&] {
        if (SKF_GenRandom(h, out, 8) != 0) std::abort();
        benchmark::DoNotOptimize(out);
    });
    vk.key->clear_history();
    zeph::posix::unlink_named_lock(lock_name());
}
BENCHMARK(BM_AllocationsGenRandomOnVirtualKey);

}  // namespace

BENCHMARK_MAIN();
