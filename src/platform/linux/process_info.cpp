// Process identity and liveness, for telling a dead lock owner from a live one.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

class PosixProcessInfo final : public ProcessInfo {
public:
    std::uint32_t current_pid() override { return static_cast<std::uint32_t>(getpid()); }

    bool alive(std::uint32_t pid) override {
        // kill() reads 0 and negative pids as process groups (-1: every process),
        // which would answer for the wrong processes; no process has such a pid.
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
        // EPERM: it exists but belongs to someone else.
        return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
    }
};

}  // namespace

std::unique_ptr<ProcessInfo> make_process_info() { return std::make_unique<PosixProcessInfo>(); }

}  // namespace zeph::posix
