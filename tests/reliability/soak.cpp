// Soak: processes with several threads each run mixed operations against one
// vkeyd for a while. Figures: bytes that did not read back as written, the
// longest wait for the lock against the longest single operation, and how
// much each process's memory grew after its warm-up.
//
//   rel_soak [--seconds S] [--processes P] [--threads T] [--vkeyd PATH] [--time-bars 0|1]
//
// --time-bars 0 judges only data, errors and memory, not the longest wait:
// what a loaded machine does to waits is the scheduler's.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/posix.h"
#include "reliability/proc_common.h"
#include "support/vk_daemon.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEPH_REL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces its sanitizers through __has_feature. The thread sanitizer sets the same macro,
// because its one use is to drop the memory-growth limit at the end of main.
#define ZEPH_REL_ASAN 1
#endif
#endif

using namespace zeph;
using namespace zeph::rel;

namespace {

// Sizes the shared Figures array, so --processes is capped to it: a larger process number would
// index past the mapping.
constexpr int kMaxProcesses = 64;
constexpr std::size_t kFileSize = 1024;  // 4 chunks
constexpr std::size_t kCertSize = 2100;  // 2 chunks

// One process's results, kept in shared memory. The process's threads update the counters
// together, which is why they are atomic, and main reads them after the process has been waited
// for.
struct Figures {
    std::atomic<std::uint64_t> calls, errors, mismatched_bytes;
    std::atomic<std::uint64_t> longest_wait_ns, longest_hold_ns, longest_op_ns;
    std::atomic<long> rss_warm_kib, rss_end_kib;
    std::atomic<int> done;
};
// Set in main before the workers are forked, so each inherits the same address and writes to its
// own element.
Figures* figures = nullptr;

// Raises a to v unless it is already as large. A failed exchange reloads seen, so the loop tests
// again: with seen 5 and v 9, if another thread stores 12 first, seen becomes 12 and the 12 stays.
void keep_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t seen = a.load();
    while (v > seen && !a.compare_exchange_weak(seen, v)) {
    }
}

// Counts differing positions in the common part, then adds the difference in length: 1024 bytes
// against an equal but 1000-byte prefix gives 24.
std::size_t differing(const Bytes& a, const Bytes& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
}

// Repeats rounds on a file of this thread's own, so no other worker changes it between the write
// and the read back. The deadline is tested between rounds, so a round already begun runs to its
// end.
void thread_body(Figures& f, HAPPLICATION app, HCONTAINER con, DEVHANDLE dev, int proc, int thread,
                 std::uint64_t until) {
    const std::string file = run_name("F", proc, thread);
    // Counts and times one library call. The time includes waiting for the lock, so longest_op_ns
    // is not comparable with longest_hold_ns.
    auto timed = [&](auto fn) {
        const std::uint64_t t = now_ns();
        const ULONG rc = fn();
        keep_max(f.longest_op_ns, now_ns() - t);
        ++f.calls;
        if (rc != 0) ++f.errors;
        return rc;
    };
    for (std::uint32_t round = 1; now_ns() < until; ++round) {
        const Bytes data = pattern(kFileSize, static_cast<std::uint32_t>(proc * 16 + thread), round);
        Bytes back(kFileSize);
        ULONG n = static_cast<ULONG>(kFileSize);
        // The read is skipped if the write fails, and bytes are compared after both succeed; a
        // failure counts as an error, not as mismatched data.
        if (timed([&] { return SKF_WriteFile(app, s(file.c_str()), 0, const_cast<BYTE*>(data.data()), kFileSize); }) ==
                0 &&
            timed([&] { return SKF_ReadFile(app, s(file.c_str()), 0, kFileSize, back.data(), &n); }) == 0)
            f.mismatched_bytes += differing(data, back);
        if (thread == 0) {
            // The container is this process's: one thread writes its certificate.
            const Bytes cert = pattern(kCertSize, static_cast<std::uint32_t>(proc) + 1000, round);
            Bytes cert_back(kCertSize);
            ULONG len = kCertSize;
            if (timed([&] { return SKF_ImportCertificate(con, 0, const_cast<BYTE*>(cert.data()), kCertSize); }) == 0 &&
                timed([&] { return SKF_ExportCertificate(con, 0, cert_back.data(), &len); }) == 0)
                f.mismatched_bytes += differing(cert, cert_back);
        }
        BYTE random[300];
        timed([&] { return SKF_GenRandom(dev, random, sizeof random); });
        DEVINFO info{};
        timed([&] { return SKF_GetDevInfo(dev, &info); });
    }
}

// Body of one forked worker: opens its handles once, shares them among its threads and reports
// through figures. It leaves by _exit, so destructors of objects inherited from main, such as the
// daemon's, do not run here. Status 3 means it could not open what setup created.
[[noreturn]] void process_body(int proc, int threads, double seconds, const std::string& shm,
                               const std::string& socket) {
    install_process_platform(shm, socket);
    Figures& f = figures[proc];
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ULONG retry = 0;
    if (connect_first(&dev) != 0 || SKF_OpenApplication(dev, s("SOAK"), &app) != 0 ||
        SKF_VerifyPIN(app, 1, s("123456"), &retry) != 0 ||
        SKF_OpenContainer(app, s(run_name("C", proc).c_str()), &con) != 0)
        _exit(3);
    const std::uint64_t start = now_ns();
    // In nanoseconds: the default 60 s run warms up for 6 s, and runs of 100 s or more reach the
    // cap.
    const auto total = static_cast<std::uint64_t>(seconds * 1e9);
    // Warm-up: the first tenth of the run, at most 10 s.
    const std::uint64_t warm = start + std::min<std::uint64_t>(total / 10, 10'000'000'000ull);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(thread_body, std::ref(f), app, con, dev, proc, t, start + total);
    while (now_ns() < warm) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Sampled while the threads are still working, so that buffers and state from the first rounds
    // are already in the baseline and do not count as growth.
    f.rss_warm_kib = rss_kib();
    for (auto& t : pool) t.join();
    f.rss_end_kib = rss_kib();
    // The lock's maxima are this process's own statics and vanish with it, so they are copied to
    // shared memory before the exit.
    f.longest_wait_ns = TimingLock::longest_wait_ns.load();
    f.longest_hold_ns = TimingLock::longest_hold_ns.load();
    f.done = 1;
    _exit(0);
}

// Creates the application, containers and files in a child of its own, so main holds no library
// state for the workers to inherit. Names come from run_name with the same arguments the workers
// use. The first failure stops the loops, and a child killed by a signal also counts as failure.
bool setup(int processes, int threads, const std::string& shm, const std::string& socket) {
    const pid_t pid = fork();
    if (pid == 0) {
        install_process_platform(shm, socket);
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        bool ok = create_run_application("SOAK", &dev, &app);
        for (int p = 0; ok && p < processes; ++p) {
            HCONTAINER con = nullptr;
            ok = SKF_CreateContainer(app, s(run_name("C", p).c_str()), &con) == 0;
            for (int t = 0; ok && t < threads; ++t)
                ok = SKF_CreateFile(app, s(run_name("F", p, t).c_str()), kFileSize, 0xFF, 0xFF) == 0;
        }
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

// Returns 0 for a pass, 1 for a failed run and 2 if the run could not be prepared.
int main(int argc, char** argv) {
    double seconds = 60;
    int processes = 16, threads = 4;
    std::string vkeyd;
    bool time_bars = true;
    // Options are read as name and value pairs. A last name without a value is ignored, and an
    // unknown name is skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--time-bars")
            time_bars = std::atoi(argv[i + 1]) != 0;
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--processes")
            processes = std::min(kMaxProcesses, std::atoi(argv[i + 1]));
        else if (a == "--threads")
            threads = std::atoi(argv[i + 1]);
        else if (a == "--vkeyd")
            vkeyd = argv[i + 1];
    }
    // Must be a shared mapping made before the forks: in a private one the workers' writes would
    // stay in their own copies and main would read zeros.
    void* mem =
        mmap(nullptr, sizeof(Figures) * kMaxProcesses, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 2;
    figures = new (mem) Figures[kMaxProcesses]{};

    test::VkDaemonOptions opts;
    opts.binary = vkeyd;
    // 16 x 4 files, 16 containers and certificates fit the key's 128 KiB.
    test::VkDaemon daemon({"--key", "serial=SOAK1"}, opts);
    // Built from main's process id before the forks and passed down, so all workers contend for
    // the same lock.
    const std::string shm = "/zephskf-rel-soak." + std::to_string(getpid());
    posix::unlink_named_lock(shm);
    if (!setup(processes, threads, shm, daemon.socket_path())) {
        std::fprintf(stderr, "soak: setup failed\n");
        return 2;
    }
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid == 0) process_body(p, threads, seconds, shm, daemon.socket_path());
        pids.push_back(pid);
    }
    int failed_processes = 0;
    for (const pid_t pid : pids) {
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed_processes;
    }
    posix::unlink_named_lock(shm);
    std::uint64_t calls = 0, errors = 0, mismatched = 0, longest_wait = 0, longest_hold = 0, longest_op = 0;
    // The largest growth of a single process, not a sum. Starting from 0, a process that shrank
    // does not hide another's growth.
    long growth = 0;
    for (int p = 0; p < processes; ++p) {
        const Figures& f = figures[p];
        calls += f.calls;
        errors += f.errors;
        mismatched += f.mismatched_bytes;
        longest_wait = std::max<std::uint64_t>(longest_wait, f.longest_wait_ns);
        longest_op = std::max<std::uint64_t>(longest_op, f.longest_op_ns);
        longest_hold = std::max<std::uint64_t>(longest_hold, f.longest_hold_ns);
        growth = std::max(growth, f.rss_end_kib - f.rss_warm_kib);
    }
    std::printf("soak: %d processes x %d threads for %.0f s: %llu calls, %llu errors, %d processes failed\n", processes,
                threads, seconds, static_cast<unsigned long long>(calls), static_cast<unsigned long long>(errors),
                failed_processes);
    std::printf(
        "soak: mismatched bytes %llu; longest lock wait %.1f ms, longest operation under the lock %.1f ms "
        "(longest call, wait included, %.1f ms); largest memory growth after warm-up %ld KiB\n",
        static_cast<unsigned long long>(mismatched), static_cast<double>(longest_wait) / 1e6,
        static_cast<double>(longest_hold) / 1e6, static_cast<double>(longest_op) / 1e6, growth);
    // The longest wait in one process is held against the longest hold in all of them, plus one
    // second: with a hold of 400 ms, a wait of up to 1400 ms passes.
    bool pass = failed_processes == 0 && errors == 0 && mismatched == 0 &&
                (!time_bars || longest_wait <= longest_hold + 1'000'000'000ull);
#ifndef ZEPH_REL_ASAN
    // Sanitizers hold freed memory back for a while, so only plain builds judge it.
    pass = pass && growth <= 2048;
#endif
    std::printf("soak: %s\n", pass ? "passed" : "FAILED");
    return pass ? 0 : 1;
}
