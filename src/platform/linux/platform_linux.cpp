// The Linux build's platform: hidraw for the keys, POSIX for everything else.
#include "platform/linux/hidraw_bus.h"
#include "platform/linux/posix.h"
#include "platform/platform.h"

zeph::Platform zeph::make_platform() {
    Platform p;
    p.debug = posix::make_debug_out();
    p.bus = hidraw::make_hidraw_bus(p.debug.get());
    // The cross-process lock is per user; each call's commands to a key go
    // under the key node's own lock too, which every user's processes share.
    p.lock = hidraw::hold_nodes_per_call(*p.bus, posix::make_named_lock());
    p.clock = posix::make_clock();
    p.process = posix::make_process_info();
    return p;
}
