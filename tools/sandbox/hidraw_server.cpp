#include "tools/sandbox/hidraw_server.h"

#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "vkey/virtual_key.h"

namespace sandbox {
namespace {

constexpr std::uint16_t kKeyVendor = 0x6588, kKeyProduct = 0x1513;
// The kernel's cap on one report transfer (HID_MAX_BUFFER_SIZE).
constexpr std::size_t kMaxBuffer = 16384;
constexpr std::size_t kAnswerReport = 2048;
constexpr char kControl[] = "control";

std::string bus_path(std::size_t position) { return "vkey:" + std::to_string(position); }

// "/hidrawN" to N; nullopt for anything else.
std::optional<unsigned> minor_of_path(const char* path) {
    constexpr char prefix[] = "/hidraw";
    if (std::strncmp(path, prefix, sizeof prefix - 1) != 0) return std::nullopt;
    const char* digits = path + sizeof prefix - 1;
    const std::size_t n = std::strlen(digits);
    if (n == 0 || n > 6 || !std::all_of(digits, digits + n, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(digits));
}

bool parse_number(const std::string& s, unsigned long& out) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    out = std::stoul(s);
    return true;
}

}  // namespace

std::vector<std::uint8_t> key_report_descriptor() {
    std::vector<std::uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};  // vendor page, application
    // Command reports 1 to 5 carry id x 64 bytes after their ID, as the
    // library sends them; a system that checks lengths against the
    // descriptor (Windows' HID class driver) refuses any other.
    for (std::uint8_t id = 1; id <= 5; ++id) {
        const unsigned count = id * 64u;
        d.insert(d.end(), {0x85, id, 0x75, 0x08, 0x96, static_cast<std::uint8_t>(count & 0xFF),
                           static_cast<std::uint8_t>(count >> 8), 0x09, 0x01, 0xB1, 0x02});
    }
    d.insert(d.end(), {0x85, 0x20, 0x75, 0x08, 0x96, 0x00, 0x08, 0x09, 0x01, 0xB1, 0x02, 0xC0});
    return d;
}

std::vector<std::uint8_t> foreign_report_descriptor() {
    // A three-button mouse (HID 1.11, appendix E.10).
    return {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
            0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
            0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95,
            0x02, 0x81, 0x06, 0xC0, 0xC0};
}

struct HidrawServer::Impl {
    struct Device {
        vkey::DeviceSpec spec;
        bool plugged = true;
        std::uint64_t arrival = 0;  // grows at each unplug: files opened before are dead
        // A node that exists but fails to open (EIO), and how often it did:
        // lets a test see that a program looked at the device.
        bool refuse_open = false;
        unsigned open_refusals = 0;
        // The node's mode and group: root's alone, as the kernel makes it,
        // until the control says what a udev rule would.
        unsigned mode = 0600;
        unsigned gid = 0;
        // The open file whose command the key holds the answer to, and how
        // many answers went to another file than the one that sent the
        // command: two programs' exchanges on the key crossed.
        std::uint64_t last_sender = 0;
        unsigned crossed_answers = 0;
    };
    struct OpenFile {
        std::size_t position;
        std::uint64_t arrival;
        zeph::DevHandle handle;
    };

    HidrawServer* owner = nullptr;
    vkey::VirtualBus bus;
    Events events;
    mutable std::mutex m;
    std::vector<Device> devices;
    std::map<unsigned, NodeInfo> nodes;  // by minor
    std::map<std::uint64_t, OpenFile> files;
    std::uint64_t next_fh = 1;

    int trace_fd = -1;
    std::mutex trace_m;
    // One feature transfer at a time, so that the order of the key's
    // commands and answers is the order noted.
    std::mutex wire;

    fuse* f = nullptr;
    std::thread loop;
    std::string dir;

    NodeInfo node_for(std::size_t position, unsigned minor) const {
        const Device& d = devices[position];
        NodeInfo n;
        n.minor = minor;
        n.position = position;
        n.arrival = d.arrival;
        if (d.spec.is_key) {
            n.vendor_id = kKeyVendor;
            n.product_id = kKeyProduct;
            n.name = "ZEPH USB Key";
            n.uniq = d.spec.serial;
        } else {
            n.vendor_id = d.spec.vendor_id;
            n.product_id = d.spec.product_id;
            n.name = "HID Device";
        }
        n.phys = "usb-0000:00:14.0-" + std::to_string(position + 1) + "/input0";
        return n;
    }

    // As the kernel does: a new device takes the lowest free minor.
    unsigned free_minor() const {
        unsigned minor = 0;
        while (nodes.count(minor)) ++minor;
        return minor;
    }

    // The device behind an open file, or nullptr once it is gone.
    const Device* live(const OpenFile& file) const {
        const Device& d = devices[file.position];
        if (!d.plugged || d.arrival != file.arrival) return nullptr;
        return &d;
    }

    std::optional<NodeInfo> plug(std::size_t position) {
        std::lock_guard<std::mutex> g(m);
        Device& d = devices[position];
        if (d.plugged) return std::nullopt;
        bus.plug(position);
        d.plugged = true;
        NodeInfo n = node_for(position, free_minor());
        nodes[n.minor] = n;
        return n;
    }

    std::optional<NodeInfo> unplug(std::size_t position) {
        std::lock_guard<std::mutex> g(m);
        Device& d = devices[position];
        if (!d.plugged) return std::nullopt;
        bus.unplug(position);
        d.plugged = false;
        ++d.arrival;
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            if (it->second.position != position) continue;
            NodeInfo n = it->second;
            nodes.erase(it);
            return n;
        }
        return std::nullopt;
    }

    int ioctl(std::uint64_t fh, unsigned cmd, void* data);
};

namespace {

HidrawServer::Impl& self() { return *static_cast<HidrawServer::Impl*>(fuse_get_context()->private_data); }

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing cached: a node that goes must be gone for the next lookup.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->use_ino = 0;
    return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path + 1, kControl) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    auto minor = minor_of_path(path);
    auto& s = self();
    std::lock_guard<std::mutex> g(s.m);
    if (!minor || !s.nodes.count(*minor)) return -ENOENT;
    const HidrawServer::Impl::Device& d = s.devices[s.nodes[*minor].position];
    st->st_mode = S_IFREG | d.mode;
    st->st_gid = d.gid;
    st->st_nlink = 1;
    return 0;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, kControl, nullptr, 0, fuse_fill_dir_flags{});
    auto& s = self();
    std::lock_guard<std::mutex> g(s.m);
    for (const auto& [minor, node] : s.nodes)
        fill(buf, ("hidraw" + std::to_string(minor)).c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    fi->nonseekable = 1;
    if (std::strcmp(path + 1, kControl) == 0) {
        fi->fh = 0;
        return 0;
    }
    auto minor = minor_of_path(path);
    auto& s = self();
    std::lock_guard<std::mutex> g(s.m);
    if (!minor || !s.nodes.count(*minor)) return -ENOENT;
    const NodeInfo& node = s.nodes[*minor];
    if (HidrawServer::Impl::Device& d = s.devices[node.position]; d.refuse_open) {
        ++d.open_refusals;
        return -EIO;
    }
    const zeph::DevHandle h = s.bus.open(bus_path(node.position));
    if (h == nullptr) return -ENODEV;
    const std::uint64_t fh = s.next_fh++;
    s.files[fh] = HidrawServer::Impl::OpenFile{node.position, node.arrival, h};
    fi->fh = fh;
    return 0;
}

int fs_release(const char*, fuse_file_info* fi) {
    auto& s = self();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.files.find(fi->fh);
    if (it == s.files.end()) return 0;
    s.bus.close(it->second.handle);
    s.files.erase(it);
    return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path + 1, kControl) != 0) return -EINVAL;  // a key sends no input reports
    const std::string text = self().owner->status();
    if (offset < 0 || static_cast<std::size_t>(offset) >= text.size()) return 0;
    const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
}

int fs_truncate(const char* path, off_t, fuse_file_info*) {
    return std::strcmp(path + 1, kControl) == 0 ? 0 : -EINVAL;
}

int fs_write(const char* path, const char* buf, size_t size, off_t, fuse_file_info*) {
    if (std::strcmp(path + 1, kControl) != 0) return -EINVAL;  // a key has no output reports
    std::istringstream lines(std::string(buf, size));
    std::string line;
    auto& s = self();
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (const std::string error = s.owner->apply_control(line); !error.empty()) {
            std::fprintf(stderr, "vkey-hidraw: %s\n", error.c_str());
            return -EINVAL;
        }
    }
    return static_cast<int>(size);
}

int fs_ioctl(const char*, unsigned int cmd, void*, fuse_file_info* fi, unsigned int flags, void* data) {
    if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
    return self().ioctl(fi->fh, cmd, data);
}

}  // namespace

int HidrawServer::Impl::ioctl(std::uint64_t fh, unsigned cmd, void* data) {
    std::unique_lock<std::mutex> g(m);
    auto it = files.find(fh);
    if (it == files.end()) return -EBADF;
    const OpenFile file = it->second;
    const Device* d = live(file);
    // hidraw answers every ioctl with ENODEV once its device is gone.
    if (d == nullptr) return -ENODEV;
    const bool key = d->spec.is_key;
    const NodeInfo info = node_for(file.position, 0);
    g.unlock();

    const std::size_t size = _IOC_SIZE(cmd);
    if (_IOC_TYPE(cmd) != 'H') return -EINVAL;
    switch (cmd) {
    case HIDIOCGRDESCSIZE: {
        const int n = static_cast<int>((key ? key_report_descriptor() : foreign_report_descriptor()).size());
        std::memcpy(data, &n, sizeof n);
        return 0;
    }
    case HIDIOCGRDESC: {
        // The caller's size field does not reach a FUSE server (the command
        // only reads), so the whole descriptor goes back with its own size.
        const auto desc = key ? key_report_descriptor() : foreign_report_descriptor();
        hidraw_report_descriptor out{};
        out.size = static_cast<__u32>(desc.size());
        std::memcpy(out.value, desc.data(), desc.size());
        std::memcpy(data, &out, sizeof out);
        return 0;
    }
    case HIDIOCGRAWINFO: {
        hidraw_devinfo out{};
        out.bustype = BUS_USB;
        out.vendor = static_cast<__s16>(info.vendor_id);
        out.product = static_cast<__s16>(info.product_id);
        std::memcpy(data, &out, sizeof out);
        return 0;
    }
    default:
        break;
    }

    const unsigned nr = _IOC_NR(cmd);
    if (nr == _IOC_NR(HIDIOCGRAWNAME(0)) || nr == _IOC_NR(HIDIOCGRAWPHYS(0)) || nr == _IOC_NR(HIDIOCGRAWUNIQ(0))) {
        if (_IOC_DIR(cmd) != _IOC_READ) return -ENOTTY;
        const std::string& text = nr == _IOC_NR(HIDIOCGRAWNAME(0))   ? info.name
                                  : nr == _IOC_NR(HIDIOCGRAWPHYS(0)) ? info.phys
                                                                     : info.uniq;
        const std::size_t n = std::min(text.size() + 1, size);
        std::memcpy(data, text.c_str(), n);
        return static_cast<int>(n);
    }
    const bool set = nr == _IOC_NR(HIDIOCSFEATURE(0)), get = nr == _IOC_NR(HIDIOCGFEATURE(0));
    if (!set && !get) return -ENOTTY;
    if (_IOC_DIR(cmd) != (_IOC_READ | _IOC_WRITE)) return -ENOTTY;
    if (size > kMaxBuffer || size < 2) return -EINVAL;
    // A device without the report stalls the request, which hidraw passes on as EPIPE.
    if (!key) return -EPIPE;
    auto* buf = static_cast<std::uint8_t*>(data);
    auto gone_or = [&](int error) {
        std::lock_guard<std::mutex> again(m);
        auto f2 = files.find(fh);
        if (f2 == files.end() || live(f2->second) == nullptr) return -ENODEV;
        if (vkey::VirtualKey* k = bus.key_at(file.position); k != nullptr && k->faults().unplugged) return -ENODEV;
        return error;
    };
    std::unique_lock<std::mutex> on_wire(wire);
    if (set) {
        if (!bus.set_feature(file.handle, buf, size)) return gone_or(-EPIPE);
        std::lock_guard<std::mutex> again(m);
        devices[file.position].last_sender = fh;
        return static_cast<int>(size);
    }
    switch (bus.get_feature(file.handle, buf, size)) {
    case zeph::ReadStatus::ok: {
        std::lock_guard<std::mutex> again(m);
        Device& dev = devices[file.position];
        if (dev.last_sender != fh) ++dev.crossed_answers;
        return static_cast<int>(std::min(size, kAnswerReport));
    }
    case zeph::ReadStatus::not_ready:
        // A USB key still at work lets the control transfer time out.
        return -ETIMEDOUT;
    case zeph::ReadStatus::failed:
        break;
    }
    return gone_or(-EPIPE);
}

HidrawServer::HidrawServer(const std::vector<vkey::DeviceSpec>& devices, Events events)
    : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->events = std::move(events);
    for (const auto& spec : devices) {
        impl_->bus.add(spec);
        impl_->devices.push_back(Impl::Device{spec});
    }
    for (std::size_t p = 0; p < devices.size(); ++p) impl_->nodes[static_cast<unsigned>(p)] = impl_->node_for(p, static_cast<unsigned>(p));
}

HidrawServer::~HidrawServer() { stop(); }

vkey::VirtualBus& HidrawServer::bus() { return impl_->bus; }

bool HidrawServer::trace_to(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    impl_->trace_fd = fd;
    impl_->bus.set_trace([fd, m = &impl_->trace_m](std::size_t position, const vkey::HistoryEntry& e) {
        const std::string line = vkey::trace_line(position, e) + "\n";
        std::lock_guard<std::mutex> g(*m);
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t k = ::write(fd, line.data() + done, line.size() - done);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            done += static_cast<std::size_t>(k);
        }
    });
    return true;
}

std::vector<NodeInfo> HidrawServer::nodes() const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<NodeInfo> out;
    for (const auto& [minor, node] : impl_->nodes) out.push_back(node);
    return out;
}

std::string HidrawServer::apply_control(const std::string& line) {
    std::istringstream words(line);
    std::string verb, pos_text;
    words >> verb >> pos_text;
    unsigned long position = 0;
    if (!parse_number(pos_text, position) || position >= impl_->devices.size())
        return "no device at position '" + pos_text + "'";
    if (verb == "unplug") {
        if (auto n = impl_->unplug(position); n && impl_->events.removed) impl_->events.removed(*n);
        return "";
    }
    if (verb == "plug") {
        if (auto n = impl_->plug(position); n && impl_->events.added) impl_->events.added(*n);
        return "";
    }
    if (verb == "access") {
        // What the udev rule's group alternative gives the node: "access P 0660 GID".
        std::string mode_text, gid_text;
        words >> mode_text >> gid_text;
        unsigned long gid = 0;
        if (mode_text.empty() || mode_text.size() > 4 ||
            !std::all_of(mode_text.begin(), mode_text.end(), [](char c) { return c >= '0' && c <= '7'; }) ||
            !parse_number(gid_text, gid))
            return "expected access POSITION MODE GID (mode in octal), got '" + line + "'";
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->devices[position].mode = static_cast<unsigned>(std::stoul(mode_text, nullptr, 8)) & 0666;
        impl_->devices[position].gid = static_cast<unsigned>(gid);
        return "";
    }
    if (verb != "fault") return "unknown command '" + verb + "' (plug, unplug, fault, access)";
    vkey::VirtualKey* key = impl_->bus.key_at(position);
    if (key == nullptr) return "position " + pos_text + " is not a key";
    std::string setting;
    vkey::Faults faults = key->faults();
    std::optional<bool> refuse_open;
    while (words >> setting) {
        const auto eq = setting.find('=');
        unsigned long v = 0;
        if (eq == std::string::npos || !parse_number(setting.substr(eq + 1), v)) return "expected NAME=NUMBER, got '" + setting + "'";
        const std::string name = setting.substr(0, eq);
        if (name == "refuse_open") refuse_open = v != 0;
        else if (name == "not_ready_reads") faults.not_ready_reads = static_cast<unsigned>(v);
        else if (name == "failing_reads") faults.failing_reads = static_cast<unsigned>(v);
        else if (name == "failing_writes") faults.failing_writes = static_cast<unsigned>(v);
        else if (name == "unplugged") faults.unplugged = v != 0;
        else return "unknown fault '" + name + "' (not_ready_reads, failing_reads, failing_writes, unplugged, refuse_open)";
    }
    key->set_faults(faults);
    if (refuse_open) {
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->devices[position].refuse_open = *refuse_open;
    }
    return "";
}

std::string HidrawServer::status() const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::string out;
    for (std::size_t p = 0; p < impl_->devices.size(); ++p) {
        const Impl::Device& d = impl_->devices[p];
        std::string node = "-";
        for (const auto& [minor, n] : impl_->nodes)
            if (n.position == p) node = "hidraw" + std::to_string(minor);
        out += std::to_string(p) + (d.spec.is_key ? " key " + d.spec.serial : " foreign") + " " +
               (d.plugged ? "plugged " : "unplugged ") + node;
        if (vkey::VirtualKey* k = impl_->bus.key_at(p))
            out += " commands=" + std::to_string(k->history().size()) +
                   " open_refusals=" + std::to_string(d.open_refusals) +
                   " crossed_answers=" + std::to_string(d.crossed_answers);
        out += "\n";
    }
    return out;
}

bool HidrawServer::start(const std::string& dir, std::string& error) {
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = fs_init;
        o.getattr = fs_getattr;
        o.readdir = fs_readdir;
        o.open = fs_open;
        o.release = fs_release;
        o.truncate = fs_truncate;
        o.read = fs_read;
        o.write = fs_write;
        o.ioctl = fs_ioctl;
        return o;
    }();
    // Other users reach the nodes as they would reach /dev, and the file
    // modes decide, so that a node they may not open says so.
    std::vector<std::string> argv = {"vkey-hidraw", "-o", "allow_other,default_permissions,fsname=vkey-hidraw"};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
    impl_->f = fuse_new(&args, &ops, sizeof ops, impl_.get());
    fuse_opt_free_args(&args);  // the parse may have copied them
    if (impl_->f == nullptr) {
        error = "cannot set up FUSE";
        return false;
    }
    if (fuse_mount(impl_->f, dir.c_str()) != 0) {
        fuse_destroy(impl_->f);
        impl_->f = nullptr;
        error = "cannot mount FUSE on " + dir;
        return false;
    }
    impl_->dir = dir;
    impl_->loop = std::thread([f = impl_->f] {
        fuse_loop_config config{};
        config.clone_fd = 0;
        config.max_idle_threads = 10;
        fuse_loop_mt(f, &config);
    });
    if (impl_->events.added)
        for (const NodeInfo& n : nodes()) impl_->events.added(n);
    return true;
}

void HidrawServer::stop() {
    if (impl_->trace_fd >= 0) {
        impl_->bus.set_trace({});
        ::close(impl_->trace_fd);
        impl_->trace_fd = -1;
    }
    if (impl_->f == nullptr) return;
    fuse_exit(impl_->f);
    fuse_unmount(impl_->f);
    if (impl_->loop.joinable()) impl_->loop.join();
    fuse_destroy(impl_->f);
    impl_->f = nullptr;
}

}  // namespace sandbox
