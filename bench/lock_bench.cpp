// Cost of an uncontended take-and-release of the cross-process lock against a
// process-private std::recursive_mutex. Compare reports the ratio of the two,
// measured in alternating batches so that clock drift hits both alike.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bench/compare.h"
#include "frame/call_lock.h"
#include "platform/linux/posix.h"

namespace {

std::string bench_lock_name() { return "/zephskf_bench_" + std::to_string(getpid()); }

struct PrivateLock {
    PrivateLock() : name(bench_lock_name()), lock(zeph::posix::make_named_lock(name)) {
        if (lock->acquire() == zeph::LockStatus::failed) {
            std::fprintf(stderr, "cannot open the lock %s\n", name.c_str());
            std::exit(1);
        }
        lock->release();
    }
    ~PrivateLock() { zeph::posix::unlink_named_lock(name); }
    std::string name;
    std::unique_ptr<zeph::NamedLock> lock;
};

PrivateLock& private_lock() {
    static PrivateLock l;
    return l;
}

void BM_NamedLock(benchmark::State& state) {
    zeph::NamedLock& lock = *private_lock().lock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lock.acquire());
        lock.release();
    }
}
BENCHMARK(BM_NamedLock);

void BM_RecursiveMutex(benchmark::State& state) {
    std::recursive_mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_RecursiveMutex);

void lock_unlock(std::recursive_mutex& m) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
}

void BM_Compare(benchmark::State& state) {
    zeph::NamedLock& lock = *private_lock().lock;
    std::recursive_mutex m;
    zeph::bench::compare(
        state, "recursive", [&] { lock_unlock(m); }, "named",
        [&] {
            benchmark::DoNotOptimize(lock.acquire());
            lock.release();
        },
        1000);
}
BENCHMARK(BM_Compare);

// What every export really pays: the re-entrant call lock over the named
// lock, with the shared cells checked on each take.
void BM_CallLockCompare(benchmark::State& state) {
    auto info = zeph::posix::make_process_info();
    zeph::CallLock call(*private_lock().lock, *info);
    std::recursive_mutex m;
    zeph::bench::compare(
        state, "recursive", [&] { lock_unlock(m); }, "call_lock",
        [&] {
            benchmark::DoNotOptimize(call.enter());
            call.leave();
        },
        1000);
}
BENCHMARK(BM_CallLockCompare);

}  // namespace

BENCHMARK_MAIN();
