// Device-lock handoff across processes: process A holds the device lock,
// process B's command on another handle waits; the figure is the time from
// A's SKF_UnlockDev to B's command reaching the key (its bus), as p50, p90,
// p99 and max over many handoffs (the bar: p50 <= 1 ms, p99 <= 5 ms). The
// same with the platform's wake-up hidden from B, for the 1 ms polling that
// platforms without one keep.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "zephskf/skf.h"

namespace {

using Clock = std::chrono::steady_clock;

// A key stand-in that answers every command with 8 bytes, noting when the
// first command of each call reached it.
class StampingKey final : public zeph::HidBus {
public:
    explicit StampingKey(std::uintptr_t handle) : handle_(handle) {}
    Clock::time_point reached{};
    std::vector<zeph::HidInterface> list() override { return {zeph::HidInterface{"stub:0", 0x6588, 0x1513}}; }
    zeph::DevHandle open(const std::string&) override { return reinterpret_cast<zeph::DevHandle>(handle_); }
    void close(zeph::DevHandle) override {}
    int feature_report_length(zeph::DevHandle) override { return 2048; }
    bool set_feature(zeph::DevHandle, const std::uint8_t*, std::size_t) override {
        reached = Clock::now();
        return true;
    }
    zeph::ReadStatus get_feature(zeph::DevHandle, std::uint8_t* buf, std::size_t cap) override {
        std::memset(buf, 0, cap);
        buf[0] = 32;
        buf[4] = 10;
        return zeph::ReadStatus::ok;
    }

private:
    std::uintptr_t handle_;
};

// The named lock without its wake-up, as on a platform that has none.
class PollingLock final : public zeph::NamedLock {
public:
    explicit PollingLock(std::unique_ptr<zeph::NamedLock> inner) : inner_(std::move(inner)) {}
    zeph::LockStatus acquire() override { return inner_->acquire(); }
    void release() override { inner_->release(); }
    void* shared_block() override { return inner_->shared_block(); }
    std::size_t shared_block_size() const override { return inner_->shared_block_size(); }

private:
    std::unique_ptr<zeph::NamedLock> inner_;
};

bool read_all(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t k = read(fd, b, n);
        if (k <= 0) return false;
        b += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void handoff(benchmark::State& state, bool wake_up) {
    constexpr int kSamples = 300;
    const std::string lock = zeph::bench::private_lock_name("handoff");
    DEVHANDLE a = zeph::bench::install(std::make_unique<StampingKey>(0x20), lock);
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) std::abort();
    const pid_t b = fork();
    if (b == 0) {
        close(go[1]);
        close(done[0]);
        auto key = std::make_unique<StampingKey>(0x10);
        StampingKey* stamps = key.get();
        std::unique_ptr<zeph::NamedLock> l = zeph::posix::make_named_lock(lock);
        if (!wake_up) l = std::make_unique<PollingLock>(std::move(l));
        DEVHANDLE h = zeph::bench::install(std::move(key), lock, std::move(l));
        char c;
        BYTE out[8];
        while (read_all(go[0], &c, 1)) {
            if (SKF_GenRandom(h, out, 8) != 0) _exit(1);
            const std::int64_t at = stamps->reached.time_since_epoch().count();
            if (write(done[1], &at, sizeof at) != sizeof at) _exit(1);
        }
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    std::vector<double> us;
    int not_waiting = 0;
    std::uint32_t jitter = 1;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            SKF_LockDev(a, 0);
            if (write(go[1], "g", 1) != 1) std::abort();
            // Long enough for B to be waiting (a B that came late is not
            // counted), and varied, so that the unlock falls anywhere in a poll.
            jitter = jitter * 1103515245u + 12345u;
            std::this_thread::sleep_for(std::chrono::microseconds(4000 + (jitter >> 8) % 2000));
            const Clock::time_point unlock = Clock::now();
            SKF_UnlockDev(a);
            std::int64_t at = 0;
            if (!read_all(done[0], &at, sizeof at)) std::abort();
            const Clock::time_point reached{Clock::duration(at)};
            if (reached < unlock) {
                ++not_waiting;
                continue;
            }
            us.push_back(std::chrono::duration<double, std::micro>(reached - unlock).count());
        }
    }
    close(go[1]);
    waitpid(b, nullptr, 0);
    close(done[0]);
    zeph::posix::unlink_named_lock(lock);
    if (us.empty()) {
        state.SkipWithError("B never waited");
        return;
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p90_us"] = pct(0.90);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = us.back();
    state.counters["samples"] = static_cast<double>(us.size());
    state.counters["not_waiting"] = not_waiting;
}

void BM_DeviceLockHandoff(benchmark::State& state) { handoff(state, true); }
BENCHMARK(BM_DeviceLockHandoff)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeviceLockHandoffPolling(benchmark::State& state) { handoff(state, false); }
BENCHMARK(BM_DeviceLockHandoffPolling)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
