// zephskf.dll's platform: the system's HID services for the keys.
#include "platform/platform.h"
#include "platform/windows/win_platform.h"

zeph::Platform zeph::make_platform() {
    Platform p;
    p.bus = win::make_hid_bus();
    p.lock = std::make_unique<win::MutexLock>();
    p.clock = win::make_clock();
    p.process = win::make_process_info();
    p.debug = win::make_debug_out();
    return p;
}
