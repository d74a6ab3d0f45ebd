// A process that ends while one of its threads is inside a call must still
// exit: nothing at exit may wait for that thread or pull the library's state
// from under it. Each run execs this program again as a child that starts a
// worker looping a call, lets it get going, and then ends, by exit() or by
// returning from main, in turn. The parent counts the children that exit
// with status 0 in time.
//
//   rel_exit_during_call [--runs N] [--vkeyd PATH]
//     with --vkeyd: the worker loops SKF_GetDevInfo on a key of that daemon
//     (the virtual library); without, it loops SKF_EnumDev (the hidraw one).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "reliability/lifecycle_program.h"
#include "zephskf/skf.h"

namespace {

constexpr int kChildSeconds = 15;

std::atomic<unsigned> calls{0};

// The child: the worker runs until the process is gone.
int child(int run, bool with_key) {
    DEVHANDLE dev = nullptr;
    if (with_key) {
        char names[256] = {};
        ULONG size = sizeof names;
        if (SKF_EnumDev(1, names, &size) != 0 || SKF_ConnectDev(names, &dev) != 0) return 3;
    }
    std::thread([dev] {
        DEVINFO info{};
        char names[256];
        for (;;) {
            ULONG size = sizeof names;
            if (dev != nullptr)
                SKF_GetDevInfo(dev, &info);
            else
                SKF_EnumDev(1, names, &size);
            calls.fetch_add(1, std::memory_order_relaxed);
        }
    }).detach();
    while (calls.load(std::memory_order_relaxed) < 20) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Somewhere inside the next call, most of the time.
    std::this_thread::sleep_for(std::chrono::microseconds(37 * (run % 7)));
    if (run % 2 == 0) std::exit(0);
    return 0;
}

// How the child ended, when that was not cleanly.
std::string describe(int rc) {
    if (rc == -1) return "hung";
    if (rc > 128) return std::string("signal ") + strsignal(rc - 128);
    return "status " + std::to_string(rc);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(std::atoi(argv[2]), argv[3][0] == 'k');
    const zeph::rel::ProgramArgs args = zeph::rel::parse_program_args(argc, argv, "--runs", 20);
    const int runs = args.count;
    const auto daemon = zeph::rel::start_daemon(args, "EXIT1");
    int clean = 0;
    for (int run = 0; run < runs; ++run) {
        const std::string arg = std::to_string(run);
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", argv[0], "--child", arg.c_str(), daemon ? "k" : "-", static_cast<char*>(nullptr));
            _exit(127);
        }
        const int rc = zeph::test::wait_child(pid, kChildSeconds);
        if (rc == 0)
            ++clean;
        else
            std::fprintf(stderr, "run %d: %s\n", run, describe(rc).c_str());
    }
    std::printf("%d of %d clean exits with a worker inside a call\n", clean, runs);
    return clean == runs ? 0 : 1;
}
