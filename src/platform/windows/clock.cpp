// GetTickCount: milliseconds since boot, the same for every process, wrapping at 2^32.
#include <windows.h>

#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

class TickClock final : public Clock {
public:
    std::uint32_t tick_ms() override { return GetTickCount(); }
    void sleep_ms(std::uint32_t ms) override { Sleep(ms); }
};

}  // namespace

std::unique_ptr<Clock> make_clock() { return std::make_unique<TickClock>(); }

}  // namespace zeph::win
