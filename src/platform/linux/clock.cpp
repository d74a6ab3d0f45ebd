// Tick count and sleep on CLOCK_MONOTONIC, which every process of the system shares.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

class MonotonicClock final : public Clock {
public:
    std::uint32_t tick_ms() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Truncated to 32 bits on purpose: callers compare ticks by unsigned difference.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u);
    }

    void sleep_ms(std::uint32_t ms) override {
        timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
        timespec rem{};
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    }
};

}  // namespace

std::unique_ptr<Clock> make_clock() { return std::make_unique<MonotonicClock>(); }

}  // namespace zeph::posix
