/*
 * Puts the library on POSIX parts and a Unix-socket bus, and gives multi-process programs helpers
 * around it. install_process_platform wraps the named lock in a TimingLock, whose acquire and
 * release feed static maxima kept for the whole process; make_platform leaves the lock untimed.
 * The connection helpers need a platform in place first, and create_run_application starts from
 * connect_first.
 */
#include "reliability/proc_common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "frame/process.h"
#include "platform/linux/posix.h"
#include "platform/virtual/bus_client.h"

namespace zeph {

// Each program installs its platform before the first call.
Platform make_platform() {
    Platform p;
    p.bus = std::make_unique<UnixSocketClient>();
    p.lock = posix::make_named_lock();
    p.clock = posix::make_clock();
    p.process = posix::make_process_info();
    p.debug = posix::make_debug_out();
    return p;
}

}  // namespace zeph

namespace zeph::rel {

std::atomic<std::uint64_t> TimingLock::longest_wait_ns{0};
std::atomic<std::uint64_t> TimingLock::longest_hold_ns{0};
std::atomic<std::uint64_t> TimingLock::abandoned{0};

namespace {

// A failed exchange reloads seen, so the loop ends once another thread has stored more: with 50
// stored and v 70, a rival 90 stops it and stays.
void keep_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t seen = a.load();
    while (v > seen && !a.compare_exchange_weak(seen, v)) {
    }
}

// The lock is held by one thread at a time, so one start time will do.
std::uint64_t held_since = 0;

}  // namespace

LockStatus TimingLock::acquire() {
    const std::uint64_t start = now_ns();
    const LockStatus st = inner_->acquire();
    held_since = now_ns();
    keep_max(longest_wait_ns, held_since - start);
    if (st == LockStatus::taken_abandoned) ++abandoned;
    return st;
}

void TimingLock::release() {
    // held_since is read before the inner release; afterwards the next holder may already have
    // overwritten it.
    keep_max(longest_hold_ns, now_ns() - held_since);
    inner_->release();
}

void install_process_platform(const std::string& shm_name, const std::string& socket) {
    Platform p;
    p.bus = std::make_unique<UnixSocketClient>(socket);
    p.lock = std::make_unique<TimingLock>(posix::make_named_lock(shm_name));
    p.clock = posix::make_clock();
    p.process = posix::make_process_info();
    p.debug = posix::make_debug_out();
    install_platform(std::move(p));
}

long rss_kib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    // statm counts pages: 500 resident pages of 4096 bytes give 500 * 4 = 2000 KiB. An unreadable
    // file gives 0.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

ULONG connect_first(DEVHANDLE* dev) {
    char names[256] = {};
    ULONG size = sizeof names;
    const ULONG rc = SKF_EnumDev(1, names, &size);
    if (rc != 0) return rc;
    return SKF_ConnectDev(names, dev);
}

bool create_run_application(const char* name, DEVHANDLE* dev, HAPPLICATION* app) {
    ULONG retry = 0;
    // ExterAuth reports success as 1, the SKF calls as 0. The first failure skips the rest and
    // closes nothing already opened.
    return connect_first(dev) == 0 && ExterAuth(*dev, nullptr) == 1 &&
           SKF_CreateApplication(*dev, s(name), s("ADMIN1"), 10, s("123456"), 10, 0xFF, app) == 0 &&
           SKF_VerifyPIN(*app, 1, s("123456"), &retry) == 0;
}

std::string run_name(const char* prefix, int n, int m) {
    // Appended, out of line: GCC 12 at -O3 warns falsely (-Wrestrict) of
    // "F" + std::to_string(n) inlined into its callers.
    std::string name = prefix;
    name += std::to_string(n);
    if (m >= 0) {
        name += '_';
        name += std::to_string(m);
    }
    return name;
}

Bytes pattern(std::size_t n, std::uint32_t who, std::uint32_t round) {
    Bytes b(n);
    std::uint32_t x = who * 2654435761u ^ round * 40503u ^ 0x9E3779B9u;
    for (std::size_t i = 0; i < n; ++i) {
        // Equal arguments give equal bytes, so a reader can recompute what a writer stored. The
        // top byte is kept because the low bits of such a generator repeat quickly.
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

int run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // Reached only when execv fails; _exit keeps the child from running the parent's exit
        // handlers.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by signal 9 gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace zeph::rel
