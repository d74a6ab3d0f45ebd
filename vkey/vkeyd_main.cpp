// vkeyd: the virtual HID bus daemon, `vkeyd ctl` to steer a running one, and
// `vkeyd run` to give one command a daemon of its own.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "vkey/daemon.h"

namespace {

// Blocked before any thread starts, so only sigwait (or the wait of `run`)
// sees them and the shutdown runs as ordinary code.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

int serve(vkey::DaemonOptions options) {
    sigset_t stop_signals = block_stop_signals();
    const int ready_fd = options.ready_fd;
    vkey::Daemon daemon(std::move(options));
    std::string error;
    if (!daemon.start(error)) {
        std::cerr << "vkeyd: " << error << "\n";
        return 1;
    }
    std::cerr << "vkeyd: listening on " << daemon.socket_path();
    if (daemon.tcp_port() != 0) std::cerr << " and TCP port " << daemon.tcp_port();
    std::cerr << std::endl;
    if (!vkey::announce_ready(ready_fd, daemon.socket_path(), error)) std::cerr << "vkeyd: " << error << std::endl;

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    vkey::announce_stopping();
    daemon.stop();
    std::cerr << "vkeyd: stopped" << std::endl;
    return 0;
}

// vkeyd run [DAEMON OPTIONS] -- COMMAND ARGS: the command's exit status, or
// 128 + the signal that ended it, as a shell gives it.
int run(const std::vector<std::string>& args) {
    const auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes == args.end() || dashes + 1 == args.end()) {
        std::cerr << "vkeyd run: give the command after -- (see vkeyd --help)\n";
        return 2;
    }
    std::vector<std::string> daemon_args(args.begin(), dashes);
    const std::vector<std::string> command(dashes + 1, args.end());
    vkey::DaemonOptions options;
    std::string error;
    if (!vkey::parse_daemon_args(daemon_args, options, error)) {
        std::cerr << "vkeyd run: " << error << " (see vkeyd --help)\n";
        return 2;
    }
    if (!options.socket_path.empty()) {
        std::cerr << "vkeyd run: the socket is a fresh temporary one; --socket is not taken\n";
        return 2;
    }
    if (options.devices.empty()) {
        vkey::DeviceSpec key;
        key.is_key = true;
        key.serial = "VKEY0001";
        options.devices.push_back(key);
    }
    std::error_code ec;
    std::string dir = (std::filesystem::temp_directory_path(ec) / "vkeyd-run.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::cerr << "vkeyd run: cannot make a temporary directory: " << std::strerror(errno) << "\n";
        return 1;
    }
    options.socket_path = dir + "/vkeyd.sock";

    block_stop_signals();
    // Blocked in every thread before the daemon's start, so that the child's
    // end waits for sigwait below instead of being discarded.
    sigset_t waitset;
    sigemptyset(&waitset);
    sigaddset(&waitset, SIGTERM);
    sigaddset(&waitset, SIGINT);
    sigaddset(&waitset, SIGHUP);
    sigaddset(&waitset, SIGQUIT);
    sigaddset(&waitset, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &waitset, nullptr);
    const pid_t parent = ::getpid();
    int status = 1;
    {
        vkey::Daemon daemon(std::move(options));
        if (!daemon.start(error)) {
            std::cerr << "vkeyd run: " << error << "\n";
        } else {
            const pid_t child = ::fork();
            if (child == 0) {
                // The command goes with vkeyd even when vkeyd cannot see its
                // own end (SIGKILL): the daemon it was given is gone then too.
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent) ::_exit(128 + SIGTERM);
                sigset_t none;
                sigemptyset(&none);
                pthread_sigmask(SIG_SETMASK, &none, nullptr);
                signal(SIGPIPE, SIG_DFL);
                ::setenv("ZEPHSKF_VBUS", daemon.socket_path().c_str(), 1);
                std::vector<char*> argv;
                for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                ::execvp(argv[0], argv.data());
                std::cerr << "vkeyd run: cannot run " << command[0] << ": " << std::strerror(errno) << "\n";
                ::_exit(127);
            }
            if (child < 0) {
                std::cerr << "vkeyd run: cannot start " << command[0] << ": " << std::strerror(errno) << "\n";
            } else {
                // A stop signal for us goes on to the command (a hang-up as
                // TERM, since a command may take HUP as "reload"); its end
                // ends the run.
                int ws = 0;
                for (;;) {
                    const pid_t done = ::waitpid(child, &ws, WNOHANG);
                    if (done == child) break;
                    int sig = 0;
                    if (sigwait(&waitset, &sig) == 0 && sig != SIGCHLD) ::kill(child, sig == SIGHUP ? SIGTERM : sig);
                }
                status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            }
            daemon.stop();
        }
    }
    std::filesystem::remove_all(dir, ec);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl")
        return vkey::run_ctl(std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
    if (!args.empty() && args[0] == "run") return run(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << vkey::daemon_usage();
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "vkeyd " << VKEYD_VERSION << "\n";
        return 0;
    }

    vkey::DaemonOptions options;
    std::string error;
    if (!vkey::parse_daemon_args(args, options, error)) {
        std::cerr << "vkeyd: " << error << " (see vkeyd --help)\n";
        return 2;
    }
    // Checked before vkeyd opens anything: a descriptor that is not open yet
    // would be the next one opened (the state file's lock), and the ready
    // line closes it.
    if (options.ready_fd >= 0 && ::fcntl(options.ready_fd, F_GETFD) == -1) {
        std::cerr << "vkeyd: --ready-fd " << options.ready_fd << " is not an open descriptor\n";
        return 2;
    }
    return serve(std::move(options));
}
