// Debug output to syslog, the closest thing to a debugger's output channel
// here; ZEPHSKF_DEBUG=1 sends it to stderr and ZEPHSKF_DEBUG=PATH appends it
// to a file, for containers and machines without a syslog to read.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

class SyslogDebugOut final : public DebugOut {
public:
    void write(const char* text) override {
        if (text) syslog(LOG_DEBUG, "%s", text);
    }
};

// One write per line, so that lines of several threads and processes sharing
// the file never interleave.
class StreamDebugOut final : public DebugOut {
public:
    explicit StreamDebugOut(int fd) : fd_(fd) {}
    ~StreamDebugOut() override {
        if (fd_ != STDERR_FILENO) ::close(fd_);
    }
    StreamDebugOut(const StreamDebugOut&) = delete;
    StreamDebugOut& operator=(const StreamDebugOut&) = delete;
    void write(const char* text) override {
        if (!text) return;
        std::string line = "zephskf: ";
        line += text;
        if (line.back() != '\n') line += '\n';
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<DebugOut> make_debug_out() {
    // Ignored in set-user-ID programs: the caller's environment must not
    // choose a file for them to write.
    const char* setting = ::secure_getenv("ZEPHSKF_DEBUG");
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "0") == 0)
        return std::make_unique<SyslogDebugOut>();
    if (std::strcmp(setting, "1") == 0) return std::make_unique<StreamDebugOut>(STDERR_FILENO);
    const int fd = ::open(setting, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        auto out = std::make_unique<StreamDebugOut>(STDERR_FILENO);
        const std::string why = std::string("cannot open ZEPHSKF_DEBUG=") + setting + " (" + std::strerror(errno) +
                                "); debug lines go to stderr";
        out->write(why.c_str());
        return out;
    }
    return std::make_unique<StreamDebugOut>(fd);
}

}  // namespace zeph::posix
