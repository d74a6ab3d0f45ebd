// Process identity and liveness, for telling a dead lock owner from a live one.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

// Who this process is to every process that shares the block, whatever their
// PID namespaces: a byte of the seat file beside the user's segment, past the
// lock's seats, at an offset drawn at random, write-locked (OFD) for the
// process's life. No other process can lock that byte while this one lives,
// and the kernel drops the lock with the process's last descriptor of the
// file, so the offset names this process alone, and is gone with it.
class Identity {
public:
    // One per process, never destroyed: the lock must outlive every use.
    static Identity& get() {
        static Identity* id = new Identity;
        return *id;
    }

    std::uint64_t mine() {
        const std::uint64_t id = id_.load(std::memory_order_acquire);
        if (id != 0 || tried_.load(std::memory_order_acquire)) return id;
        std::lock_guard<std::mutex> hold(m_);
        if (!tried_.load(std::memory_order_relaxed)) take();
        return id_.load(std::memory_order_relaxed);
    }

    ProcessInfo::Presence presence(std::uint64_t id) {
        using P = ProcessInfo::Presence;
        // Not an identity of this kind: a block left by something else.
        if (id < static_cast<std::uint64_t>(kSeatFileSeats) || id >= kEnd) return P::unknown;
        // Locks of this process's own description are not reported to it.
        if (id == mine()) return P::present;
        const int fd = fd_.load(std::memory_order_acquire);
        if (fd < 0) return P::unknown;
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(id);
        fl.l_len = 1;
        if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return P::unknown;
        return fl.l_type == F_UNLCK ? P::gone : P::present;
    }

private:
    static constexpr std::uint64_t kEnd = std::uint64_t{1} << 62;

    Identity() { pthread_atfork(before_fork, in_parent, in_child); }

    void take() {
        int fd = open_seat_file(default_lock_shm_name());
        std::uint64_t id = 0;
        // A byte taken already is another process's: draw again.
        for (int i = 0; fd >= 0 && id == 0 && i < 8; ++i) {
            std::uint64_t r = 0;
            if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) break;
            const std::uint64_t at =
                static_cast<std::uint64_t>(kSeatFileSeats) + r % (kEnd - static_cast<std::uint64_t>(kSeatFileSeats));
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = static_cast<off_t>(at);
            fl.l_len = 1;
            if (fcntl(fd, F_OFD_SETLK, &fl) == 0) id = at;
            else if (errno != EAGAIN && errno != EACCES) break;
        }
        // Without one, the PID tells: it still works within one namespace.
        if (id == 0 && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        fd_.store(fd, std::memory_order_release);
        id_.store(id, std::memory_order_release);
        tried_.store(true, std::memory_order_release);
    }

    // A forked child shares its parent's description of the file, and with it
    // the lock: it lets go of it at once (the parent's death must free it)
    // and takes its own when it first needs one.
    static void before_fork() { get().m_.lock(); }
    static void in_parent() { get().m_.unlock(); }
    static void in_child() {
        Identity& me = get();
        if (const int fd = me.fd_.exchange(-1); fd >= 0) ::close(fd);
        me.id_.store(0, std::memory_order_relaxed);
        me.tried_.store(false, std::memory_order_relaxed);
        me.m_.unlock();
    }

    std::mutex m_;
    std::atomic<std::uint64_t> id_{0};
    std::atomic<int> fd_{-1};
    std::atomic<bool> tried_{false};
};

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

    std::uint64_t identity() override { return Identity::get().mine(); }
    Presence presence(std::uint64_t id) override { return Identity::get().presence(id); }

private:
    std::size_t page_ = 0;
    std::uint32_t* cached_ = nullptr;
};

}  // namespace

std::unique_ptr<ProcessInfo> make_process_info() { return std::make_unique<PosixProcessInfo>(); }

}  // namespace zeph::posix
