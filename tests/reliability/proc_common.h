// Pieces shared by the multi-process reliability programs: the real POSIX
// platform on a private lock, with the keys of a vkeyd, a lock that times its
// waits, memory in use, and small helpers for the library's exports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "zephskf/skf.h"

namespace zeph::rel {

using Bytes = std::vector<std::uint8_t>;

inline std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The named lock of the platform, with the longest time one acquire() waited
// and the longest time the lock was then held.
class TimingLock final : public NamedLock {
public:
    explicit TimingLock(std::unique_ptr<NamedLock> inner) : inner_(std::move(inner)) {}
    LockStatus acquire() override;
    void release() override;
    void* shared_block() override { return inner_->shared_block(); }
    std::size_t shared_block_size() const override { return inner_->shared_block_size(); }

    static std::atomic<std::uint64_t> longest_wait_ns;
    static std::atomic<std::uint64_t> longest_hold_ns;
    static std::atomic<std::uint64_t> abandoned;

private:
    std::unique_ptr<NamedLock> inner_;
};

// Installs the POSIX platform of this process: the lock on shm_name (timed),
// the keys of the vkeyd listening on socket.
void install_process_platform(const std::string& shm_name, const std::string& socket);

// Resident memory of this process in KiB.
long rss_kib();

inline LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

// Connects to the first key, as an application does.
ULONG connect_first(DEVHANDLE* dev);

// Connects to the first key, authenticates the device and creates the
// application `name` (user PIN 123456, verified) that a run works in.
bool create_run_application(const char* name, DEVHANDLE* dev, HAPPLICATION* app);

// A file or container name of a run: "F3", or with a second number "F3_1".
std::string run_name(const char* prefix, int n, int m = -1);

// A pattern that tells writers, rounds and offsets apart.
Bytes pattern(std::size_t n, std::uint32_t who, std::uint32_t round);

// Runs argv (a helper program) and returns its exit code.
int run(const std::vector<std::string>& argv);

}  // namespace zeph::rel
