// fork() copies a mutex in whatever state it is in. A child that copies one
// held by another thread of its parent could never take it: the thread that
// would let it go does not exist there. So the prepare step takes every
// guarded mutex, and the parent and the child, whose forking thread now
// holds them, let them go again.
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

struct Guarded {
    std::mutex list_mutex;  // taken first, so the list stays as it was across the fork
    std::vector<std::mutex*> list;
};

// Never destroyed: a fork may come at any time, static destruction included.
Guarded& guarded() {
    static Guarded* g = new Guarded;
    return *g;
}

void prepare() {
    Guarded& g = guarded();
    g.list_mutex.lock();
    // In the order they were guarded: each is taken by itself elsewhere, so
    // no other thread waits for one of them while holding another.
    for (std::mutex* m : g.list) m->lock();
}

void after() {
    Guarded& g = guarded();
    for (auto it = g.list.rbegin(); it != g.list.rend(); ++it) (*it)->unlock();
    g.list_mutex.unlock();
}

}  // namespace

void guard_across_fork(std::mutex& m) {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(prepare, after, after); });
    Guarded& g = guarded();
    std::lock_guard<std::mutex> hold(g.list_mutex);
    g.list.push_back(&m);
}

void unguard_across_fork(std::mutex& m) {
    Guarded& g = guarded();
    std::lock_guard<std::mutex> hold(g.list_mutex);
    g.list.erase(std::remove(g.list.begin(), g.list.end(), &m), g.list.end());
}

}  // namespace zeph::posix
