// The virtual-bus build: the POSIX lock, clock, process and debug output, with
// the keys of a running vkeyd in place of hidraw.
#include <memory>

#include "platform/linux/posix.h"
#include "platform/platform.h"
#include "platform/virtual/bus_client.h"

namespace zeph {

Platform make_platform() {
    Platform p;
    p.bus = std::make_unique<UnixSocketClient>();
    p.lock = posix::make_named_lock();
    p.clock = posix::make_clock();
    p.process = posix::make_process_info();
    p.debug = posix::make_debug_out();
    return p;
}

}  // namespace zeph
