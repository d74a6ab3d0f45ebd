// The cross-process lock's worst wait on an oversubscribed machine: 8
// processes x 4 threads take it back to back (50 us under it each time)
// while 2 x nproc threads spin beside them. The baseline is the same 32
// takers as threads of one process on a std::mutex, under the same hogs, in
// the same run; rounds alternate so that whatever else loads the machine
// hits both alike. Counters, per kind: the longest and the 99th-percentile
// wait in ms, the takes, and the most takes by others while one taker
// waited; "quiet" is the named lock without the hogs; max_ratio is the
// named lock's longest wait over the mutex's.
//
//   ./oversub_bench [--benchmark_filter=...]   OVERSUB_SECONDS (3) per round
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/posix.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kTakers = kProcesses * kThreads;
constexpr std::size_t kSamplesPerTaker = 1 << 17;
constexpr std::uint64_t kHoldNs = 50'000;

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

double seconds_per_round() {
    const char* s = std::getenv("OVERSUB_SECONDS");
    return s ? std::atof(s) : 3.0;
}

// Every taker's waits, in a shared mapping the forked takers fill.
struct Samples {
    std::atomic<std::uint64_t> takes;          // counted under the lock
    std::atomic<std::uint64_t> most_passed;    // takes by others while one taker waited
    std::uint32_t count[kTakers];
    std::uint32_t wait_us[kTakers][kSamplesPerTaker];
};

Samples* map_samples() {
    void* p = mmap(nullptr, sizeof(Samples), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    return new (p) Samples{};
}

// Takes `take` / `give` back to back until `until`, recording each wait.
template <class Take, class Give>
void taker(Samples& out, int index, std::uint64_t until, Take take, Give give) {
    std::uint32_t& n = out.count[index];
    while (now_ns() < until) {
        const std::uint64_t before = out.takes.load(std::memory_order_relaxed);
        const std::uint64_t start = now_ns();
        take();
        const std::uint64_t waited = now_ns() - start;
        const std::uint64_t passed = out.takes.fetch_add(1, std::memory_order_relaxed) - before;
        std::uint64_t most = out.most_passed.load(std::memory_order_relaxed);
        while (passed > most && !out.most_passed.compare_exchange_weak(most, passed)) {
        }
        if (n < kSamplesPerTaker)
            out.wait_us[index][n++] = static_cast<std::uint32_t>(std::min<std::uint64_t>(waited / 1000, UINT32_MAX));
        const std::uint64_t held = now_ns();
        while (now_ns() - held < kHoldNs) {
        }
        give();
    }
}

// 2 x nproc spinning threads in a process of their own, until killed.
pid_t start_hogs() {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> hogs;
    for (unsigned i = 0; i < n; ++i)
        hogs.emplace_back([] {
            volatile std::uint64_t x = 0;
            for (;;) x = x + 1;
        });
    for (auto& t : hogs) t.join();
    _exit(0);
}

void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct Figures {
    double max_ms = 0, p99_ms = 0;
    std::uint64_t takes = 0, most_passed = 0;
};

Figures figures(const Samples& s) {
    std::vector<std::uint32_t> all;
    for (int i = 0; i < kTakers; ++i) all.insert(all.end(), s.wait_us[i], s.wait_us[i] + s.count[i]);
    Figures f;
    f.takes = all.size();
    f.most_passed = s.most_passed.load();
    if (all.empty()) return f;
    std::sort(all.begin(), all.end());
    f.max_ms = all.back() / 1000.0;
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
    return f;
}

Figures named_round(double seconds) {
    Samples* s = map_samples();
    const std::string name = "/zephskf_bench_oversub_" + std::to_string(getpid());
    zeph::posix::unlink_named_lock(name);
    const std::uint64_t until = now_ns() + static_cast<std::uint64_t>(seconds * 1e9);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::unique_ptr<zeph::NamedLock> lock = zeph::posix::make_named_lock(name);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    taker(
                        *s, p * kThreads + t, until,
                        [&] {
                            if (lock->acquire() == zeph::LockStatus::failed) _exit(2);
                        },
                        [&] { lock->release(); });
                });
            for (auto& t : threads) t.join();
            _exit(0);
        }
        kids.push_back(pid);
    }
    bool ok = true;
    for (const pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    zeph::posix::unlink_named_lock(name);
    if (!ok) {
        std::fprintf(stderr, "a taker of the named lock failed\n");
        std::exit(1);
    }
    const Figures f = figures(*s);
    munmap(s, sizeof(Samples));
    return f;
}

Figures mutex_round(double seconds) {
    Samples* s = map_samples();
    const std::uint64_t until = now_ns() + static_cast<std::uint64_t>(seconds * 1e9);
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < kTakers; ++i)
        threads.emplace_back([&, i] { taker(*s, i, until, [&] { m.lock(); }, [&] { m.unlock(); }); });
    for (auto& t : threads) t.join();
    const Figures f = figures(*s);
    munmap(s, sizeof(Samples));
    return f;
}

void keep_worst(Figures& into, const Figures& round) {
    into.max_ms = std::max(into.max_ms, round.max_ms);
    into.p99_ms = std::max(into.p99_ms, round.p99_ms);
    into.most_passed = std::max(into.most_passed, round.most_passed);
    into.takes += round.takes;
}

void report(benchmark::State& state, const std::string& prefix, const Figures& f) {
    state.counters[prefix + "_max_ms"] = f.max_ms;
    state.counters[prefix + "_p99_ms"] = f.p99_ms;
    state.counters[prefix + "_takes"] = static_cast<double>(f.takes);
    state.counters[prefix + "_most_passed"] = static_cast<double>(f.most_passed);
}

void BM_OversubscribedWait(benchmark::State& state) {
    const double seconds = seconds_per_round();
    Figures quiet, named, mutex;
    for (auto _ : state) {
        // The lock's own worst case first, on the machine as it is.
        keep_worst(quiet, named_round(seconds));
        const pid_t hogs = start_hogs();
        for (int round = 0; round < 2; ++round) {
            keep_worst(named, named_round(seconds));
            keep_worst(mutex, mutex_round(seconds));
        }
        stop(hogs);
    }
    report(state, "quiet", quiet);
    report(state, "named", named);
    report(state, "mutex", mutex);
    state.counters["max_ratio"] = mutex.max_ms > 0 ? named.max_ms / mutex.max_ms : 0;
}
BENCHMARK(BM_OversubscribedWait)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
