// Debug output to syslog, the closest thing to a debugger's output channel here.
#include <syslog.h>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

class SyslogDebugOut final : public DebugOut {
public:
    void write(const char* text) override {
        if (text) syslog(LOG_DEBUG, "%s", text);
    }
};

}  // namespace

std::unique_ptr<DebugOut> make_debug_out() { return std::make_unique<SyslogDebugOut>(); }

}  // namespace zeph::posix
