// HID interfaces through hidraw: /sys/class/hidraw lists them, /dev/hidrawN
// carries the feature reports.
#include "platform/linux/hidraw_bus.h"

#include "platform/linux/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace zeph::hidraw {
namespace {

// Item tags of the HID report descriptor (HID 1.11, 6.2.2).
constexpr unsigned kTypeMain = 0, kTypeGlobal = 1;
constexpr unsigned kMainFeature = 0xB;
constexpr unsigned kGlobalReportSize = 0x7, kGlobalReportId = 0x8, kGlobalReportCount = 0x9,
                   kGlobalPush = 0xA, kGlobalPop = 0xB;
constexpr std::uint8_t kLongItemPrefix = 0xFE;
// The kernel's own limits: it refuses to bind a device whose descriptor exceeds them.
constexpr std::uint32_t kMaxReportSize = 256, kMaxReportCount = 12288;
constexpr std::size_t kGlobalStackDepth = 4;

struct Globals {
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint32_t report_id = 0;
};

// The size field of the ioctl number is 14 bits wide.
constexpr std::size_t kMaxIoctlLength = (1u << _IOC_SIZEBITS) - 1;

}  // namespace

int feature_report_length(std::span<const std::uint8_t> d) {
    std::array<std::uint64_t, 256> feature_bits{};
    std::vector<Globals> stack;
    Globals g;
    std::size_t i = 0;
    while (i < d.size()) {
        const std::uint8_t prefix = d[i];
        if (prefix == kLongItemPrefix) {
            if (d.size() - i < 3) return -1;
            const std::size_t len = d[i + 1];
            if (d.size() - i - 3 < len) return -1;
            i += 3 + len;  // long items carry nothing we need
            continue;
        }
        const std::size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (d.size() - i - 1 < len) return -1;
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < len; ++k) value |= std::uint32_t{d[i + 1 + k]} << (8 * k);
        const unsigned type = (prefix >> 2) & 3, tag = prefix >> 4;
        i += 1 + len;

        if (type == kTypeGlobal) {
            switch (tag) {
            case kGlobalReportSize:
                if (value > kMaxReportSize) return -1;
                g.report_size = value;
                break;
            case kGlobalReportCount:
                if (value > kMaxReportCount) return -1;
                g.report_count = value;
                break;
            case kGlobalReportId:
                if (value == 0 || value > 255) return -1;
                g.report_id = value;
                break;
            case kGlobalPush:
                if (stack.size() == kGlobalStackDepth) return -1;
                stack.push_back(g);
                break;
            case kGlobalPop:
                if (stack.empty()) return -1;
                g = stack.back();
                stack.pop_back();
                break;
            default:
                break;
            }
        } else if (type == kTypeMain && tag == kMainFeature) {
            feature_bits[g.report_id] += std::uint64_t{g.report_size} * g.report_count;
        }
    }
    std::uint64_t longest = 0;
    for (std::uint64_t bits : feature_bits)
        if (bits > 0) longest = std::max(longest, (bits + 7) / 8 + 1);
    return static_cast<int>(std::min<std::uint64_t>(longest, INT_MAX));
}

bool parse_hid_id(const std::string& uevent, std::uint16_t& vendor_id, std::uint16_t& product_id) {
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("HID_ID=", 0) != 0) continue;
        // bus:vendor:product, each in hex; the IDs are 32-bit fields holding 16-bit values.
        const char* p = line.c_str() + 7;
        char* end = nullptr;
        std::strtoul(p, &end, 16);
        if (end == p || *end != ':') return false;
        p = end + 1;
        unsigned long vid = std::strtoul(p, &end, 16);
        if (end == p || *end != ':') return false;
        p = end + 1;
        unsigned long pid = std::strtoul(p, &end, 16);
        if (end == p || *end != '\0' || vid > 0xFFFF || pid > 0xFFFF) return false;
        vendor_id = static_cast<std::uint16_t>(vid);
        product_id = static_cast<std::uint16_t>(pid);
        return true;
    }
    return false;
}

namespace {

constexpr char kClassDir[] = "/sys/class/hidraw";

DevHandle to_handle(int fd) { return reinterpret_cast<DevHandle>(static_cast<std::intptr_t>(fd) + 1); }

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The N of "hidrawN", or -1 for any other directory entry.
long hidraw_number(const char* name) {
    constexpr std::size_t prefix = 6;  // "hidraw"
    if (std::strncmp(name, "hidraw", prefix) != 0) return -1;
    const char* digits = name + prefix;
    const std::size_t len = std::strlen(digits);
    if (len == 0 || len > 9 || !std::all_of(digits, digits + len, [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::strtol(digits, nullptr, 10);
}

// The node lock: OFD locks on two bytes of the node. Holding it is holding
// kHold. A waiter first takes kGate and keeps it until it has kHold, and
// whoever finds kGate taken waits behind it: so a process that lets go and
// comes straight back cannot take the lock again past one that waits, as it
// could with a single lock (the kernel wakes a waiter, the releaser is faster).
constexpr off_t kHold = 0, kGate = 1;

enum class Try { taken, busy, unsupported };

Try try_lock_byte(int fd, off_t byte, short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return Try::taken;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EACCES ? Try::busy : Try::unsupported;
    }
}

bool byte_taken(int fd, off_t byte) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

void unlock_byte(int fd, off_t byte) { (void)try_lock_byte(fd, byte, F_UNLCK); }

class HidrawBus;

// The live buses, for a forked child to give its descriptors their own open
// file descriptions: node locks belong to those, and a child sharing its
// parent's would keep the parent's hold alive after the parent died (and
// could let go of it under the parent's feet).
struct Buses {
    std::mutex m;
    std::vector<HidrawBus*> list;
};
Buses& buses() {
    static Buses* b = new Buses;  // never destroyed: a fork may come at any time
    return *b;
}
void reopen_in_child();

class HidrawBus final : public HidBus {
public:
    explicit HidrawBus(DebugOut* debug) : debug_(debug) {
        posix::guard_across_fork(mutex_);
        static std::once_flag once;
        std::call_once(once, [] {
            // Registered after the fork guard's own handlers, so that they
            // have given back every guarded mutex when this one runs.
            posix::guard_across_fork(buses().m);
            pthread_atfork(nullptr, nullptr, reopen_in_child);
        });
        std::lock_guard<std::mutex> g(buses().m);
        buses().list.push_back(this);
    }
    ~HidrawBus() override {
        {
            std::lock_guard<std::mutex> g(buses().m);
            auto& l = buses().list;
            l.erase(std::remove(l.begin(), l.end(), this), l.end());
        }
        posix::unguard_across_fork(mutex_);
        for (int fd : open_fds_) ::close(fd);
    }

    // In a forked child, which has one thread: the same descriptor numbers
    // (the handles), each on a fresh open of its node, holding nothing.
    void after_fork_in_child() {
        held_ = -1;
        for (int fd : open_fds_) {
            auto path = paths_.find(fd);
            if (path == paths_.end()) continue;
            const int fresh = ::open(path->second.c_str(), O_RDWR | O_CLOEXEC);
            if (fresh < 0) continue;  // the key is gone: the handle fails as it would anyway
            if (::dup3(fresh, fd, O_CLOEXEC) < 0) {
                ::close(fresh);
                continue;
            }
            ::close(fresh);
        }
    }

    void hold_per_call() {
        std::lock_guard<std::mutex> guard(mutex_);
        per_call_ = true;
    }

    void let_go_of_nodes() {
        std::lock_guard<std::mutex> guard(mutex_);
        let_go_locked();
    }
    HidrawBus(const HidrawBus&) = delete;
    HidrawBus& operator=(const HidrawBus&) = delete;

    std::vector<HidInterface> list() override {
        std::vector<long> numbers;
        if (DIR* dir = opendir(kClassDir)) {
            while (dirent* e = readdir(dir))
                if (long n = hidraw_number(e->d_name); n >= 0) numbers.push_back(n);
            closedir(dir);
        }
        // readdir's order is arbitrary; the device number gives a stable one.
        std::sort(numbers.begin(), numbers.end());
        std::vector<HidInterface> out;
        for (long n : numbers) {
            const std::string name = "hidraw" + std::to_string(n);
            HidInterface hid;
            hid.path = "/dev/" + name;
            // An interface whose IDs cannot be read stays listed as 0:0, matching nothing.
            parse_hid_id(read_file(std::string(kClassDir) + "/" + name + "/device/uevent"),
                         hid.vendor_id, hid.product_id);
            out.push_back(std::move(hid));
        }
        return out;
    }

    DevHandle open(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // The key is there and only the node's mode keeps it from us: saying
            // so spares the user a hunt for a key that is "not attached".
            if ((errno == EACCES || errno == EPERM) && debug_) {
                const std::string text = "zephskf: a key is present at " + path +
                                         " but not accessible (permission denied); install the udev rule " +
                                         kUdevRule + " and plug the key in again\n";
                debug_->write(text.c_str());
            }
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        open_fds_.insert(fd);
        paths_[fd] = path;
        return to_handle(fd);
    }

    void close(DevHandle h) override {
        std::lock_guard<std::mutex> guard(mutex_);
        int fd = fd_of(h);
        if (fd < 0) return;
        if (held_ == fd) let_go_locked();
        open_fds_.erase(fd);
        paths_.erase(fd);
        ::close(fd);
    }

    int feature_report_length(DevHandle h) override {
        std::lock_guard<std::mutex> guard(mutex_);
        int fd = fd_of(h);
        if (fd < 0) return -1;
        int size = 0;
        if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return -1;
        hidraw_report_descriptor desc{};
        desc.size = static_cast<__u32>(size);
        if (ioctl(fd, HIDIOCGRDESC, &desc) < 0) return -1;
        return hidraw::feature_report_length(std::span<const std::uint8_t>(desc.value, desc.size));
    }

    bool set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) override {
        std::unique_lock<std::mutex> guard(mutex_);
        int fd = fd_of(h);
        if (fd < 0 || !report || len == 0 || len > kMaxIoctlLength) return false;
        if (!hold_node(guard, fd)) return false;
        if (ioctl(fd, HIDIOCSFEATURE(len), report) >= 0) return true;
        if (!per_call_) let_go_locked();  // no answer will be read
        return false;
    }

    ReadStatus get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) override {
        std::unique_lock<std::mutex> guard(mutex_);
        int fd = fd_of(h);
        if (fd < 0 || !buf || cap == 0 || cap > kMaxIoctlLength) return ReadStatus::failed;
        // A read before any write (a cancelled call's answer cleared out of
        // the way) must not see another holder's answer either.
        if (!hold_node(guard, fd)) return ReadStatus::failed;
        int n = ioctl(fd, HIDIOCGFEATURE(cap), buf);
        const ReadStatus st = n >= 0 ? ReadStatus::ok : errno == ETIMEDOUT ? ReadStatus::not_ready : ReadStatus::failed;
        // The exchange is over unless the key is still at work.
        if (!per_call_ && st != ReadStatus::not_ready && held_ == fd) let_go_locked();
        if (st != ReadStatus::ok) return st;
        // A short report leaves the rest of the buffer as the caller had it; clear
        // it so that nothing stale passes for answer bytes.
        if (static_cast<std::size_t>(n) < cap) std::memset(buf + n, 0, cap - static_cast<std::size_t>(n));
        return ReadStatus::ok;
    }

private:
    // Takes the node lock on fd, letting go of any other node first (a call
    // holds one at a time, so two processes can never each wait for the
    // other's). Waits at most kNodeWaitMs, with mutex_ let go meanwhile.
    // A node that cannot be locked at all is used unlocked.
    bool hold_node(std::unique_lock<std::mutex>& guard, int fd) {
        if (held_ == fd) return true;
        let_go_locked();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
        long pause_ns = 20'000;
        bool at_gate = false;
        for (;;) {
            // Past the gate only when nobody waits at it, or when this is the waiter there.
            if (at_gate || !byte_taken(fd, kGate)) {
                const Try t = try_lock_byte(fd, kHold, F_WRLCK);
                if (t != Try::busy) {
                    if (at_gate) unlock_byte(fd, kGate);
                    if (t == Try::taken) held_ = fd;
                    return true;
                }
                if (!at_gate) {
                    const Try g = try_lock_byte(fd, kGate, F_WRLCK);
                    at_gate = g == Try::taken;
                    if (g == Try::unsupported) return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            guard.unlock();
            const timespec pause{0, pause_ns};
            nanosleep(&pause, nullptr);
            pause_ns = std::min(pause_ns * 2, 200'000L);
            guard.lock();
            if (!open_fds_.count(fd)) return false;  // closed meanwhile
        }
        if (at_gate) unlock_byte(fd, kGate);
        return false;
    }

    void let_go_locked() {
        if (held_ < 0) return;
        unlock_byte(held_, kHold);
        held_ = -1;
    }

    // Handles come back from applications; only descriptors this bus opened are
    // touched, so a stale or made-up handle cannot reach someone else's file.
    // The caller holds mutex_, which also keeps the descriptor open meanwhile.
    int fd_of(DevHandle h) const {
        const auto v = reinterpret_cast<std::intptr_t>(h);
        if (v <= 0 || v - 1 > INT_MAX) return -1;
        const int fd = static_cast<int>(v - 1);
        return open_fds_.count(fd) ? fd : -1;
    }

    DebugOut* debug_;
    std::mutex mutex_;
    std::set<int> open_fds_;
    std::map<int, std::string> paths_;
    int held_ = -1;  // the descriptor whose node this bus holds
    bool per_call_ = false;
};

void reopen_in_child() {
    Buses& b = buses();
    std::lock_guard<std::mutex> g(b.m);
    for (HidrawBus* bus : b.list) bus->after_fork_in_child();
}

class NodeReleasingLock final : public NamedLock {
public:
    NodeReleasingLock(HidrawBus& bus, std::unique_ptr<NamedLock> inner) : bus_(bus), inner_(std::move(inner)) {}
    LockStatus acquire() override { return inner_->acquire(); }
    void release() override {
        bus_.let_go_of_nodes();
        inner_->release();
    }
    void* shared_block() override { return inner_->shared_block(); }
    std::size_t shared_block_size() const override { return inner_->shared_block_size(); }
    std::uint32_t wake_epoch() override { return inner_->wake_epoch(); }
    bool wait_wake(std::uint32_t epoch, std::uint32_t timeout_ms) override { return inner_->wait_wake(epoch, timeout_ms); }
    void wake_all() override { inner_->wake_all(); }

private:
    HidrawBus& bus_;
    std::unique_ptr<NamedLock> inner_;
};

}  // namespace

std::unique_ptr<HidBus> make_hidraw_bus(DebugOut* debug) { return std::make_unique<HidrawBus>(debug); }

std::unique_ptr<NamedLock> hold_nodes_per_call(HidBus& bus, std::unique_ptr<NamedLock> lock) {
    auto* hidraw = dynamic_cast<HidrawBus*>(&bus);
    if (hidraw == nullptr) return lock;
    hidraw->hold_per_call();
    return std::make_unique<NodeReleasingLock>(*hidraw, std::move(lock));
}

}  // namespace zeph::hidraw
