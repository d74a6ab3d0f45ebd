// Waiting for a child process that may hang.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace zeph::test
