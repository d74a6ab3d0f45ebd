// Process identity and liveness, for telling a dead lock owner from a live one.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

class PosixProcessInfo final : public ProcessInfo {
public:
    PosixProcessInfo() {
        // getpid() is a system call, made at every command. The pid is kept
        // on a page the kernel zeroes in a forked child, so a child asks anew.
        const long page = sysconf(_SC_PAGESIZE);
        if (page <= 0) return;
        page_ = static_cast<std::size_t>(page);
        void* p = mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        if (madvise(p, page_, MADV_WIPEONFORK) != 0) {
            munmap(p, page_);  // an older kernel: no cache
            return;
        }
        cached_ = static_cast<std::uint32_t*>(p);
    }
    ~PosixProcessInfo() override {
        if (cached_) munmap(cached_, page_);
    }
    PosixProcessInfo(const PosixProcessInfo&) = delete;
    PosixProcessInfo& operator=(const PosixProcessInfo&) = delete;

    std::uint32_t current_pid() override {
        if (!cached_) return static_cast<std::uint32_t>(getpid());
        std::atomic_ref<std::uint32_t> cell(*cached_);
        std::uint32_t pid = cell.load(std::memory_order_relaxed);
        if (pid == 0) {
            pid = static_cast<std::uint32_t>(getpid());
            cell.store(pid, std::memory_order_relaxed);
        }
        return pid;
    }

    bool alive(std::uint32_t pid) override {
        // kill() reads 0 and negative pids as process groups (-1: every process),
        // which would answer for the wrong processes; no process has such a pid.
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
        // EPERM: it exists but belongs to someone else.
        return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
    }

private:
    std::size_t page_ = 0;
    std::uint32_t* cached_ = nullptr;
};

}  // namespace

std::unique_ptr<ProcessInfo> make_process_info() { return std::make_unique<PosixProcessInfo>(); }

}  // namespace zeph::posix
