// The library against a real vkeyd, over its socket:
// - contention: 8 processes calling SKF_GenRandom(8) at once, against one
//   process alone; the aggregate over the single rate (the bar: >= 0.7) and
//   the slowest process over the fair share (the bar: >= 0.5);
// - bulk: SKF_Encrypt of 1 MiB with SM4-CBC against OpenSSL's SM4-CBC
//   in-process, and SKF_WriteFile of 64 KiB: the time ratio, the commands
//   sent against those the chunking needs, and the bytes on the wire per
//   payload byte.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/virtual/bus_client.h"
#include "zephskf/skf.h"

namespace {

using Clock = std::chrono::steady_clock;
using zeph::bench::Vkeyd;

LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

DEVHANDLE on_daemon(const Vkeyd& d, const std::string& lock, zeph::bench::CountingBus** counter = nullptr) {
    auto bus = std::make_unique<zeph::bench::CountingBus>(std::make_unique<zeph::UnixSocketClient>(d.socket()));
    if (counter != nullptr) *counter = bus.get();
    return zeph::bench::install(std::move(bus), lock);
}

// ---------------------------------------------------------------- contention

// Runs `workers` processes that each call SKF_GenRandom(8) from `start` to
// `end`; returns each one's count.
std::vector<std::uint64_t> run_workers(const Vkeyd& d, const std::string& lock, int workers,
                                       std::chrono::milliseconds length) {
    const auto start = Clock::now() + std::chrono::milliseconds(500);  // all set up by then
    const auto end = start + length;
    std::vector<pid_t> pids;
    std::vector<int> fds;
    for (int w = 0; w < workers; ++w) {
        int fd[2];
        if (pipe(fd) != 0) std::abort();
        const pid_t pid = fork();
        if (pid == 0) {
            close(fd[0]);
            DEVHANDLE h = on_daemon(d, lock);
            BYTE out[8];
            if (SKF_GenRandom(h, out, 8) != 0) _exit(1);  // connected and warm
            std::this_thread::sleep_until(start);
            std::uint64_t n = 0;
            while (Clock::now() < end) {
                if (SKF_GenRandom(h, out, 8) != 0) _exit(1);
                ++n;
            }
            _exit(write(fd[1], &n, sizeof n) == sizeof n ? 0 : 1);
        }
        close(fd[1]);
        pids.push_back(pid);
        fds.push_back(fd[0]);
    }
    std::vector<std::uint64_t> counts;
    for (int w = 0; w < workers; ++w) {
        std::uint64_t n = 0;
        if (read(fds[static_cast<std::size_t>(w)], &n, sizeof n) != sizeof n) n = 0;
        close(fds[static_cast<std::size_t>(w)]);
        int st = 0;
        waitpid(pids[static_cast<std::size_t>(w)], &st, 0);
        counts.push_back(n);
    }
    return counts;
}

// Rounds of one process alone then `workers` together, so that the load of
// the machine at the time weighs on both; the medians over the rounds.
void BM_Contention(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    constexpr int kRounds = 3;
    const auto length = std::chrono::milliseconds(2000);
    const double secs = std::chrono::duration<double>(length).count();
    Vkeyd d({"--key", "serial=BENCH-1"});
    const std::string lock = zeph::bench::private_lock_name("contention");
    std::vector<double> single, aggregate, ratio;
    double slowest_share = 1e9, fastest_share = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            const std::vector<std::uint64_t> one = run_workers(d, lock, 1, length);
            const std::vector<std::uint64_t> many = run_workers(d, lock, workers, length);
            std::uint64_t total = 0;
            for (std::uint64_t n : many) total += n;
            single.push_back(static_cast<double>(one[0]) / secs);
            aggregate.push_back(static_cast<double>(total) / secs);
            ratio.push_back(aggregate.back() / single.back());
            const double fair = static_cast<double>(total) / workers;
            const auto [least, most] = std::minmax_element(many.begin(), many.end());
            slowest_share = std::min(slowest_share, static_cast<double>(*least) / fair);
            fastest_share = std::max(fastest_share, static_cast<double>(*most) / fair);
        }
    }
    zeph::posix::unlink_named_lock(lock);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["single_per_s"] = median(single);
    state.counters["aggregate_per_s"] = median(aggregate);
    state.counters["ratio"] = median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["slowest_share"] = slowest_share;  // the worst over the rounds
    state.counters["fastest_share"] = fastest_share;
}
BENCHMARK(BM_Contention)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- bulk

constexpr ULONG kSgdSm4Cbc = 0x00000402;

void openssl_sm4_cbc(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                     int len) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 || EVP_EncryptUpdate(ctx, out, &n, in, len) != 1 || n != len)
        std::abort();
    EVP_CIPHER_CTX_free(ctx);
}

void BM_BulkEncrypt1MiB(benchmark::State& state) {
    constexpr std::size_t kLen = 1 << 20;
    Vkeyd d({"--key", "serial=BENCH-2"});
    const std::string lock = zeph::bench::private_lock_name("bulk");
    zeph::bench::CountingBus* wire = nullptr;
    DEVHANDLE h = on_daemon(d, lock, &wire);
    std::uint8_t key[16], iv[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(0x11 * i), iv[i] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> data(kLen), out(kLen + 16), want(kLen);
    for (std::size_t i = 0; i < kLen; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    HANDLE hkey = nullptr;
    if (SKF_SetSymmKey(h, key, kSgdSm4Cbc, &hkey) != 0) std::abort();
    BLOCKCIPHERPARAM param{};
    std::memcpy(param.IV, iv, 16);
    param.IVLen = 16;
    param.PaddingType = 0;

    Clock::duration lib{}, ossl{};
    std::uint64_t commands = 0, wire_bytes = 0, runs = 0;
    for (auto _ : state) {
        wire->reset();
        const auto t0 = Clock::now();
        ULONG len = static_cast<ULONG>(out.size());
        if (SKF_EncryptInit(hkey, param) != 0 ||
            SKF_Encrypt(hkey, data.data(), static_cast<ULONG>(kLen), out.data(), &len) != 0 || len != kLen)
            std::abort();
        const auto t1 = Clock::now();
        openssl_sm4_cbc(key, iv, data.data(), want.data(), static_cast<int>(kLen));
        const auto t2 = Clock::now();
        if (std::memcmp(out.data(), want.data(), kLen) != 0) {
            state.SkipWithError("the key's SM4-CBC disagrees with OpenSSL's");
            return;
        }
        lib += t1 - t0;
        ossl += t2 - t1;
        commands += wire->commands;
        wire_bytes += wire->command_bytes + wire->answer_bytes;
        ++runs;
    }
    SKF_CloseHandle(hkey);
    zeph::posix::unlink_named_lock(lock);
    // Init, ceil((1 MiB - 16) / 2032) chunks, and the finish that carries
    // the last block the update held back.
    const double needed = 1 + static_cast<double>((kLen - 16 + 2031) / 2032) + 1;
    state.counters["lib_ms"] = std::chrono::duration<double, std::milli>(lib).count() / static_cast<double>(runs);
    state.counters["openssl_ms"] = std::chrono::duration<double, std::milli>(ossl).count() / static_cast<double>(runs);
    state.counters["ratio"] = static_cast<double>(ossl.count()) / static_cast<double>(lib.count());
    state.counters["commands"] = static_cast<double>(commands) / static_cast<double>(runs);
    state.counters["commands_needed"] = needed;
    state.counters["wire_per_byte"] = static_cast<double>(wire_bytes) / static_cast<double>(runs) / kLen;
}
BENCHMARK(BM_BulkEncrypt1MiB)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FileWrite64KiB(benchmark::State& state) {
    constexpr std::size_t kLen = 64 * 1024;
    Vkeyd d({"--key", "serial=BENCH-3"});
    const std::string lock = zeph::bench::private_lock_name("file");
    zeph::bench::CountingBus* wire = nullptr;
    DEVHANDLE h = on_daemon(d, lock, &wire);
    HAPPLICATION app = nullptr;
    ULONG retry = 0;
    if (ExterAuth(h, nullptr) != 1 ||
        SKF_CreateApplication(h, s("BENCH"), s("ADMIN1"), 5, s("123456"), 5, 0xFF, &app) != 0 ||
        SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry) != 0 ||
        SKF_CreateFile(app, s("DATA"), kLen, 0xFF, 0xFF) != 0)
        std::abort();
    std::vector<std::uint8_t> data(kLen), back(kLen);
    for (std::size_t i = 0; i < kLen; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);

    Clock::duration lib{};
    std::uint64_t commands = 0, wire_bytes = 0, runs = 0;
    for (auto _ : state) {
        wire->reset();
        const auto t0 = Clock::now();
        if (SKF_WriteFile(app, s("DATA"), 0, data.data(), static_cast<ULONG>(kLen)) != 0) std::abort();
        lib += Clock::now() - t0;
        commands += wire->commands;
        wire_bytes += wire->command_bytes + wire->answer_bytes;
        ++runs;
    }
    ULONG got = static_cast<ULONG>(kLen);
    if (SKF_ReadFile(app, s("DATA"), 0, static_cast<ULONG>(kLen), back.data(), &got) != 0 || got != kLen ||
        back != data)
        state.SkipWithError("the file did not read back as written");
    SKF_CloseApplication(app);
    zeph::posix::unlink_named_lock(lock);
    state.counters["lib_ms"] = std::chrono::duration<double, std::milli>(lib).count() / static_cast<double>(runs);
    state.counters["commands"] = static_cast<double>(commands) / static_cast<double>(runs);
    state.counters["commands_needed"] = static_cast<double>(kLen / 256);
    state.counters["wire_per_byte"] = static_cast<double>(wire_bytes) / static_cast<double>(runs) / kLen;
}
BENCHMARK(BM_FileWrite64KiB)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
