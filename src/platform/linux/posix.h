// POSIX pieces of the platform, shared by the hidraw build and the virtual-bus
// build (which differ only in their bus).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace zeph::posix {

// The named lock and its shared block in POSIX shared memory, one per user.
std::unique_ptr<NamedLock> make_named_lock();
// The same on the segment shm_name ("/name", no other slash), so that tests can
// use a private lock. A malformed name gives a lock whose acquire() fails.
std::unique_ptr<NamedLock> make_named_lock(const std::string& shm_name);
// The segment make_named_lock() uses: "/" + the lock name + "." + the uid.
std::string default_lock_shm_name();
// The seat file beside the segment shm_name, opened for reading and writing
// (made if there is none); -1 when it cannot be had or is not the user's own.
// A process holds an OFD write lock on a byte of it while it lives: below
// kSeatFileSeats the lock's waiters' seats, above them whatever else a
// process marks itself with.
int open_seat_file(const std::string& shm_name);
inline constexpr std::int64_t kSeatFileSeats = std::int64_t{1} << 20;
// Removes a segment made by make_named_lock(shm_name); false if there was none.
bool unlink_named_lock(const std::string& shm_name);
// CLOCK_MONOTONIC in milliseconds (system-wide, so shared by all processes).
std::unique_ptr<Clock> make_clock();
std::unique_ptr<ProcessInfo> make_process_info();
// syslog at LOG_DEBUG; stderr with ZEPHSKF_DEBUG=1, a file with ZEPHSKF_DEBUG=PATH.
std::unique_ptr<DebugOut> make_debug_out();

// A process-local mutex that fork() takes before it copies the process and
// gives back on both sides, so that a child never starts with it held by a
// thread it does not have. Unguard it before it is destroyed.
void guard_across_fork(std::mutex& m);
void unguard_across_fork(std::mutex& m);

}  // namespace zeph::posix
