// fork() while another thread is inside calls: every child makes its own call
// and exits, and the parent's busy thread keeps calling throughout. A child
// that inherits a mutex its parent's thread held would hang for ever, and
// with it every process of the user, holding the cross-process lock.
//
//   rel_fork_under_load [--forks N] [--vkeyd PATH]
//     with --vkeyd: SKF_GenRandom on a key of that daemon (the virtual
//     library); without, SKF_EnumDev (the hidraw one).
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

constexpr int kChildSeconds = 10;

bool connect_first(DEVHANDLE* dev) {
    char names[256] = {};
    ULONG size = sizeof names;
    return SKF_EnumDev(1, names, &size) == 0 && SKF_ConnectDev(names, dev) == 0;
}

// One call as the process's own; with a key, true only if it succeeded.
bool one_call(bool with_key, DEVHANDLE dev) {
    if (!with_key) {
        char names[256];
        ULONG size = sizeof names;
        const ULONG rc = SKF_EnumDev(1, names, &size);
        return rc == 0 || rc == 0x0A000001;  // no key attached is an answer too
    }
    BYTE out[16];
    return SKF_GenRandom(dev, out, sizeof out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (zeph::test::kForkUnsafeMalloc) {
        std::printf("skipped: the sanitizer's malloc is not fork-safe\n");
        return 77;
    }
    const zeph::rel::ProgramArgs args = zeph::rel::parse_program_args(argc, argv, "--forks", 200);
    const int forks = args.count;
    const auto daemon = zeph::rel::start_daemon(args, "FORK1");
    const bool with_key = daemon != nullptr;
    DEVHANDLE dev = nullptr;
    if (with_key && !connect_first(&dev)) {
        std::fprintf(stderr, "no key to connect\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<unsigned> parent_calls{0}, parent_failures{0};
    std::thread busy([&] {
        while (!stop.load()) {
            if (!one_call(with_key, dev)) parent_failures.fetch_add(1);
            parent_calls.fetch_add(1);
        }
    });
    while (parent_calls.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int hung = 0, failed = 0;
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // The child's own connection: the parent's handles mean nothing here.
            DEVHANDLE mine = nullptr;
            if (with_key && !connect_first(&mine)) _exit(2);
            _exit(one_call(with_key, mine) ? 0 : 3);
        }
        const int rc = zeph::test::wait_child(pid, kChildSeconds);
        if (rc == -1) ++hung;
        else if (rc != 0) ++failed;
        if (hung == 3) break;  // it is clear by now, and each one costs the timeout
    }
    // The parent must still be calling after the last fork.
    const unsigned before = parent_calls.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
    while (parent_calls.load() < before + 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool parent_going = parent_calls.load() >= before + 10;
    stop = true;
    if (parent_going) busy.join();
    else busy.detach();

    std::printf("%d forks: %d children hung, %d failed; parent made %u calls (%u failed)%s\n", forks, hung, failed,
                parent_calls.load(), parent_failures.load(), parent_going ? "" : ", and then stopped");
    const bool ok = hung == 0 && failed == 0 && parent_going && parent_failures.load() == 0;
    std::fflush(stdout);
    if (!parent_going) _exit(1);  // its thread is stuck inside a call
    return ok ? 0 : 1;
}
