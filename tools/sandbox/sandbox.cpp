#include "tools/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "tools/sandbox/hidraw_server.h"
#include "vkey/daemon.h"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

constexpr char kClassDir[] = "/sys/class/hidraw";
// The devices' own directories, which the kernel keeps under /sys/devices.
// They sit in the tmpfs too, under a name that no class walk takes for a node.
constexpr char kDeviceTree[] = ".devices";
// Within it, what the devices' subsystem links point to (the kernel's /sys/bus/hid).
constexpr char kSubsystems[] = ".subsystems";
// hidraw's major number is dynamic; this is a typical one.
constexpr unsigned kHidrawMajor = 241;

std::string errno_text() { return std::strerror(errno); }

void complain(const std::string& what) { std::fprintf(stderr, "zephskf-sandbox: %s\n", what.c_str()); }

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }
std::string hex4(unsigned v) {
    return {hex_digit(v >> 12), hex_digit(v >> 8), hex_digit(v >> 4), hex_digit(v)};
}

// The kernel names a HID device BUS:VID:PID.SEQ (upper-case hex).
std::string hid_device_name(const NodeInfo& n) {
    return "0003:" + hex4(n.vendor_id) + ":" + hex4(n.product_id) + "." + hex4(static_cast<unsigned>(n.arrival * 100 + n.position + 1));
}

std::string hex8(unsigned v) { return "0000" + hex4(v); }

// /sys/class/hidraw/hidrawN, and /dev/hidrawN bound to the FUSE file, in
// the order the kernel and udev make them; removed in the reverse order.
class Nodes {
public:
    void add(const NodeInfo& n) {
        std::lock_guard<std::mutex> g(m_);
        const std::string node = "hidraw" + std::to_string(n.minor);
        const std::string hid = std::string(kClassDir) + "/" + kDeviceTree + "/" + hid_device_name(n);
        std::error_code ec;
        fs::create_directories(hid + "/hidraw/" + node, ec);
        const std::string vid = hex8(n.vendor_id), pid = hex8(n.product_id);
        write_file(hid + "/uevent", "DRIVER=hid-generic\nHID_ID=0003:" + vid + ":" + pid + "\nHID_NAME=" + n.name +
                                        "\nHID_PHYS=" + n.phys + "\nHID_UNIQ=" + n.uniq + "\nMODALIAS=hid:b0003g0001v" +
                                        vid + "p" + pid + "\n");
        const auto desc = n.vendor_id == 0x6588 && n.product_id == 0x1513 ? key_report_descriptor()
                                                                          : foreign_report_descriptor();
        write_file(hid + "/report_descriptor", std::string(desc.begin(), desc.end()));
        const std::string dir = hid + "/hidraw/" + node;
        const std::string dev = std::to_string(kHidrawMajor) + ":" + std::to_string(n.minor);
        write_file(dir + "/dev", dev + "\n");
        write_file(dir + "/uevent", "MAJOR=" + std::to_string(kHidrawMajor) + "\nMINOR=" + std::to_string(n.minor) +
                                        "\nDEVNAME=" + node + "\n");
        fs::create_directory_symlink("../..", dir + "/device", ec);
        // A device's subsystem is the name of the directory its link points to.
        fs::create_directory_symlink("/sys/class/hidraw", dir + "/subsystem", ec);
        fs::create_directory_symlink(std::string("../") + kSubsystems + "/hid", hid + "/subsystem", ec);
        fs::create_directory_symlink(std::string(kDeviceTree) + "/" + hid_device_name(n) + "/hidraw/" + node,
                                     std::string(kClassDir) + "/" + node, ec);

        const std::string target = "/dev/" + node;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        const std::string source = std::string(kServeDir) + "/" + node;
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            complain("cannot bind " + source + " on " + target + ": " + errno_text());
    }

    void remove(const NodeInfo& n) {
        std::lock_guard<std::mutex> g(m_);
        const std::string node = "hidraw" + std::to_string(n.minor);
        std::error_code ec;
        fs::remove(std::string(kClassDir) + "/" + node, ec);
        fs::remove_all(std::string(kClassDir) + "/" + kDeviceTree + "/" + hid_device_name(n), ec);
        const std::string target = "/dev/" + node;
        ::umount2(target.c_str(), MNT_DETACH);
        ::unlink(target.c_str());
    }

private:
    std::mutex m_;
};

// A fresh tmpfs on /dev holding everything the old one held (so /dev/null,
// /dev/shm and the rest still work) plus room for the nodes and the FUSE files.
bool private_dev(std::string& error) {
    const int old = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old < 0) {
        error = "cannot open /dev: " + errno_text();
        return false;
    }
    struct Entry {
        std::string name;
        mode_t mode;
    };
    std::vector<Entry> entries;
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st{};
            if (::fstatat(old, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back({e->d_name, st.st_mode});
        }
        ::closedir(d);
    }
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
        error = "cannot mount a tmpfs on /dev: " + errno_text();
        ::close(old);
        return false;
    }
    const std::string from = "/proc/self/fd/" + std::to_string(old) + "/";
    for (const Entry& e : entries) {
        const std::string src = from + e.name, dst = "/dev/" + e.name;
        if (S_ISLNK(e.mode)) {
            char target[4096];
            const ssize_t n = ::readlinkat(old, e.name.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                (void)::symlink(target, dst.c_str());
            }
            continue;
        }
        if (S_ISDIR(e.mode)) {
            ::mkdir(dst.c_str(), e.mode & 07777);
            // A shared memory of its own, as on a machine of its own: the
            // library's lock lives there, and a robust priority-inheriting
            // mutex held by a process of another PID namespace cannot be
            // waited for (the kernel finds no such owner).
            if (e.name == "shm") {
                if (::mount("tmpfs", dst.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
                    error = "cannot mount a tmpfs on /dev/shm: " + errno_text();
                    ::close(old);
                    return false;
                }
                continue;
            }
        } else {
            const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            ::close(fd);
        }
        // Whatever cannot be carried over is simply absent in the sandbox.
        ::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    ::close(old);
    // Shared, so that the nodes bound later reach the command's namespace.
    if (::mount(nullptr, "/dev", nullptr, MS_SHARED, nullptr) != 0) {
        error = "cannot share /dev: " + errno_text();
        return false;
    }
    if (::mkdir(kServeDir, 0700) != 0) {
        error = std::string("cannot create ") + kServeDir + ": " + errno_text();
        return false;
    }
    return true;
}

bool write_proc(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A private mount namespace (the command gets its PID namespace later: a
// process that made one can no longer start threads): as root directly,
// otherwise inside a user namespace where this user is root.
bool enter_namespaces(std::string& error) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) == 0) return true;
        error = "cannot make a mount namespace: " + errno_text();
        return false;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        error = "cannot make a user namespace: " + errno_text();
        return false;
    }
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        error = "cannot map this user into its namespace: " + errno_text();
        return false;
    }
    return true;
}

// The command's side: a PID namespace whose first process mounts its /proc,
// runs the command and reaps orphans until the command ends. When that
// process ends, the kernel kills whatever the command left behind; each
// link of the chain dies with the one before it.
[[noreturn]] void run_command(char* const* argv, const sigset_t& old_mask) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        complain("cannot make the command's namespaces: " + errno_text());
        ::_exit(1);
    }
    const pid_t init = ::fork();
    if (init < 0) ::_exit(1);
    if (init > 0) {
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        complain("cannot mount /proc for the command: " + errno_text());
        ::_exit(1);
    }
    const pid_t child = ::fork();
    if (child < 0) ::_exit(1);
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "zephskf-sandbox: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    for (;;) {
        int status = 0;
        const pid_t p = ::wait(&status);
        if (p < 0 && errno == EINTR) continue;
        if (p < 0) ::_exit(1);
        if (p != child) continue;
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

}  // namespace

const char* usage() {
    return "usage: zephskf-sandbox [--trace FILE] DEVICE... -- COMMAND [ARG...]\n"
           "  DEVICE: --key serial=SN[,label=L][,state=FILE] | --foreign VID:PID (hex), as vkeyd takes them\n"
           "  Runs COMMAND with the devices attached as /dev/hidrawN, in bus order.\n"
           "  Inside, " "/dev/.zephskf-sandbox/control takes \"unplug POS\", \"plug POS\" and\n"
           "  \"fault POS not_ready_reads=N|failing_reads=N|failing_writes=N|unplugged=0|1\" and\n"
           "  \"access POS MODE GID\" (the node's mode, in octal, and group; 0600 and 0 at first).\n"
           "  Exit status: COMMAND's; 77 when this machine cannot host the sandbox.\n";
}

bool parse_args(const std::vector<std::string>& args, Options& out, std::string& error) {
    out = Options{};
    std::size_t split = 0;
    while (split < args.size() && args[split] != "--") ++split;
    if (split == args.size() || split + 1 == args.size()) {
        error = "no command given (after --)";
        return false;
    }
    vkey::DaemonOptions devices;
    if (!vkey::parse_daemon_args(std::vector<std::string>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(split)),
                                 devices, error))
        return false;
    if (!devices.socket_path.empty() || devices.tcp) {
        error = "--socket and --tcp are vkeyd's; the sandbox serves its devices as hidraw nodes";
        return false;
    }
    if (devices.devices.empty()) {
        error = "no device given (--key or --foreign)";
        return false;
    }
    out.trace_file = devices.trace_file;
    out.devices = std::move(devices.devices);
    out.command.assign(args.begin() + static_cast<std::ptrdiff_t>(split) + 1, args.end());
    return true;
}

int run(const Options& options) {
    const int fuse_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0) {
        complain("SKIP: /dev/fuse cannot be opened here (" + errno_text() + ")");
        return kSkipStatus;
    }
    ::close(fuse_fd);
    Nodes nodes;
    std::unique_ptr<HidrawServer> server;
    try {
        server = std::make_unique<HidrawServer>(
            options.devices, HidrawServer::Events{[&nodes](const NodeInfo& n) { nodes.add(n); },
                                                  [&nodes](const NodeInfo& n) { nodes.remove(n); }});
    } catch (const std::exception& e) {
        complain(e.what());
        return 1;
    }
    std::string error;
    if (!options.trace_file.empty() && !server->trace_to(options.trace_file, error)) {
        complain(error);
        return 1;
    }
    if (!enter_namespaces(error)) {
        complain("SKIP: " + error);
        return kSkipStatus;
    }
    // Stop signals and the command's end arrive through sigwaitinfo below;
    // blocked before any thread starts so that none of them takes one.
    sigset_t stop_signals, old_mask;
    sigemptyset(&stop_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stop_signals, s);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);

    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        complain("SKIP: cannot make the mounts private: " + errno_text());
        return kSkipStatus;
    }
    if (!private_dev(error)) {
        complain(error);
        return 1;
    }
    if (::mount("tmpfs", kClassDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755") != 0) {
        complain(std::string("cannot mount a tmpfs on ") + kClassDir + ": " + errno_text());
        return 1;
    }
    std::error_code ec;
    fs::create_directories(std::string(kClassDir) + "/" + kDeviceTree + "/" + kSubsystems + "/hid", ec);

    if (!server->start(kServeDir, error)) {
        complain(error);
        return 1;
    }

    std::vector<char*> argv;
    for (const auto& a : options.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t init = ::fork();
    if (init < 0) {
        complain("cannot fork: " + errno_text());
        return 1;
    }
    if (init == 0) run_command(argv.data(), old_mask);

    int stop_signal = 0, status = 1;
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&stop_signals, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            // Its death takes the command's whole PID namespace with it.
            ::kill(init, SIGKILL);
            stop_signal = info.si_signo;
            continue;
        }
        int st = 0;
        if (::waitpid(init, &st, WNOHANG) != init) continue;
        status = stop_signal ? 128 + stop_signal : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
    }
    // The binds hold the FUSE connection open; without them the unmount ends it.
    for (const NodeInfo& n : server->nodes()) nodes.remove(n);
    server->stop();
    return status;
}

}  // namespace sandbox
