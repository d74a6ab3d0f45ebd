// zephskf-virtual.dll's platform: the Windows lock, clock, process and debug
// output, with the keys of a vkeyd on loopback TCP in place of HID.
#include <memory>

#include "platform/platform.h"
#include "platform/windows/vbus_client.h"
#include "platform/windows/win_platform.h"

zeph::Platform zeph::make_platform() {
    Platform p;
    p.bus = std::make_unique<win::LoopbackTcpClient>();
    p.lock = std::make_unique<win::MutexLock>();
    p.clock = win::make_clock();
    p.process = win::make_process_info();
    p.debug = win::make_debug_out();
    return p;
}
