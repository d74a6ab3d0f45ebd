// Child processes: waiting for one that may hang, and starting one in a PID
// namespace of its own.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zeph::test {

// Whether this build's malloc is AddressSanitizer's, which does not take its
// own locks across fork(): a child forked while another thread allocates
// can hang inside it, whatever the code under test does.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkUnsafeMalloc = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kForkUnsafeMalloc = true;
#else
inline constexpr bool kForkUnsafeMalloc = false;
#endif
#else
inline constexpr bool kForkUnsafeMalloc = false;
#endif

// The child's exit status, 128 + the signal that ended it, or -1 when it
// was still there after `seconds` and has been killed.
inline int wait_child(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs body in a new PID namespace and returns, in the caller's namespace,
// the pid of the process that waits for it (its exit status is body's, 77
// where no namespace can be made). Body runs as the namespace's first
// process, pid 1, or with `second` as pid 2 beside it. Sets *first to the
// first process's pid as the caller sees it: killing it ends the namespace.
template <class Body>
pid_t in_new_pid_namespace(Body body, std::atomic<pid_t>* first = nullptr, bool second = false) {
    const auto status = [](int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); };
    const pid_t outer = fork();
    if (outer != 0) return outer;
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    const pid_t child = fork();
    if (child < 0) _exit(76);
    if (child == 0) {
        if (!second) _exit(body());
        const pid_t two = fork();
        if (two == 0) _exit(body());
        int st = 0;
        waitpid(two, &st, 0);
        _exit(status(st));
    }
    if (first != nullptr) first->store(child);
    int st = 0;
    waitpid(child, &st, 0);
    _exit(status(st));
}

}  // namespace zeph::test
