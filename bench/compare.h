// Two operations timed in alternating batches within one benchmark, so that
// clock drift and noise from other load hit both alike; the figures are the
// nanoseconds per operation of each and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace zeph::bench {

// Counters "<a>_ns", "<b>_ns" and "ratio" = b's time over a's (above 1: a is
// faster). Each iteration runs `batch` of a, then `batch` of b.
template <class A, class B>
void compare(benchmark::State& state, const std::string& a_name, A&& a, const std::string& b_name, B&& b,
             int batch) {
    using clock = std::chrono::steady_clock;
    clock::duration ta{}, tb{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) a();
        const auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) b();
        const auto t2 = clock::now();
        ta += t1 - t0;
        tb += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations()) * batch;
    state.counters[a_name + "_ns"] = std::chrono::duration<double, std::nano>(ta).count() / n;
    state.counters[b_name + "_ns"] = std::chrono::duration<double, std::nano>(tb).count() / n;
    state.counters["ratio"] = static_cast<double>(tb.count()) / static_cast<double>(ta.count());
}

}  // namespace zeph::bench
