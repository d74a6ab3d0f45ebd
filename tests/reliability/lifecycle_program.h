// What the lifecycle programs (exit, fork) share: their arguments and the
// vkeyd they start when given one.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../platform_linux/child_process.h"
#include "support/vk_daemon.h"

namespace zeph::rel {

struct ProgramArgs {
    int count;          // runs or forks
    std::string vkeyd;  // empty: no daemon, the hidraw library
};

// `count_flag` N and --vkeyd PATH, in any order.
inline ProgramArgs parse_program_args(int argc, char** argv, const char* count_flag, int count) {
    ProgramArgs a{count, {}};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], count_flag) == 0) a.count = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--vkeyd") == 0) a.vkeyd = argv[i + 1];
    }
    return a;
}

// The daemon with one key of that serial, when a vkeyd was given.
inline std::unique_ptr<test::VkDaemon> start_daemon(const ProgramArgs& a, const std::string& serial) {
    if (a.vkeyd.empty()) return nullptr;
    test::VkDaemonOptions options;
    options.binary = a.vkeyd;
    return std::make_unique<test::VkDaemon>(std::vector<std::string>{"--key", "serial=" + serial}, options);
}

}  // namespace zeph::rel
