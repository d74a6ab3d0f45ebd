// vkeyd: the virtual HID bus daemon, and `vkeyd ctl` to steer a running one.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "vkey/daemon.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl")
        return vkey::run_ctl(std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << vkey::daemon_usage();
        return 0;
    }

    vkey::DaemonOptions options;
    std::string error;
    if (!vkey::parse_daemon_args(args, options, error)) {
        std::cerr << "vkeyd: " << error << "\n" << vkey::daemon_usage();
        return 2;
    }

    // Blocked before any thread starts, so only sigwait below sees them and
    // the shutdown runs as ordinary code.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vkey::Daemon daemon(std::move(options));
    if (!daemon.start(error)) {
        std::cerr << "vkeyd: " << error << "\n";
        return 1;
    }
    std::cerr << "vkeyd: listening on " << daemon.socket_path();
    if (daemon.tcp_port() != 0) std::cerr << " and TCP port " << daemon.tcp_port();
    std::cerr << std::endl;

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    daemon.stop();
    std::cerr << "vkeyd: stopped" << std::endl;
    return 0;
}
