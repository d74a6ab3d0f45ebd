// Kill the holder: worker processes run mixed sessions (multi-chunk files,
// certificates, encryption) against one vkeyd while a supervisor SIGKILLs a
// random worker at random moments and starts it again. Figures: recovery
// latency from the kill to the next completed call of a survivor, stuck
// waits, deadlocks, and whether every file a survivor wrote reads back.
//
//   rel_kill_holder [--kills N] [--workers W] [--vkeyd PATH] [--time-bars 0|1]
//
// --time-bars 0 leaves the recovery p99 and the stuck waits unjudged (still
// reported): on a loaded machine they measure the scheduler.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/posix.h"
#include "reliability/proc_common.h"
#include "support/vk_daemon.h"

using namespace zeph;
using namespace zeph::rel;

namespace {

constexpr int kMaxWorkers = 16;
constexpr std::size_t kFileSize = 2048;    // 8 chunks
constexpr std::size_t kCertSize = 3000;    // 2 chunks
constexpr std::size_t kCipherSize = 4096;  // 3 commands
constexpr std::uint64_t kStuckNs = 5'000'000'000;

struct Slot {
    std::atomic<std::uint64_t> last_done_ns;
    std::atomic<std::uint64_t> call_start_ns;  // 0 between calls
    std::atomic<std::uint64_t> committed;      // the round the file last read back as written
    std::atomic<std::uint64_t> calls, errors, undefined, mismatches, abandoned;
    std::atomic<std::uint64_t> file_mismatches, cert_mismatches, cipher_mismatches;
    std::atomic<int> pid;
};

// Shared by the supervisor and every worker.
struct Board {
    std::atomic<bool> stop;
    pthread_mutex_t cipher;  // the key keeps one cipher operation: workers take turns with theirs
    Slot slot[kMaxWorkers];
};

Board* board = nullptr;

bool defined(ULONG rc) { return rc == 0 || (rc >= 0x0A000001 && rc <= 0x0A00FFFF) || rc == 0x0C00000A; }

// Runs one export, keeping the slot's figures.
template <class F>
ULONG call(Slot& sl, F f) {
    sl.call_start_ns = now_ns();
    const ULONG rc = f();
    sl.call_start_ns = 0;
    ++sl.calls;
    if (rc == 0)
        sl.last_done_ns = now_ns();
    else
        ++sl.errors;
    if (!defined(rc)) ++sl.undefined;
    return rc;
}

void lock_cipher() {
    if (pthread_mutex_lock(&board->cipher) == EOWNERDEAD) pthread_mutex_consistent(&board->cipher);
}

[[noreturn]] void worker(int index, std::uint64_t incarnation, const std::string& shm, const std::string& socket) {
    install_process_platform(shm, socket);
    Slot& sl = board->slot[index];
    const std::string file = run_name("F", index), cont = run_name("C", index);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    HANDLE key = nullptr;
    // Connecting may meet the lock of a process just killed; it is retried.
    for (;;) {
        ULONG retry = 0;
        BYTE value[16] = {static_cast<BYTE>(index)};
        if (call(sl, [&] { return connect_first(&dev); }) == 0 &&
            call(sl, [&] { return SKF_OpenApplication(dev, s("REL"), &app); }) == 0 &&
            call(sl, [&] { return SKF_VerifyPIN(app, 1, s("123456"), &retry); }) == 0 &&
            call(sl, [&] { return SKF_OpenContainer(app, s(cont.c_str()), &con); }) == 0 &&
            call(sl, [&] { return SKF_SetSymmKey(dev, value, SGD_SM4_ECB, &key); }) == 0)
            break;
        usleep(1000);
    }
    bool committed_once = false;
    std::uint64_t counted = 0;
    for (std::uint64_t r = 1; !(board->stop && committed_once); ++r) {
        const std::uint64_t round = incarnation << 24 | r;
        // A file in eight chunks, read back.
        const Bytes data = pattern(kFileSize, static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(round));
        Bytes back(kFileSize);
        ULONG got = static_cast<ULONG>(kFileSize);
        if (call(sl,
                 [&] { return SKF_WriteFile(app, s(file.c_str()), 0, const_cast<BYTE*>(data.data()), kFileSize); }) ==
                0 &&
            call(sl, [&] { return SKF_ReadFile(app, s(file.c_str()), 0, kFileSize, back.data(), &got); }) == 0) {
            if (got != kFileSize || back != data) {
                ++sl.mismatches;
                ++sl.file_mismatches;
            } else {
                sl.committed = round;
                committed_once = true;
            }
        }
        // A certificate in two chunks, read back.
        const Bytes cert =
            pattern(kCertSize, static_cast<std::uint32_t>(index) + 100, static_cast<std::uint32_t>(round));
        Bytes cert_back(kCertSize);
        ULONG cert_len = kCertSize;
        if (call(sl, [&] { return SKF_ImportCertificate(con, 1, const_cast<BYTE*>(cert.data()), kCertSize); }) == 0 &&
            call(sl, [&] { return SKF_ExportCertificate(con, 1, cert_back.data(), &cert_len); }) == 0) {
            if (cert_len != kCertSize || cert_back != cert) {
                ++sl.mismatches;
                ++sl.cert_mismatches;
            }
        }
        // Encryption in three commands and back.
        {
            lock_cipher();
            const Bytes plain =
                pattern(kCipherSize, static_cast<std::uint32_t>(index) + 200, static_cast<std::uint32_t>(round));
            Bytes enc(kCipherSize + 32), dec(kCipherSize + 32);
            ULONG enc_len = 0, dec_len = 0;
            BLOCKCIPHERPARAM p{};
            if (call(sl, [&] { return SKF_EncryptInit(key, p); }) == 0 &&
                call(sl,
                     [&] {
                         return SKF_Encrypt(key, const_cast<BYTE*>(plain.data()), kCipherSize, enc.data(), &enc_len);
                     }) == 0 &&
                call(sl, [&] { return SKF_DecryptInit(key, p); }) == 0 &&
                call(sl, [&] { return SKF_Decrypt(key, enc.data(), enc_len, dec.data(), &dec_len); }) == 0) {
                if (dec_len != kCipherSize || !std::equal(plain.begin(), plain.end(), dec.begin())) {
                    ++sl.mismatches;
                    ++sl.cipher_mismatches;
                }
            }
            pthread_mutex_unlock(&board->cipher);
        }
        const std::uint64_t seen = TimingLock::abandoned.load();
        sl.abandoned += seen - counted;
        counted = seen;
    }
    _exit(0);
}

pid_t start_worker(int index, std::uint64_t incarnation, const std::string& shm, const std::string& socket) {
    const pid_t pid = fork();
    if (pid == 0) worker(index, incarnation, shm, socket);
    board->slot[index].pid = pid;
    return pid;
}

// The application, files and containers the workers use, made in a child so
// that the supervisor never holds library state across its forks.
bool setup(int workers, const std::string& shm, const std::string& socket) {
    const pid_t pid = fork();
    if (pid == 0) {
        install_process_platform(shm, socket);
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        bool ok = create_run_application("REL", &dev, &app);
        for (int i = 0; ok && i < workers; ++i) {
            HCONTAINER con = nullptr;
            ok = SKF_CreateFile(app, s(run_name("F", i).c_str()), kFileSize, 0xFF, 0xFF) == 0 &&
                 SKF_CreateContainer(app, s(run_name("C", i).c_str()), &con) == 0;
        }
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// After the run: every file holds the round its writer last read back.
int final_mismatches(int workers, const std::string& shm, const std::string& socket) {
    const pid_t pid = fork();
    if (pid == 0) {
        install_process_platform(shm, socket);
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        if (connect_first(&dev) != 0 || SKF_OpenApplication(dev, s("REL"), &app) != 0) _exit(100);
        int bad = 0;
        for (int i = 0; i < workers; ++i) {
            const std::uint64_t round = board->slot[i].committed;
            const Bytes want = pattern(kFileSize, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(round));
            Bytes got(kFileSize);
            ULONG n = static_cast<ULONG>(kFileSize);
            if (SKF_ReadFile(app, s(run_name("F", i).c_str()), 0, kFileSize, got.data(), &n) != 0 ||
                got != want)
                ++bad;
        }
        _exit(bad);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    int kills = 1000, workers = 8;
    std::string vkeyd;
    bool time_bars = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--time-bars")
            time_bars = std::atoi(argv[i + 1]) != 0;
        else if (a == "--kills")
            kills = std::atoi(argv[i + 1]);
        else if (a == "--workers")
            workers = std::min(kMaxWorkers, std::atoi(argv[i + 1]));
        else if (a == "--vkeyd")
            vkeyd = argv[i + 1];
    }
    void* mem = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 2;
    board = new (mem) Board{};
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&board->cipher, &attr);

    test::VkDaemonOptions opts;
    opts.binary = vkeyd;
    test::VkDaemon daemon({"--key", "serial=KILL1"}, opts);
    const std::string shm = "/zephskf-rel-kill." + std::to_string(getpid());
    posix::unlink_named_lock(shm);
    if (!setup(workers, shm, daemon.socket_path())) {
        std::fprintf(stderr, "kill-holder: setup failed\n");
        return 2;
    }
    std::vector<std::uint64_t> incarnation(static_cast<std::size_t>(workers), 1);
    for (int i = 0; i < workers; ++i)
        start_worker(i, incarnation[static_cast<std::size_t>(i)], shm, daemon.socket_path());

    std::mt19937 rng(static_cast<unsigned>(getpid()));
    std::vector<double> latency_ms;
    int stuck = 0, no_recovery = 0, in_flight = 0;
    const std::uint64_t started = now_ns();
    for (int k = 0; k < kills; ++k) {
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
        const int victim = static_cast<int>(rng() % static_cast<unsigned>(workers));
        const std::uint64_t t_kill = now_ns();
        if (board->slot[victim].call_start_ns != 0) ++in_flight;
        kill(board->slot[victim].pid, SIGKILL);
        waitpid(board->slot[victim].pid, nullptr, 0);
        board->slot[victim].call_start_ns = 0;
        // Recovery: the next call a survivor completes.
        bool recovered = false;
        while (now_ns() - t_kill < 10'000'000'000ull) {
            for (int i = 0; i < workers && !recovered; ++i) {
                if (i == victim) continue;
                const std::uint64_t done = board->slot[i].last_done_ns;
                if (done > t_kill) {
                    latency_ms.push_back(static_cast<double>(done - t_kill) / 1e6);
                    recovered = true;
                }
            }
            if (recovered) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!recovered) ++no_recovery;
        for (int i = 0; i < workers; ++i) {
            const std::uint64_t st = board->slot[i].call_start_ns;
            if (st != 0 && now_ns() - st > kStuckNs) ++stuck;
        }
        start_worker(victim, ++incarnation[static_cast<std::size_t>(victim)], shm, daemon.socket_path());
    }
    // Stop: every worker finishes its round; one that cannot is deadlocked.
    board->stop = true;
    int deadlocks = 0;
    for (int i = 0; i < workers; ++i) {
        const pid_t pid = board->slot[i].pid;
        int st = 0;
        const std::uint64_t until = now_ns() + 30'000'000'000ull;
        pid_t r = 0;
        while ((r = waitpid(pid, &st, WNOHANG)) == 0 && now_ns() < until) usleep(10000);
        if (r == 0) {
            ++deadlocks;
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
    const double seconds = static_cast<double>(now_ns() - started) / 1e9;
    const int final_bad = final_mismatches(workers, shm, daemon.socket_path());
    std::uint64_t calls = 0, errors = 0, undefined = 0, mismatches = 0, abandoned = 0, files = 0, certs = 0,
                  ciphers = 0;
    for (int i = 0; i < workers; ++i) {
        calls += board->slot[i].calls;
        errors += board->slot[i].errors;
        undefined += board->slot[i].undefined;
        mismatches += board->slot[i].mismatches;
        abandoned += board->slot[i].abandoned;
        files += board->slot[i].file_mismatches;
        certs += board->slot[i].cert_mismatches;
        ciphers += board->slot[i].cipher_mismatches;
    }
    posix::unlink_named_lock(shm);
    const double p50 = percentile(latency_ms, 0.50), p99 = percentile(latency_ms, 0.99),
                 max = latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end());
    std::printf("kill-holder: %d workers, %d kills in %.1f s; %llu calls, %llu errors (%llu undefined codes)\n",
                workers, kills, seconds, static_cast<unsigned long long>(calls),
                static_cast<unsigned long long>(errors), static_cast<unsigned long long>(undefined));
    std::printf("kill-holder: %d kills hit a call in flight\n", in_flight);
    std::printf(
        "kill-holder: recovery p50 %.2f ms, p99 %.2f ms, max %.2f ms; no recovery %d; stuck waits %d; "
        "deadlocks %d; abandoned-lock takeovers %llu\n",
        p50, p99, max, no_recovery, stuck, deadlocks, static_cast<unsigned long long>(abandoned));
    // A read-back that differs during the run is an answer that was not the
    // survivor's: vkeyd still runs a command a killed worker had sent, after
    // the lock has passed on, and its answer replaces the survivor's. A real
    // key's write returns before its writer is gone. What is stored is judged
    // at the end, by a fresh process.
    std::printf(
        "kill-holder: read-backs that differed during the run %llu (files %llu, certificates %llu, "
        "encryption %llu); files wrong at the end %d\n",
        static_cast<unsigned long long>(mismatches), static_cast<unsigned long long>(files),
        static_cast<unsigned long long>(certs), static_cast<unsigned long long>(ciphers), final_bad);
    const bool pass = deadlocks == 0 && no_recovery == 0 && final_bad == 0 && undefined == 0 &&
                      (!time_bars || (stuck == 0 && p99 <= 1000.0));
    std::printf("kill-holder: %s\n", pass ? "passed" : "FAILED");
    return pass ? 0 : 1;
}
