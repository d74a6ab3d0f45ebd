// Runs the built vkeyd for a test: on a socket in a fresh temporary
// directory, with ZEPHSKF_VBUS pointing at it, stopped with SIGTERM at the
// end (a daemon that then exits other than 0 fails the test).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "vkey/daemon.h"

namespace zeph::test {

struct VkDaemonOptions {
    // The vkeyd binary. Empty: $ZEPHSKF_VKEYD, else ${ZEPHSKF_BINARY_DIR}/vkeyd
    // (from the environment ctest sets, else from the build). Test binaries
    // that get VKEYD_PATH pass it here.
    std::string binary;
    // Put before the device arguments, e.g. {"--trace", file}.
    std::vector<std::string> extra_args;
    // Sets ZEPHSKF_VBUS for this process while the runner lives (the previous
    // value comes back afterwards).
    bool set_env = true;
};

class VkDaemon {
public:
    // `devices` as on vkeyd's command line, e.g. {"--key", "serial=A", "--foreign", "046d:c52b"}.
    // Throws std::runtime_error (with the daemon's output) when it does not come up.
    explicit VkDaemon(std::vector<std::string> devices, VkDaemonOptions options = {});
    ~VkDaemon();
    VkDaemon(const VkDaemon&) = delete;
    VkDaemon& operator=(const VkDaemon&) = delete;

    const std::string& socket_path() const { return socket_; }
    // The temporary directory, removed with the runner: a place for state and trace files.
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    bool running();

    // Through the control protocol; throw std::runtime_error on failure.
    void plug(std::size_t position);
    void unplug(std::size_t position);
    std::vector<vkey::PositionInfo> positions();

    // SIGTERM, then the same daemon again on the same socket.
    void restart();
    // SIGKILL, reaped at once; restart() (or start()) brings it back.
    void kill();
    // Starts it again after kill() or stop().
    void start();
    // SIGTERM and wait (SIGKILL after 20 s). Returns the exit code, or
    // 128 + the signal that ended it; the last status again if not running.
    int stop();

    // What the daemon wrote on stdout and stderr so far, over all its runs.
    std::string log() const;
    // The binary it runs, for tests that run `vkeyd ctl` themselves.
    const std::string& binary() const { return binary_; }

private:
    void spawn();
    void wait_ready();

    std::vector<std::string> args_;
    std::string binary_;
    std::string dir_;
    std::string socket_;
    std::string log_path_;
    pid_t pid_ = -1;
    int last_status_ = -1;
    bool set_env_ = true;
    bool had_env_ = false;
    std::string old_env_;
};

// Runs `vkeyd ARGS...` to completion (killed after 30 s) and returns its exit
// code; its stdout and stderr land in *output when given. extra_env entries
// are NAME=VALUE, added to this process's environment for the child.
int run_vkeyd(const std::string& binary, const std::vector<std::string>& args, std::string* output = nullptr,
              const std::vector<std::string>& extra_env = {});

// The default binary (see VkDaemonOptions::binary).
std::string default_vkeyd_binary();

}  // namespace zeph::test
