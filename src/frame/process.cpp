#include "frame/process.h"

#include <mutex>
#include <string>

#include "zephskf_settings.h"

namespace zeph {

Process::Process(Platform platform)
    : sm_key(settings::kSecureMessagingKey), platform_(std::move(platform)),
      lock_(*platform_.lock, *platform_.process) {}

Process::~Process() = default;

void Process::debug_null(const char* fn) {
    std::string line(fn);
    line += ", warning!! input pointer parameter is NULL, return!! \n";
    debug(line.c_str());
}

namespace {

struct Holder {
    std::once_flag once;
    std::unique_ptr<Process> state;
};

// Never destroyed: at exit another thread may still be inside a call, holding
// the lock in the mapped segment and the bus's mutex. Tearing those down
// under it would crash it, or leave the user's lock owned by a thread the
// kernel can no longer release it for. The system takes it all back.
Holder& holder() {
    static Holder* h = new Holder;
    return *h;
}

}  // namespace

Process& process() {
    Holder& h = holder();
    std::call_once(h.once, [&h] {
        if (!h.state) h.state = std::make_unique<Process>(make_platform());
    });
    return *h.state;
}

void install_platform(Platform platform) {
    Holder& h = holder();
    std::call_once(h.once, [] {});
    h.state = std::make_unique<Process>(std::move(platform));
}

}  // namespace zeph
