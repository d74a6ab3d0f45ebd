// zephskf-sandbox: a command with virtual keys attached as hidraw devices.
#include <iostream>
#include <string>
#include <vector>

#include "tools/sandbox/sandbox.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << sandbox::usage();
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "zephskf-sandbox " << ZEPHSKF_VERSION << "\n";
        return 0;
    }
    sandbox::Options options;
    std::string error;
    if (!sandbox::parse_args(args, options, error)) {
        std::cerr << "zephskf-sandbox: " << error << " (see zephskf-sandbox --help)\n";
        return 2;
    }
    return sandbox::run(options);
}
