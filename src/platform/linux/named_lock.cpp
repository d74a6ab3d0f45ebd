// The cross-process lock and its shared block: one POSIX shared-memory segment
// per user holding a robust, process-shared mutex and the block after it.
// Nothing here compares process or thread ids: processes of different PID
// namespaces share /dev/shm, and an id means nothing outside its own.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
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
#include "platform/lock_fence.h"

namespace zeph::posix {
namespace {

constexpr char kLockName[] = "ZephKey_VRAN_OTG_DUR1513_GM_DLL";
constexpr std::uint32_t kMagic = 0x5A4C4B31;  // "ZLK1"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kSlots = 64;  // wait queue slots; tickets kSlots apart share one

enum InitState : std::uint32_t { uninitialised = 0, initialising = 1, ready = 2 };

// How long a process waits for another one to finish setting up the mutex.
// Setting up takes microseconds; a setter that never finishes has died.
constexpr int kInitWaitSteps = 2000;
constexpr long kInitWaitStepNs = 1'000'000;

// The segment. Made complete before it is linked into place (older builds
// made it in place, zero-filled, which reads as "uninitialised"). Every field
// but the init word and the wake-up words is written once, before the init
// word becomes ready, and only read afterwards.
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
    // For waiting and taking turns under contention (acquire()); atomic_ref
    // only. Past the end of the first layout: map_segment() grows an older
    // segment, and processes of that layout map only what they know.
    std::uint32_t contenders;     // threads waiting in acquire(), a hint
    std::uint32_t holder_pid;     // who took it last while others waited
    std::uint32_t lookout;        // the pid of the waiter on the lookout, 0 for none
    std::uint32_t lookout_seq;    // the futex it dozes on between looks
    std::uint32_t waiter_seen;    // ms tick when a waiter last looked: a count left by the dead goes stale
    std::uint32_t next_ticket;    // waiters queue for the lookout by ticket
    std::uint32_t serving;        // the ticket whose holder keeps the lookout
    std::uint32_t serving_since;  // ms tick when that ticket came up
    std::uint32_t slot[kSlots];   // the futexes queued waiters sleep on, by ticket
    // Past the end of the second layout likewise. Who is who among the
    // waiters: a process's seat (its byte in the seat file, plus one; 0 for
    // none). The pid fields above are kept up for processes of older builds.
    std::uint32_t lookout_seat;   // the seat of the waiter on the lookout
    std::uint32_t taker_seat;     // the seat of who took it last while others waited
    FenceCells fence;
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
static_assert(offsetof(Segment, fence) % alignof(std::uint64_t) == 0);

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
    // Not FUTEX_PRIVATE_FLAG: the word is shared with other processes.
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Taking turns: a process that has held the lock, on and off, for a turn
// while other processes wait steps back, all its threads, until another
// process has had it, so that a process calling in a loop cannot keep it
// from the rest. A turn spans several short commands, so that handing over
// (a waiter must wake up) costs little of the throughput; a key's slower
// commands hand over after each one. The step back lasts at most the limit,
// in case no waiter comes (one may have died waiting).
constexpr auto kTurn = std::chrono::microseconds(1500);
constexpr auto kStepBackLimit = std::chrono::milliseconds(5);

// Waiting: waiters do not block in the mutex, which would wake one of them at
// every release only to lose it to the holder's next take. They queue by
// ticket, oldest first, threads of every process alike. The waiter whose
// ticket is served keeps the lookout: it looks every so often (seldom enough
// not to snatch the lock between a holder's calls within its turn) and is
// woken at once when a turn ends; once it has the lock it serves the next
// ticket. The others sleep, each on the slot of its ticket, and look again
// after the limit anyway: to skip a ticket whose waiter died, and because a
// holder of the first layout wakes nobody.
constexpr timespec kLookoutPoll{0, 200'000};
constexpr timespec kSleepLimit{0, 10'000'000};
// A ticket served this long with nobody on the lookout has lost its waiter.
constexpr std::uint32_t kAbsentMs = 50;
// A queue that has not moved in this long may have a lookout that is alive
// but does not look (a stopped process, a reused pid): then every waiter
// tries the mutex itself at each look, so that nobody waits on it for ever.
constexpr std::uint32_t kStalledMs = 1000;

// Waiters look at least every kSleepLimit; a count of waiters nobody has
// vouched for in this long was left by waiters that died.
constexpr std::uint32_t kWaiterStaleMs = 100;

std::uint32_t now_ms() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Whether a live thread other than this process's waits for the lock.
bool others_waiting(Segment& s, std::uint32_t mine) {
    const std::uint32_t waiting = std::atomic_ref<std::uint32_t>(s.contenders).load(std::memory_order_seq_cst);
    if (waiting == 0 || waiting <= mine) return false;
    const std::uint32_t seen = std::atomic_ref<std::uint32_t>(s.waiter_seen).load(std::memory_order_seq_cst);
    return now_ms() - seen < kWaiterStaleMs;
}

void decrement(std::atomic_ref<std::uint32_t> count) {
    std::uint32_t c = count.load(std::memory_order_seq_cst);
    while (c != 0 && !count.compare_exchange_weak(c, c - 1, std::memory_order_seq_cst)) {
    }
}

// Serves the ticket after `ticket`, if that is still the one served.
void serve_next(Segment& s, std::uint32_t ticket, std::uint32_t now) {
    std::atomic_ref<std::uint32_t> serving(s.serving);
    if (serving.load(std::memory_order_seq_cst) != ticket) return;
    // The time first: the next ticket must not look long served.
    std::atomic_ref<std::uint32_t>(s.serving_since).store(now, std::memory_order_seq_cst);
    std::uint32_t expected = ticket;
    if (!serving.compare_exchange_strong(expected, ticket + 1, std::memory_order_seq_cst)) return;
    std::uint32_t* next = &s.slot[(ticket + 1) % kSlots];
    std::atomic_ref<std::uint32_t>(*next).fetch_add(1, std::memory_order_seq_cst);
    // Tickets kSlots apart share a slot: the one whose turn it is goes on.
    futex(next, FUTEX_WAKE, INT_MAX, nullptr);
}

// Neither priority-inheriting nor error-checking: both make glibc compare the
// owner's thread id, stored in the mutex, with the caller's, and across PID
// namespaces that id names another thread or none (a waiter blocked in a
// priority-inheriting mutex aborts in glibc then). A robust mutex is marked
// owner-died by the kernel from the dying thread's own list, whatever the
// namespace. Segments made by older builds keep their mutex; this build only
// ever tries it (try_take()), which neither blocks nor aborts on one.
bool init_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

int try_take(pthread_mutex_t* m) {
    const int rc = pthread_mutex_trylock(m);
    // Only an older build's error-checking mutex says EDEADLK, and only when
    // its owner's thread id, in another PID namespace, equals this thread's:
    // acquire() has made sure that this thread does not hold it.
    return rc == EDEADLK ? EBUSY : rc;
}

std::uint64_t random_domain() {
    std::uint64_t d = 0;
    while (d == 0) {
        if (getrandom(&d, sizeof d, 0) != static_cast<ssize_t>(sizeof d))
            d = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<std::uint64_t>(getpid()) << 40);
    }
    return d;
}

// Where shm_open() keeps its objects on Linux; the set-up links and renames
// them there, which shm_open() itself cannot do.
constexpr char kShmDir[] = "/dev/shm";

enum class Found { ready, foreign, stuck };

// Waits for a segment that another process is still setting up in place (a
// process of an older build: this one never does that). One that is not
// ready in time was left half made by a process that died.
Found await_ready(Segment* s) {
    std::atomic_ref<std::uint32_t> state(s->init_state);
    std::uint32_t v = state.load(std::memory_order_acquire);
    for (int i = 0; (v == uninitialised || v == initialising) && i < kInitWaitSteps; ++i) {
        timespec step{0, kInitWaitStepNs};
        nanosleep(&step, nullptr);
        v = state.load(std::memory_order_acquire);
    }
    if (v == uninitialised || v == initialising) return Found::stuck;
    // A segment of another layout is refused rather than misread.
    if (v != ready || s->magic != kMagic || s->version != kLayoutVersion || s->block_size < kBlockSize)
        return Found::foreign;
    return Found::ready;
}

// Every page of the segment backed now. ftruncate() alone makes it sparse,
// and on a full /dev/shm the first store into it raises SIGBUS. This also
// grows a segment of the first, shorter layout.
bool back_pages(int fd) {
    int rc;
    do rc = posix_fallocate(fd, 0, sizeof(Segment));
    while (rc == EINTR);
    return rc == 0;
}

// The user's own segment, readable and writable by the user alone.
bool owned_by_user(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return false;
    // The umask may have narrowed the mode so far that the user's other
    // processes could not open it; it is this user's segment, so set it outright.
    return (st.st_mode & 0777) == (S_IRUSR | S_IWUSR) || fchmod(fd, S_IRUSR | S_IWUSR) == 0;
}

Segment* map_fd(int fd) {
    void* p = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Segment*>(p);
}

// Pids repeat across PID namespaces: the random part keeps two makers apart.
std::string setup_name(const std::string& name) {
    return name + ".setup." + std::to_string(getpid()) + "." + std::to_string(random_domain() & 0xFFFFFFFF);
}

// A complete, ready segment under a name of this process's own, for linking
// or renaming into place; nullptr (and nothing left behind) on failure.
Segment* build_segment(const std::string& tmp) {
    int fd = shm_open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno == EEXIST) {
        // Left by a killed process that drew the same name.
        shm_unlink(tmp.c_str());
        fd = shm_open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    }
    if (fd < 0) return nullptr;
    Segment* s = owned_by_user(fd) && back_pages(fd) ? map_fd(fd) : nullptr;
    ::close(fd);
    if (s != nullptr && init_mutex(&s->mutex)) {
        s->fence.domain = random_domain();
        s->magic = kMagic;
        s->version = kLayoutVersion;
        s->block_size = kBlockSize;
        std::atomic_ref<std::uint32_t>(s->init_state).store(ready, std::memory_order_release);
        return s;
    }
    if (s != nullptr) munmap(s, sizeof(Segment));
    shm_unlink(tmp.c_str());
    return nullptr;
}

// Puts a fresh segment in place of a stuck one. Of the processes that found
// it stuck, the first to hold its flock while it is still under the name
// replaces it; the others then find the replacement. False on failure.
bool replace_stuck(const std::string& name, int fd) {
    if (flock(fd, LOCK_EX) != 0) return false;
    const std::string path = kShmDir + name;
    struct stat mine{}, now{};
    bool ok = fstat(fd, &mine) == 0;
    if (ok && stat(path.c_str(), &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) {
        const std::string tmp = setup_name(name);
        Segment* fresh = build_segment(tmp);
        ok = fresh != nullptr && rename((kShmDir + tmp).c_str(), path.c_str()) == 0;
        if (fresh != nullptr) {
            if (!ok) shm_unlink(tmp.c_str());
            munmap(fresh, sizeof(Segment));
        }
    }
    flock(fd, LOCK_UN);
    return ok;
}

// Opens the segment, making it if there is none. A segment is made complete
// under a private name and only then linked into place, so that no process
// ever finds one half made, whenever its maker is killed.
Segment* map_segment(const std::string& name) {
    // A few rounds: another process may make or replace it meanwhile.
    for (int round = 0; round < 4; ++round) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno != ENOENT) return nullptr;
            const std::string tmp = setup_name(name);
            Segment* s = build_segment(tmp);
            if (s == nullptr) return nullptr;
            const int rc = link((kShmDir + tmp).c_str(), (kShmDir + name).c_str());
            const int link_errno = errno;
            shm_unlink(tmp.c_str());
            if (rc == 0) return s;
            munmap(s, sizeof(Segment));
            if (link_errno != EEXIST) return nullptr;
            continue;  // another process was first: take its segment
        }
        Segment* s = owned_by_user(fd) && back_pages(fd) ? map_fd(fd) : nullptr;
        const Found found = s != nullptr ? await_ready(s) : Found::foreign;
        if (found == Found::ready) {
            ::close(fd);
            // Made by an older build, which did not count takeovers.
            std::uint64_t none = 0;
            std::atomic_ref<std::uint64_t>(s->fence.domain)
                .compare_exchange_strong(none, random_domain(), std::memory_order_relaxed);
            return s;
        }
        if (s != nullptr) munmap(s, sizeof(Segment));
        const bool again = found == Found::stuck && replace_stuck(name, fd);
        ::close(fd);
        if (!again) return nullptr;
    }
    return nullptr;
}

// Seats: a waiting process holds an OFD write lock on a byte of its own in a
// file beside the segment, which tells the others it is there. The kernel
// drops the lock when the process's descriptor of the file closes, at its
// death too, and it means the same in every PID namespace.
constexpr off_t kSeats = kSeatFileSeats;

std::string seat_file(const std::string& name) { return name + ".seats"; }

// A forked child shares its parent's open file description, and with it the
// parent's seat: it takes one of its own.
std::atomic<std::uint32_t> g_forks{0};
void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

class ShmNamedLock final : public NamedLock {
public:
    explicit ShmNamedLock(std::string name) : name_(std::move(name)) {
        guard_across_fork(open_mutex_);
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, count_fork); });
    }
    ~ShmNamedLock() override {
        unguard_across_fork(open_mutex_);
        if (Segment* s = seg_.load(std::memory_order_relaxed)) munmap(s, sizeof(Segment));
        if (const int fd = seat_fd_.load(std::memory_order_relaxed); fd >= 0) ::close(fd);
    }
    ShmNamedLock(const ShmNamedLock&) = delete;
    ShmNamedLock& operator=(const ShmNamedLock&) = delete;

    LockStatus acquire() override {
        Segment* s = segment();
        if (!s) return LockStatus::failed;
        // Not re-entrant: a thread taking it again would wait for itself.
        if (held_lock_fence == &s->fence) return LockStatus::failed;
        bool queue = false;
        if (stepping_back_.load(std::memory_order_relaxed)) {
            step_back(*s);
            // Back from stepping back, it queues behind those who waited
            // meanwhile: its threads go on at once when another process ends
            // a turn, and would take the lock from the waiter woken for it.
            queue = others_waiting(*s, blocked_here_.load(std::memory_order_relaxed));
        }
        int rc = queue ? EBUSY : try_take(&s->mutex);
        const bool waited = rc == EBUSY;
        if (waited) rc = wait_turn(*s);
        if (rc == EOWNERDEAD) {
            // The shared cells hold whatever the dead holder left; the frame repairs them.
            pthread_mutex_consistent(&s->mutex);
            // Before this holder sends anything: what the dead one sent is older.
            std::atomic_ref<std::uint32_t>(s->fence.epoch).fetch_add(1, std::memory_order_release);
        } else if (rc != 0) {
            return LockStatus::failed;  // ENOTRECOVERABLE
        }
        // Who holds it matters only to a process stepping back, which waits
        // for one that waited: the system calls are saved otherwise.
        if (waited) mark_taker(*s);
        held_lock_fence = &s->fence;
        return rc == 0 ? LockStatus::taken : LockStatus::taken_abandoned;
    }

    void release() override {
        Segment* s = seg_.load(std::memory_order_acquire);
        if (!s) return;
        if (held_lock_fence == &s->fence) held_lock_fence = nullptr;
        bool ended_turn = false;
        if (!others_waiting(*s, blocked_here_.load(std::memory_order_relaxed))) {
            // No turn is running.
            if (turn_began_.load(std::memory_order_relaxed) != 0) turn_began_.store(0, std::memory_order_relaxed);
        } else {
            const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
            const std::int64_t began = turn_began_.load(std::memory_order_relaxed);
            if (began == 0) {
                turn_began_.store(now, std::memory_order_relaxed);
            } else if (std::chrono::steady_clock::duration(now - began) >= kTurn) {
                turn_began_.store(0, std::memory_order_relaxed);
                step_back_until_.store((std::chrono::steady_clock::now() + kStepBackLimit).time_since_epoch().count(),
                                       std::memory_order_relaxed);
                stepping_back_.store(true, std::memory_order_relaxed);
                ended_turn = true;
                // Stepping back lasts until someone else has taken it.
                mark_taker(*s);
            }
        }
        pthread_mutex_unlock(&s->mutex);
        // Read after the unlock: a waiter counted later looks after it.
        if (!ended_turn || !others_waiting(*s, 0)) return;
        // The lookout would see it only at its next look (one of this process
        // takes it in the queue's order while the others step back).
        std::atomic_ref<std::uint32_t>(s->lookout_seq).fetch_add(1, std::memory_order_seq_cst);
        futex(&s->lookout_seq, FUTEX_WAKE, 1, nullptr);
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
    // Takes the mutex in its turn: queued, then on the lookout. Returns what
    // pthread_mutex_trylock() last said.
    int wait_turn(Segment& s) {
        std::atomic_ref<std::uint32_t> contenders(s.contenders), next_ticket(s.next_ticket), serving(s.serving),
            seen(s.waiter_seen);
        contenders.fetch_add(1, std::memory_order_seq_cst);
        blocked_here_.fetch_add(1, std::memory_order_relaxed);
        std::uint32_t ticket = next_ticket.fetch_add(1, std::memory_order_seq_cst);
        // Served at once: the queue was empty, and how long ago it last moved says nothing.
        if (serving.load(std::memory_order_seq_cst) == ticket)
            std::atomic_ref<std::uint32_t>(s.serving_since).store(now_ms(), std::memory_order_seq_cst);
        int rc = EBUSY;
        for (;;) {
            seen.store(now_ms(), std::memory_order_seq_cst);
            const std::uint32_t now_serving = serving.load(std::memory_order_seq_cst);
            if (now_serving == ticket) {
                // Even while its process steps back: it has waited its turn, and
                // sent to the back, a thread queued behind its own process's
                // ticket would come up in the same place again and again.
                rc = keep_lookout(s);
                serve_next(s, ticket, now_ms());
                break;
            }
            if (static_cast<std::int32_t>(now_serving - ticket) > 0) {
                // Passed over while too slow to look (taken for gone): queue again.
                ticket = next_ticket.fetch_add(1, std::memory_order_seq_cst);
                continue;
            }
            // Read before the look at `serving`, so that serving it after the look changes it.
            std::uint32_t* mine = &s.slot[ticket % kSlots];
            const std::uint32_t epoch = std::atomic_ref<std::uint32_t>(*mine).load(std::memory_order_seq_cst);
            if (serving.load(std::memory_order_seq_cst) != now_serving) continue;
            const long slept = futex(mine, FUTEX_WAIT, epoch, &kSleepLimit);
            if (slept != 0 && errno == ETIMEDOUT) {
                skip_absent(s, now_serving);
                if (stalled(s) && (rc = try_take(&s.mutex)) != EBUSY) break;
            }
        }
        blocked_here_.fetch_sub(1, std::memory_order_relaxed);
        decrement(contenders);
        return rc;
    }

    // Looks until the mutex is free.
    int keep_lookout(Segment& s) {
        std::atomic_ref<std::uint32_t> lookout(s.lookout), lookout_seat(s.lookout_seat), dozing(s.lookout_seq),
            seen(s.waiter_seen);
        lookout_seat.store(seat(), std::memory_order_seq_cst);
        // For processes of older builds, which know only the pid.
        lookout.store(static_cast<std::uint32_t>(getpid()), std::memory_order_seq_cst);
        int rc = EBUSY;
        for (;;) {
            seen.store(now_ms(), std::memory_order_seq_cst);
            const std::uint32_t epoch = dozing.load(std::memory_order_seq_cst);
            if ((rc = try_take(&s.mutex)) != EBUSY) break;
            futex(&s.lookout_seq, FUTEX_WAIT, epoch, &kLookoutPoll);
        }
        lookout.store(0, std::memory_order_seq_cst);
        lookout_seat.store(0, std::memory_order_seq_cst);
        return rc;
    }

    // The ticket being served may belong to a waiter that is gone: its lookout
    // died, or it died queued. Then the next one is served.
    void skip_absent(Segment& s, std::uint32_t ticket) {
        std::atomic_ref<std::uint32_t> serving(s.serving), lookout(s.lookout_seat);
        const std::uint32_t now = now_ms();
        // A lookout of an older build has no seat: the time rule judges it.
        std::uint32_t keeper = lookout.load(std::memory_order_seq_cst);
        const bool gone =
            keeper != 0 ? seat_empty(keeper)
                        : now - std::atomic_ref<std::uint32_t>(s.serving_since).load(std::memory_order_seq_cst) >
                              kAbsentMs;
        if (!gone || serving.load(std::memory_order_seq_cst) != ticket) return;
        if (keeper != 0) lookout.compare_exchange_strong(keeper, 0, std::memory_order_seq_cst);
        serve_next(s, ticket, now);
    }

    static bool stalled(Segment& s) {
        return now_ms() - std::atomic_ref<std::uint32_t>(s.serving_since).load(std::memory_order_seq_cst) > kStalledMs;
    }

    // Whether this process is stepping back: it ended a turn, nobody else has
    // taken the lock since, and the limit has not passed.
    bool deferring(Segment& s) {
        if (!stepping_back_.load(std::memory_order_relaxed)) return false;
        if (std::atomic_ref<std::uint32_t>(s.taker_seat).load(std::memory_order_relaxed) != seat()) return false;
        return std::chrono::steady_clock::now().time_since_epoch().count() <
               step_back_until_.load(std::memory_order_relaxed);
    }

    // Waits until another process has taken the lock since this one last
    // held it, or for the limit.
    void step_back(Segment& s) {
        while (deferring(s)) sched_yield();
        stepping_back_.store(false, std::memory_order_relaxed);
    }

    void mark_taker(Segment& s) {
        std::atomic_ref<std::uint32_t>(s.taker_seat).store(seat(), std::memory_order_relaxed);
        std::atomic_ref<std::uint32_t>(s.holder_pid).store(static_cast<std::uint32_t>(getpid()),
                                                            std::memory_order_relaxed);
    }

    // This process's seat, taken at its first wait (and anew in a forked
    // child); 0 when the seat file cannot be had.
    std::uint32_t seat() {
        const std::uint32_t forks = g_forks.load(std::memory_order_relaxed);
        if (seat_forks_.load(std::memory_order_acquire) == forks) return seat_.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(open_mutex_);
        if (seat_forks_.load(std::memory_order_relaxed) == forks) return seat_.load(std::memory_order_relaxed);
        // In a child, closing the inherited descriptor leaves the parent's seat as it is.
        if (const int old = seat_fd_.exchange(-1); old >= 0) ::close(old);
        std::uint32_t mine = 0;
        int fd = name_.empty() ? -1 : open_seat_file(name_);
        // From a random place: a seat given up by a dead process must not be
        // taken again at once, or a waiter would take its new owner for the
        // dead one still there.
        const off_t start = static_cast<off_t>(random_domain() % static_cast<std::uint64_t>(kSeats));
        for (off_t i = 0; fd >= 0 && i < kSeats; ++i) {
            const off_t n = (start + i) % kSeats;
            struct flock fl{};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = n;
            fl.l_len = 1;
            if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
                mine = static_cast<std::uint32_t>(n + 1);
                break;
            }
            if (errno != EAGAIN && errno != EACCES) break;
        }
        seat_fd_.store(fd);
        seat_.store(mine, std::memory_order_relaxed);
        seat_forks_.store(forks, std::memory_order_release);
        return mine;
    }

    // Whether nobody sits in `seat` (its process is gone). Unknown counts as there.
    bool seat_empty(std::uint32_t seat_no) {
        if (seat_no == seat()) return false;
        const int fd = seat_fd_.load();
        if (fd < 0) return false;
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(seat_no - 1);
        fl.l_len = 1;
        return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
    }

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
    // This process's turn: when it began (steady clock, 0: none) and whether
    // it is over; and how many of its threads are blocked in acquire().
    // Atomic: any thread of the process may take the lock next.
    std::atomic<std::int64_t> turn_began_{0};
    std::atomic<bool> stepping_back_{false};
    std::atomic<std::int64_t> step_back_until_{0};
    std::atomic<std::uint32_t> blocked_here_{0};
    // This process's seat and the count of forks it was taken at.
    std::atomic<int> seat_fd_{-1};
    std::atomic<std::uint32_t> seat_{0};
    std::atomic<std::uint32_t> seat_forks_{~std::uint32_t{0}};
};

bool valid_shm_name(const std::string& name) {
    return name.size() > 1 && name.size() < 255 && name[0] == '/' &&
           name.find('/', 1) == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

int open_seat_file(const std::string& shm_name) {
    if (!valid_shm_name(shm_name)) return -1;
    const int fd = shm_open(seat_file(shm_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0 && !owned_by_user(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string default_lock_shm_name() {
    return std::string("/") + kLockName + "." + std::to_string(geteuid());
}

std::unique_ptr<NamedLock> make_named_lock() { return make_named_lock(default_lock_shm_name()); }

std::unique_ptr<NamedLock> make_named_lock(const std::string& shm_name) {
    // An unusable name still gives a lock object; it just never opens.
    return std::make_unique<ShmNamedLock>(valid_shm_name(shm_name) ? shm_name : std::string());
}

bool unlink_named_lock(const std::string& shm_name) {
    if (!valid_shm_name(shm_name)) return false;
    shm_unlink(seat_file(shm_name).c_str());
    return shm_unlink(shm_name.c_str()) == 0;
}

}  // namespace zeph::posix
