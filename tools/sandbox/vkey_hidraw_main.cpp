// vkey-hidraw: virtual keys served as hidraw-like files in a FUSE directory,
// until SIGTERM or SIGINT. zephskf-sandbox runs the same server in-process
// and binds its files on /dev/hidrawN.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/sandbox/hidraw_server.h"
#include "vkey/daemon.h"

namespace {

const char* kUsage =
    "usage: vkey-hidraw DIR [--trace FILE] DEVICE...\n"
    "  DEVICE: --key serial=SN[,label=L][,state=FILE] | --foreign VID:PID, as vkeyd takes them\n"
    "  Serves DIR/hidrawN for each device and DIR/control (\"unplug POS\", \"plug POS\", \"fault POS ...\").\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cerr << kUsage;
        return args.empty() ? 2 : 0;
    }
    const std::string dir = args[0];
    vkey::DaemonOptions options;
    std::string error;
    if (!vkey::parse_daemon_args(std::vector<std::string>(args.begin() + 1, args.end()), options, error) ||
        !options.socket_path.empty() || options.tcp) {
        std::cerr << "vkey-hidraw: " << (error.empty() ? "--socket and --tcp are vkeyd's" : error) << "\n" << kUsage;
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        sandbox::HidrawServer server(options.devices, {});
        if (!options.trace_file.empty() && !server.trace_to(options.trace_file, error)) {
            std::cerr << "vkey-hidraw: " << error << "\n";
            return 1;
        }
        if (!server.start(dir, error)) {
            std::cerr << "vkey-hidraw: " << error << "\n";
            return 1;
        }
        std::cerr << "vkey-hidraw: serving " << dir << std::endl;
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "vkey-hidraw: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
