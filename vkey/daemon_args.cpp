/*
 * Turns the vkeyd command line into DaemonOptions and checks each value as it is read.
 * parse_daemon_args walks the options with their values; socket, address, trace and descriptor go
 * straight into the result, while --key and --foreign pass through add_device, which parses one
 * DeviceSpec and appends it. DevicesSeen carries the names already taken from one device option to
 * the next. Parsing stops at the first bad option with false and the reason in error, so the
 * options count only after true.
 */
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vkey/daemon.h"

namespace vkey {

namespace {

// DEVINFO holds the serial number and the label in 32-byte fields.
constexpr std::size_t kMaxNameLength = 32;
// Far more than any test bus; keeps every reply well inside its limit.
constexpr std::size_t kMaxDevices = 1000;

bool parse_hex16(const std::string& s, std::uint16_t& out) {
    // With at most four digits v stays within 0xFFFF and the cast below loses nothing. "46d" runs
    // 4, 70, 1133, which is 0x046D; a "0x" prefix is refused because x is no digit.
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool has_control_char(const std::string& s) {
    // Read as unsigned char, bytes from 0x80 up do not turn negative and fall under 0x20, so UTF-8
    // text passes.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool parse_key(const std::string& value, DeviceSpec& spec, std::string& error) {
    spec = DeviceSpec{};
    spec.is_key = true;
    std::set<std::string> seen;
    std::size_t start = 0;
    // The test is <= so that the empty item after a trailing comma is still looked at: for
    // "serial=A," the last round starts at size(), finds no '=' and refuses the value.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        const std::string item = value.substr(start, end - start);
        // Only the first '=' splits, so "label=a=b" sets the label to "a=b". A comma always ends
        // the item and cannot be part of a value.
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "--key " + value + ": expected NAME=VALUE, got '" + item + "'";
            return false;
        }
        const std::string name = item.substr(0, eq), v = item.substr(eq + 1);
        if (!seen.insert(name).second) {
            error = "--key " + value + ": " + name + " given twice";
            return false;
        }
        if (name == "serial") spec.serial = v;
        else if (name == "label") spec.label = v;
        else if (name == "state") spec.state_file = v;
        else {
            error = "--key " + value + ": unknown setting '" + name + "' (serial, label, state)";
            return false;
        }
        start = end + 1;
    }
    // Catches both a missing serial and a bare "serial=".
    if (spec.serial.empty()) {
        error = "--key " + value + ": serial=SN is required";
        return false;
    }
    for (const std::string* s : {&spec.serial, &spec.label}) {
        // The limit counts bytes, not characters: eleven UTF-8 characters of three bytes each make
        // 33 and are refused. An empty label is accepted.
        if (s->size() > kMaxNameLength || has_control_char(*s)) {
            error = "--key " + value + ": serial and label are at most 32 printable bytes";
            return false;
        }
    }
    // Without the setting state_file stays empty, and add_device then skips its duplicate check;
    // "state=" would look just the same, so seen has to tell the two apart.
    if (seen.count("state") && spec.state_file.empty()) {
        error = "--key " + value + ": state= needs a file name";
        return false;
    }
    return true;
}

bool parse_foreign(const std::string& value, DeviceSpec& spec, std::string& error) {
    spec = DeviceSpec{};
    spec.is_key = false;
    // The first colon splits; a second one lands in the product part, where parse_hex16 refuses
    // it.
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || !parse_hex16(value.substr(0, colon), spec.vendor_id) ||
        !parse_hex16(value.substr(colon + 1), spec.product_id)) {
        error = "--foreign " + value + ": expected VID:PID in hex, for example 046d:c52b";
        return false;
    }
    return true;
}

// 127.a.b.c:PORT; nothing but the loopback network.
bool parse_tcp(const std::string& value, std::uint32_t& addr, std::uint16_t& port, std::string& error) {
    // The message is set before any check, so each early return below can be a plain false;
    // success clears it at the end.
    error = "--tcp " + value + ": expected 127.x.x.x:PORT (loopback only), PORT 1 to 65535";
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = value.substr(0, colon);
    std::uint32_t a = 0;
    if (!proto::parse_dotted_quad(host, a)) return false;
    std::uint32_t p = 0;
    if ((a >> 24) != 127 || !parse_decimal(value.substr(colon + 1), 65535, p) || p == 0) return false;
    // addr and port are written only once everything has passed.
    addr = a;
    port = static_cast<std::uint16_t>(p);
    error.clear();
    return true;
}

// What the devices given so far hold, to refuse a second key of the same
// name or state file.
struct DevicesSeen {
    // Counts --key options only; foreign devices fall under kMaxDevices alone.
    std::size_t keys = 0;
    std::set<std::string> serials, states;
};

// One --key or --foreign option.
bool add_device(const std::string& a, const std::string& v, DevicesSeen& seen, std::vector<DeviceSpec>& devices,
                std::string& error) {
    DeviceSpec spec;
    if (a == "--key") {
        if (!parse_key(v, spec, error)) return false;
        // The message spells out the limit, as the usage text does, so both must follow a change
        // of kMaxKeys.
        if (++seen.keys > kMaxKeys) {
            error = "at most 10 keys";
            return false;
        }
        if (!seen.serials.insert(spec.serial).second) {
            error = "two keys with serial number " + spec.serial;
            return false;
        }
        if (!spec.state_file.empty()) {
            std::error_code ec;
            // Compares normalised absolute paths, so "a.st", "./a.st" and "x/../a.st" count as one
            // file. The work is done on the text of the path, so the file need not exist yet. If
            // the absolute path cannot be formed, the name as given is compared instead.
            const auto abs = std::filesystem::absolute(spec.state_file, ec).lexically_normal();
            if (!seen.states.insert(ec ? spec.state_file : abs.string()).second) {
                error = "two keys with state file " + spec.state_file;
                return false;
            }
        }
    } else if (!parse_foreign(v, spec, error)) {
        return false;
    }
    // Checked before the push, so the list holds at most kMaxDevices entries, keys and foreign
    // devices together.
    if (devices.size() >= kMaxDevices) {
        error = "at most 1000 devices";
        return false;
    }
    devices.push_back(std::move(spec));
    return true;
}

}  // namespace

bool parse_decimal(const std::string& s, std::uint32_t max, std::uint32_t& out) {
    // Ten digits are enough for the largest 32-bit number, 4294967295, and even 9999999999 fits
    // the 64-bit v, so the loop cannot overflow. Leading zeros count towards the ten. out is left
    // alone on failure.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// The option names here must be kept in step with the comparisons in parse_daemon_args.
const char* daemon_usage() {
    return "usage: vkeyd [--socket PATH] [--tcp 127.0.0.1:PORT] [--trace FILE] [--ready-fd N] DEVICE...\n"
           "  DEVICE: --key serial=SN[,label=LABEL][,state=FILE]  (at most 10 keys)\n"
           "          --foreign VID:PID                            (hex)\n"
           "  --ready-fd N: write \"ready SOCKET\" on descriptor N once the socket is up\n"
           "  Under systemd (NOTIFY_SOCKET set) READY=1 is sent then; Type=notify units can wait for it.\n"
           "       vkeyd run [--tcp ...] [--trace FILE] [DEVICE...] -- COMMAND [ARG...]\n"
           "  runs COMMAND with ZEPHSKF_VBUS set to a daemon of its own on a fresh temporary socket\n"
           "  (one key, serial=VKEY0001, unless DEVICE options say otherwise; no state kept), stops\n"
           "  the daemon afterwards and exits with COMMAND's status\n"
           "       vkeyd ctl [--socket PATH] list|clients|plug POSITION|unplug POSITION|trace FILE|trace off\n"
           "       vkeyd --version\n";
}

bool parse_daemon_args(const std::vector<std::string>& args, DaemonOptions& out, std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse survives; the checks for repeated
    // options below rely on that too.
    out = DaemonOptions{};
    bool have_socket = false, have_trace = false;
    DevicesSeen devices;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool takes_value = a == "--socket" || a == "--tcp" || a == "--trace" || a == "--key" ||
                                 a == "--foreign" || a == "--ready-fd";
        // Refuses anything that is not an option listed above, including the words run and ctl, so
        // args must not contain them.
        if (!takes_value) {
            error = "unknown argument '" + a + "'";
            return false;
        }
        // An empty value counts as missing, so the parsers below get at least one character.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = a + " needs a value";
            return false;
        }
        // Steps over the value, so the loop's own ++i lands on the next option.
        const std::string& v = args[++i];
        if (a == "--socket") {
            if (have_socket) {
                error = "--socket given twice";
                return false;
            }
            have_socket = true;
            out.socket_path = v;
        } else if (a == "--tcp") {
            if (out.tcp) {
                error = "--tcp given twice";
                return false;
            }
            if (!parse_tcp(v, out.tcp_addr, out.tcp_port, error)) return false;
            out.tcp = true;
        } else if (a == "--ready-fd") {
            std::uint32_t fd = 0;
            // A descriptor of 0 or more means the option was given before, which relies on a
            // negative default. The upper bound is 1048576, so the cast to int fits.
            if (out.ready_fd >= 0 || !parse_decimal(v, 1u << 20, fd)) {
                error = "--ready-fd takes one descriptor number";
                return false;
            }
            out.ready_fd = static_cast<int>(fd);
        } else if (a == "--trace") {
            if (have_trace) {
                error = "--trace given twice";
                return false;
            }
            have_trace = true;
            out.trace_file = v;
        } else if (!add_device(a, v, devices, out.devices, error)) {
            return false;
        }
    }
    // An empty device list is accepted here; whether one is needed is left to the caller.
    return true;
}

}  // namespace vkey
