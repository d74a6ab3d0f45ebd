// The cross-process lock and its shared block: one POSIX shared-memory segment
// per user holding a robust, process-shared mutex and the block after it.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

constexpr char kLockName[] = "ZephKey_VRAN_OTG_DUR1513_GM_DLL";
constexpr std::uint32_t kMagic = 0x5A4C4B31;  // "ZLK1"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kBlockSize = 256;

enum InitState : std::uint32_t { uninitialised = 0, initialising = 1, ready = 2 };

// How long a process waits for another one to finish setting up the mutex.
// Setting up takes microseconds; a setter that never finishes has died.
constexpr int kInitWaitSteps = 2000;
constexpr long kInitWaitStepNs = 1'000'000;

// The segment. Zero-filled by ftruncate when created, which reads as
// "uninitialised". Every field but the init word and the wake-up words is
// written once, before the init word becomes ready, and only read afterwards.
struct Segment {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t init_state;  // accessed through std::atomic_ref only
    std::uint32_t block_size;
    pthread_mutex_t mutex;
    // The futex of wait_wake() and whether anyone may sleep on it; atomic_ref
    // only. They sit in what was padding, so segments made before them (zero
    // there) and processes that never touch them still agree on the layout.
    std::uint32_t wake_seq;
    std::uint32_t wake_sleepers;
    alignas(64) unsigned char block[kBlockSize];
    // For taking turns under contention (acquire()); atomic_ref only. Past
    // the end of the first layout: map_segment() grows an older segment, and
    // processes of that layout map only what they know.
    std::uint32_t contenders;    // processes blocked in acquire(), a hint
    std::uint32_t acquisitions;  // counts takes, written only by the holder
};
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// The first layout, whose fields the one above keeps where they were.
struct FirstLayout {
    std::uint32_t magic, version, init_state, block_size;
    pthread_mutex_t mutex;
    alignas(64) unsigned char block[kBlockSize];
};
static_assert(offsetof(Segment, block) == offsetof(FirstLayout, block));
static_assert(offsetof(Segment, contenders) >= sizeof(FirstLayout));

// Taking turns: a process that has held the lock, on and off, for a turn
// while others wait steps back from its next take until one of them has had
// it, so that a process calling in a loop cannot keep it from the rest. A
// turn spans several short commands, so that handing over (a waiter must
// wake up) costs little of the throughput; a key's slower commands hand over
// after each one. The step back lasts at most the limit, in case no waiter comes.
constexpr auto kTurn = std::chrono::milliseconds(2);
constexpr auto kStepBackLimit = std::chrono::milliseconds(2);

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
    // Not FUTEX_PRIVATE_FLAG: the word is shared with other processes.
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

bool init_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    // Error-checking so that a stray relock by the holder fails instead of hanging.
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              // Priority inheritance makes the kernel hand the lock over to a
              // waiter on release, so a process calling in a loop cannot keep
              // it from the others; a dead holder still gives EOWNERDEAD.
              pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
              pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Sets the segment up if nobody has, or waits for the process that is doing it.
bool ensure_initialised(Segment* s) {
    std::atomic_ref<std::uint32_t> state(s->init_state);
    std::uint32_t expected = uninitialised;
    if (state.compare_exchange_strong(expected, initialising, std::memory_order_acq_rel)) {
        if (!init_mutex(&s->mutex)) {
            state.store(uninitialised, std::memory_order_release);
            return false;
        }
        s->magic = kMagic;
        s->version = kLayoutVersion;
        s->block_size = kBlockSize;
        state.store(ready, std::memory_order_release);
        return true;
    }
    for (int i = 0; expected == initialising && i < kInitWaitSteps; ++i) {
        timespec step{0, kInitWaitStepNs};
        nanosleep(&step, nullptr);
        expected = state.load(std::memory_order_acquire);
    }
    if (expected != ready) return false;
    // A segment of another layout is refused rather than misread.
    return s->magic == kMagic && s->version == kLayoutVersion && s->block_size >= kBlockSize;
}

Segment* map_segment(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid();
    // The umask may have narrowed the mode so far that the user's other
    // processes could not open it; it is this user's segment, so set it outright.
    if (ok && (st.st_mode & 0777) != (S_IRUSR | S_IWUSR)) ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    // Several processes may grow a fresh segment at once; they all grow it to
    // the same size, and a larger one (a later layout) is never shrunk.
    if (ok && st.st_size < static_cast<off_t>(sizeof(Segment)))
        ok = ftruncate(fd, sizeof(Segment)) == 0;
    void* p = ok ? mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto* s = static_cast<Segment*>(p);
    if (!ensure_initialised(s)) {
        munmap(p, sizeof(Segment));
        return nullptr;
    }
    return s;
}

class ShmNamedLock final : public NamedLock {
public:
    explicit ShmNamedLock(std::string name) : name_(std::move(name)) {}
    ~ShmNamedLock() override {
        if (Segment* s = seg_.load(std::memory_order_relaxed)) munmap(s, sizeof(Segment));
    }
    ShmNamedLock(const ShmNamedLock&) = delete;
    ShmNamedLock& operator=(const ShmNamedLock&) = delete;

    LockStatus acquire() override {
        Segment* s = segment();
        if (!s) return LockStatus::failed;
        std::atomic_ref<std::uint32_t> contenders(s->contenders), acquisitions(s->acquisitions);
        if (step_back_.load(std::memory_order_relaxed) && step_back_.exchange(false, std::memory_order_relaxed)) {
            const std::uint32_t mine = stepped_from_.load(std::memory_order_relaxed);
            const auto until = std::chrono::steady_clock::now() + kStepBackLimit;
            while (acquisitions.load(std::memory_order_relaxed) == mine) {
                if (std::chrono::steady_clock::now() >= until) {
                    contenders.store(0, std::memory_order_relaxed);  // nobody came: a stale count
                    break;
                }
                sched_yield();
            }
        }
        int rc = pthread_mutex_trylock(&s->mutex);
        if (rc == EBUSY) {
            contenders.fetch_add(1, std::memory_order_relaxed);
            rc = pthread_mutex_lock(&s->mutex);
            // Never below 0: a count reset while we waited stays at 0.
            std::uint32_t c = contenders.load(std::memory_order_relaxed);
            while (c != 0 && !contenders.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) {
            }
        }
        if (rc == EOWNERDEAD) {
            // The shared cells hold whatever the dead holder left; the frame repairs them.
            pthread_mutex_consistent(&s->mutex);
        } else if (rc != 0) {
            return LockStatus::failed;  // ENOTRECOVERABLE, EDEADLK
        }
        // Only the holder writes it: no read-modify-write needed.
        acquisitions.store(acquisitions.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return rc == 0 ? LockStatus::taken : LockStatus::taken_abandoned;
    }

    void release() override {
        Segment* s = seg_.load(std::memory_order_acquire);
        if (!s) return;
        if (std::atomic_ref<std::uint32_t>(s->contenders).load(std::memory_order_relaxed) == 0) {
            if (turn_began_.load(std::memory_order_relaxed) != 0) turn_began_.store(0, std::memory_order_relaxed);
        } else {
            // The clock is read only while others wait.
            const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
            const std::int64_t began = turn_began_.load(std::memory_order_relaxed);
            if (began == 0) {
                turn_began_.store(now, std::memory_order_relaxed);
            } else if (std::chrono::steady_clock::duration(now - began) >= kTurn) {
                turn_began_.store(0, std::memory_order_relaxed);
                stepped_from_.store(std::atomic_ref<std::uint32_t>(s->acquisitions).load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
                step_back_.store(true, std::memory_order_relaxed);
            }
        }
        pthread_mutex_unlock(&s->mutex);
    }

    void* shared_block() override {
        Segment* s = seg_.load(std::memory_order_acquire);
        return s ? s->block : nullptr;
    }

    std::size_t shared_block_size() const override { return kBlockSize; }

    std::uint32_t wake_epoch() override {
        Segment* s = seg_.load(std::memory_order_acquire);
        return s ? std::atomic_ref<std::uint32_t>(s->wake_seq).load(std::memory_order_seq_cst) : 0;
    }

    // The sleeper flag, not a count: a waiter killed while asleep must not
    // leave every later wake_all() paying for a system call.
    bool wait_wake(std::uint32_t epoch, std::uint32_t timeout_ms) override {
        Segment* s = seg_.load(std::memory_order_acquire);
        if (!s) return false;
        std::atomic_ref<std::uint32_t> seq(s->wake_seq), sleepers(s->wake_sleepers);
        sleepers.store(1, std::memory_order_seq_cst);
        // A wake_all() that came before the flag was up has moved the epoch on.
        if (seq.load(std::memory_order_seq_cst) == epoch) {
            const timespec t{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1'000'000L};
            futex(&s->wake_seq, FUTEX_WAIT, epoch, &t);  // EAGAIN, EINTR, ETIMEDOUT: all mean look again
        }
        return true;
    }

    void wake_all() override {
        Segment* s = seg_.load(std::memory_order_acquire);
        if (!s) return;
        std::atomic_ref<std::uint32_t> seq(s->wake_seq), sleepers(s->wake_sleepers);
        seq.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers.exchange(0, std::memory_order_seq_cst) != 0) futex(&s->wake_seq, FUTEX_WAKE, INT_MAX, nullptr);
    }

private:
    // Mapped once and kept: opening the segment costs far more than the lock.
    Segment* segment() {
        if (Segment* s = seg_.load(std::memory_order_acquire)) return s;
        std::lock_guard<std::mutex> guard(open_mutex_);
        Segment* s = seg_.load(std::memory_order_relaxed);
        if (!s) {
            s = map_segment(name_);
            seg_.store(s, std::memory_order_release);
        }
        return s;
    }

    std::string name_;
    std::mutex open_mutex_;
    std::atomic<Segment*> seg_{nullptr};
    // This process's turn: when it began (steady clock, 0: none), whether it
    // ended, and acquisitions then. Atomic: any thread of the process may take
    // the lock next.
    std::atomic<std::int64_t> turn_began_{0};
    std::atomic<bool> step_back_{false};
    std::atomic<std::uint32_t> stepped_from_{0};
};

bool valid_shm_name(const std::string& name) {
    return name.size() > 1 && name.size() < 255 && name[0] == '/' &&
           name.find('/', 1) == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::string default_lock_shm_name() {
    return std::string("/") + kLockName + "." + std::to_string(geteuid());
}

std::unique_ptr<NamedLock> make_named_lock() { return make_named_lock(default_lock_shm_name()); }

std::unique_ptr<NamedLock> make_named_lock(const std::string& shm_name) {
    // An unusable name still gives a lock object; it just never opens.
    return std::make_unique<ShmNamedLock>(valid_shm_name(shm_name) ? shm_name : std::string());
}

bool unlink_named_lock(const std::string& shm_name) {
    return valid_shm_name(shm_name) && shm_unlink(shm_name.c_str()) == 0;
}

}  // namespace zeph::posix
