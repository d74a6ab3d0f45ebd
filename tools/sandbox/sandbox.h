// zephskf-sandbox: runs a command in private namespaces where virtual keys
// are attached as hidraw devices, so a program finds them as it finds real
// keys: /sys/class/hidraw/hidrawN/device/uevent and /dev/hidrawN.
#pragma once

#include <string>
#include <vector>

#include "vkey/virtual_bus.h"

namespace sandbox {

// Exit status when this machine cannot host the sandbox (no /dev/fuse, no
// namespaces): the test-harness convention for "skipped".
inline constexpr int kSkipStatus = 77;

// Where the FUSE files and their control file live inside the sandbox.
inline constexpr char kServeDir[] = "/dev/.zephskf-sandbox";

struct Options {
    std::string trace_file;
    std::vector<vkey::DeviceSpec> devices;
    std::vector<std::string> command;
};

// Parses argv[1..]; false and a reason on failure.
bool parse_args(const std::vector<std::string>& args, Options& out, std::string& error);
const char* usage();

// Runs the command in the sandbox; returns its exit status (128 + signal
// when a signal ended it), kSkipStatus, or 1 when the sandbox fails.
int run(const Options& options);

}  // namespace sandbox
