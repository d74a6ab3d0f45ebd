/*
 * Runs the vkeyd program for tests, either once to its end with its output captured, or as a
 * background daemon on a socket in its own temporary directory. The daemon object starts the
 * process, waits until the socket exists and can point ZEPHSKF_VBUS at it; destruction stops the
 * process, restores the variable and deletes the directory. The process id is the shared state: it
 * is positive only while a child has not been reaped, and each path that reaps it stores the exit
 * status. Plugging, unplugging and listing go over the same socket.
 */
#include "support/vk_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace zeph::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(20);

// A file that cannot be opened reads as empty text, so building an error message from the log does
// not fail in turn.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, which cannot
// be taken for success.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for pid up to `limit`; returns its decoded status, or -1 if it still runs.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        // An interrupted wait is tried again; other errors give the same -1 as a child that still
        // runs.
        if (r < 0 && errno != EINTR) return -1;
        // Checked after waitpid, so even a limit of zero looks at the child once.
        if (Clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

pid_t spawn_with_output(const std::string& binary, const std::vector<std::string>& args, const std::string& out_path,
                        const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_s, so that vector must be complete by now and
    // stay unchanged until the spawn; the same goes for env_s below.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    // Copies the environment without the names that extra_env sets, so the child does not find two
    // entries for one name. The comparison stops at '=', so "A=1" replaces "A=2" but leaves
    // "AB=2".
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra_env)
            if (x.substr(0, x.find('=')) == name) replaced = true;
        if (!replaced) env_s.push_back(entry);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Appending keeps the log of an earlier run when the daemon is restarted.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Must follow the open, so that standard error goes to the file too and not to the test's own
    // output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself and does not report it through errno.
    if (rc != 0) throw std::runtime_error("cannot run " + binary + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

// The most specific setting wins: the program's own path, then the build directory from the
// environment, then the one compiled in. An empty variable counts as unset.
std::string default_vkeyd_binary() {
    if (const char* p = std::getenv("ZEPHSKF_VKEYD"); p != nullptr && p[0] != '\0') return p;
    if (const char* d = std::getenv("ZEPHSKF_BINARY_DIR"); d != nullptr && d[0] != '\0')
        return std::string(d) + "/vkeyd";
    return std::string(ZEPHSKF_BINARY_DIR) + "/vkeyd";
}

int run_vkeyd(const std::string& binary, const std::vector<std::string>& args, std::string* output,
              const std::vector<std::string>& extra_env) {
    // An array and not a pointer to a literal, because mkstemp writes the final name into it.
    char tmpl[] = "/tmp/zeph-vkeyd-out-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    const pid_t pid = spawn_with_output(binary, args, tmpl, extra_env);
    int code = wait_for(pid, std::chrono::seconds(30));
    // Out of time: the child is killed and reaped, and the caller still gets -1, not 137.
    if (code == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Read only once the child has ended, so the output is complete, and before the file is
    // removed.
    if (output != nullptr) *output = read_file(tmpl);
    ::unlink(tmpl);
    return code;
}

VkDaemon::VkDaemon(std::vector<std::string> devices, VkDaemonOptions options)
    : binary_(options.binary.empty() ? default_vkeyd_binary() : options.binary), set_env_(options.set_env) {
    char tmpl[] = "/tmp/zeph-vkd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    socket_ = dir_ + "/vkeyd.sock";
    log_path_ = dir_ + "/vkeyd.log";
    args_ = {"--socket", socket_};
    args_.insert(args_.end(), options.extra_args.begin(), options.extra_args.end());
    args_.insert(args_.end(), devices.begin(), devices.end());
    // The old value is kept, because stop and start of a daemon must not lose a bus the
    // surrounding run had set. It is the whole process that sees the change, so daemons that set
    // it should end in reverse order.
    if (set_env_) {
        if (const char* old = std::getenv("ZEPHSKF_VBUS")) {
            had_env_ = true;
            old_env_ = old;
        }
        ::setenv("ZEPHSKF_VBUS", socket_.c_str(), 1);
    }
    try {
        start();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the variable and the directory are
        // put back here.
        if (set_env_) {
            if (had_env_) ::setenv("ZEPHSKF_VBUS", old_env_.c_str(), 1);
            else ::unsetenv("ZEPHSKF_VBUS");
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
}

VkDaemon::~VkDaemon() {
    // A daemon that does not shut down cleanly (a sanitizer report, a hang)
    // fails the test that ran it.
    if (running()) {
        const int code = stop();
        // The log has to be read now, as the directory that holds it is removed below.
        if (code != 0) ADD_FAILURE() << "vkeyd exited with " << code << ":\n" << log();
    }
    if (set_env_) {
        // The flag tells a variable that was unset from one that was set but empty.
        if (had_env_) ::setenv("ZEPHSKF_VBUS", old_env_.c_str(), 1);
        else ::unsetenv("ZEPHSKF_VBUS");
    }
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void VkDaemon::start() {
    if (pid_ > 0) return;
    // A socket left by a killed daemon would look ready before the new one is.
    ::unlink(socket_.c_str());
    pid_ = spawn_with_output(binary_, args_, log_path_, {});
    wait_ready();
}

void VkDaemon::wait_ready() {
    const auto end = Clock::now() + kStartLimit;
    for (;;) {
        struct stat st{};
        // The path must be a socket, not just exist, before the daemon counts as ready.
        if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped, so its id may be reused by the system; clearing it keeps later
            // signals from reaching a stranger.
            pid_ = -1;
            last_status_ = decode_status(status);
            throw std::runtime_error("vkeyd exited with " + std::to_string(last_status_) + ":\n" + log());
        }
        if (Clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            throw std::runtime_error("vkeyd did not create " + socket_ + " in time:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// More than a question: a daemon found to have ended is reaped here and its status stored, which
// stop then returns.
bool VkDaemon::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        last_status_ = decode_status(status);
        return false;
    }
    return true;
}

int VkDaemon::stop() {
    // A daemon that has already ended gives its stored status, so a second stop returns the same
    // value as the first.
    if (!running()) return last_status_;
    ::kill(pid_, SIGTERM);
    int code = wait_for(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kStopLimit));
    // A daemon that ignores SIGTERM for the whole limit is killed and yields 137, which the
    // destructor reports as a failure.
    if (code == -1) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        code = decode_status(status);
    }
    pid_ = -1;
    last_status_ = code;
    return code;
}

// Simulates a crash: the daemon gets no chance to clean up, and its socket file may stay behind
// for start to remove. As nothing runs afterwards, the destructor does not report the 137.
void VkDaemon::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    last_status_ = decode_status(status);
}

// The socket path and arguments stay the same, so ZEPHSKF_VBUS remains valid, and the new process
// adds to the same log.
void VkDaemon::restart() {
    stop();
    start();
}

std::string VkDaemon::log() const { return read_file(log_path_); }

void VkDaemon::plug(std::size_t position) {
    vkey::ControlClient c;
    std::string error;
    // Each request uses a connection of its own. If connecting fails the command is not sent, and
    // error holds the text of the step that failed.
    if (!c.connect(socket_, error) || !c.plug(static_cast<std::uint32_t>(position), error))
        throw std::runtime_error("plug " + std::to_string(position) + ": " + error);
}

void VkDaemon::unplug(std::size_t position) {
    vkey::ControlClient c;
    std::string error;
    if (!c.connect(socket_, error) || !c.unplug(static_cast<std::uint32_t>(position), error))
        throw std::runtime_error("unplug " + std::to_string(position) + ": " + error);
}

std::vector<vkey::PositionInfo> VkDaemon::positions() {
    vkey::ControlClient c;
    std::string error;
    std::vector<vkey::PositionInfo> out;
    if (!c.connect(socket_, error) || !c.list(out, error)) throw std::runtime_error("list: " + error);
    return out;
}

}  // namespace zeph::test
