/*
 * Moves bytes between the commands and the outside: hex text, whole inputs read under a cap,
 * outputs, and a progress bar on stderr. Reads and writes go straight to file descriptors, with
 * EINTR retried and failures thrown as ToolError carrying the errno text. write_output() looks at
 * what the path is and then either writes into it or has replace_file() build a temporary file and
 * rename it over the target. Progress keeps its own counters and redraws one line as advance() is
 * called; finish() must be called to close that line as complete.
 */
#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tool.h"

namespace skftool {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// A write may take fewer bytes than asked, as on a pipe, so the loop goes on from where the last
// one stopped. The caller keeps ownership of fd and has to close it when this throws.
void write_all(int fd, const std::uint8_t* p, std::size_t n, const std::string& what) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw ToolError("cannot write " + what + ": " + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

int terminal_columns() {
    winsize ws{};
    // Widths under 40, among them the 0 some terminals report, are not believed and give 80.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
    return 80;
}

}  // namespace

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 0x0f]);
    }
    return s;
}

// Separators are skipped wherever they stand, not just between bytes: "0x0A:ff" leaves the digits
// 0Aff and gives the bytes 0a and ff. Empty text gives an empty result, so a caller that needs a
// length must check it.
Bytes from_hex(const std::string& text, const std::string& what) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            // Steps over the '0' here and the 'x' with the loop's own increment.
            ++i;
            continue;
        }
        if (hex_value(c) < 0) throw UsageError(what + ": not hex ('" + std::string(1, c) + "')");
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw UsageError(what + ": an odd number of hex digits");
    Bytes out(digits.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>((hex_value(digits[2 * i]) << 4) | hex_value(digits[2 * i + 1]));
    return out;
}

Bytes read_input(const std::string& path, const InputCap& cap) {
    const bool stdin_ = path == "-";
    const int fd = stdin_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Kept before close(), which may set errno to something else.
            const int e = errno;
            if (!stdin_) ::close(fd);
            throw ToolError("cannot read " + path + ": " + std::strerror(e));
        }
        if (got == 0) break;
        out.insert(out.end(), buf, buf + got);
        // Checked after each block, so exactly cap.max bytes pass and memory never holds more than
        // one 64 KiB block beyond the cap.
        if (out.size() > cap.max) {
            if (!stdin_) ::close(fd);
            throw UsageError(path + ": more than " + human_bytes(static_cast<double>(cap.max)) + ", more than " +
                             cap.what + " can be");
        }
    }
    if (!stdin_) ::close(fd);
    return out;
}

namespace {

std::string directory_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t new_file_mode(Content content) {
    if (content == Content::secret) return 0600;
    // The umask can only be read by setting it, so it is swapped for 0 and put back at once. With
    // a mask of 022 the result is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Devices, FIFOs and the like are written into, as a shell's > would.
void write_in_place(const std::string& path, const Bytes& data) {
    // No O_CREAT or O_TRUNC: the target already exists and is not a regular file. O_NOCTTY keeps a
    // terminal named as output from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
    try {
        write_all(fd, data.data(), data.size(), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // close() can report a write error that came late, so its result counts as part of the write.
    if (::close(fd) != 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

// A regular file (or none yet) is replaced whole: a fresh file of an
// unguessable name, made with O_EXCL so that no planted link is followed,
// then renamed over it. A failed run leaves the old file as it was.
void replace_file(const std::string& path, const Bytes& data, const struct stat* old, Content content) {
    // Made in the target's own directory because rename() cannot cross file systems: "out/a.bin"
    // gives "out/.a.bin.XXXXXX". mkostemp() replaces the X's in place, so from then on tmp holds
    // the real name used for unlink and rename.
    std::string tmp = directory_of(path) + "/." + base_of(path) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
    // For failures while fd is still open: closes it, removes the temporary file and throws. errno
    // is saved first because both calls may change it.
    auto fail = [&](const std::string& step) {
        const int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        throw ToolError("cannot write " + path + " (" + step + "): " + std::strerror(e));
    };
    // mkostemp() makes the file 0600, so the mode is set explicitly in both branches. The owner
    // goes first, as a change of owner can clear the set-user-ID and set-group-ID bits that fchmod
    // restores.
    if (old != nullptr) {
        // Root replacing a user's file leaves it theirs; others cannot, and keep only the mode.
        if (::geteuid() == 0) (void)!::fchown(fd, old->st_uid, old->st_gid);
        if (::fchmod(fd, old->st_mode & 07777) != 0) fail("chmod");
    } else if (::fchmod(fd, new_file_mode(content)) != 0) {
        fail("chmod");
    }
    try {
        write_all(fd, data.data(), data.size(), path);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Synced before the rename, so that a crash cannot leave the final name pointing at contents
    // that never reached the disk.
    if (::fsync(fd) != 0) fail("fsync");
    // fail() is not used from here on, because it would close fd a second time.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw ToolError("cannot write " + path + ": " + std::strerror(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw ToolError("cannot write " + path + ": " + std::strerror(e));
    }
}

}  // namespace

void write_output(const std::string& path, const Bytes& data, Content content) {
    if (path == "-") {
        // Text still waiting in std::cout would otherwise come out after the bytes written
        // directly to the descriptor.
        std::cout.flush();
        write_all(STDOUT_FILENO, data.data(), data.size(), "standard output");
        return;
    }
    // lstat sees a link itself rather than its target, which lets links be judged before they are
    // followed. ENOENT here means there is nothing at the path, not even a dangling link.
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno != ENOENT) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        replace_file(path, data, nullptr, content);
        return;
    }
    std::string target = path;
    if (S_ISLNK(link.st_mode)) {
        // As the kernel's protected_symlinks rule: a link someone else made
        // may point at a file of ours they want replaced.
        if (link.st_uid != ::geteuid() && link.st_uid != 0)
            throw ToolError("cannot write " + path + ": a link owned by another user; name the file itself");
        struct stat st {};
        // Follows the link; one that points to nothing fails here, and no file is created through
        // it.
        if (::stat(path.c_str(), &st) != 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) {
            write_in_place(path, data);
            return;
        }
        // The rename must hit the file the link leads to; done on the link's own name it would
        // replace the link and leave the old file untouched.
        char* real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
        target = real;
        std::free(real);
        // From here link describes the target, so replace_file() copies the target's mode and
        // owner and not those of the link.
        link = st;
    } else if (!S_ISREG(link.st_mode)) {
        write_in_place(path, data);
        return;
    }
    replace_file(target, data, &link, content);
}

// Divides by 1024 until the value is below it or GiB is reached: 12800 gives "12.5 KiB" and 512
// gives "512 B", whole bytes being shown without a decimal.
std::string human_bytes(double n) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int u = 0;
    while (n >= 1024.0 && u < 3) {
        n /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return buf;
}

// Below this a transfer is over before a bar could tell anything.
constexpr std::uint64_t kProgressMinBytes = 8192;

Progress::Progress(std::string label, std::uint64_t total, bool allowed)
    : label_(std::move(label)), total_(total), start_(std::chrono::steady_clock::now()), last_(start_) {
    // Decided once; when false, the other methods print nothing. The first draw is forced because
    // last_ equals start_ and the 100 ms limit would suppress it.
    on_ = allowed && total >= kProgressMinBytes && ::isatty(STDERR_FILENO) == 1;
    if (on_) draw(true);
}

// A transfer abandoned by an exception leaves the cursor on the bar's line; the newline lets the
// error message start on its own.
Progress::~Progress() {
    if (on_ && !finished_) std::cerr << "\n" << std::flush;
}

void Progress::advance(std::uint64_t n) {
    done_ += n;
    if (on_) draw(false);
}

// A second call does nothing. done_ is set to the total so that the last bar reads 100% even if
// the advances added up to less.
void Progress::finish() {
    if (!on_ || finished_) return;
    done_ = total_;
    draw(true);
    std::cerr << "\n" << std::flush;
    finished_ = true;
}

void Progress::draw(bool force) {
    const auto now = std::chrono::steady_clock::now();
    // At most one unforced redraw per 100 ms, so that many small advances do not flood the
    // terminal.
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0.0 ? static_cast<double>(done_) / secs : 0.0;
    const double share = total_ != 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
    char tail[96];
    std::snprintf(tail, sizeof tail, " %3d%%  %s / %s  %s/s", static_cast<int>(share * 100.0),
                  human_bytes(static_cast<double>(done_)).c_str(), human_bytes(static_cast<double>(total_)).c_str(),
                  human_bytes(rate).c_str());
    // The 4 covers " [", "]" and one free column, without which the terminal could wrap and "\r"
    // would no longer reach the start of the bar. With 80 columns, a label of 10 and a tail of 36,
    // the bar is 30 wide; at half way, 15 of it are '#'. Under 10 the bar is dropped and only
    // label and figures remain.
    const int width = terminal_columns() - static_cast<int>(label_.size() + std::strlen(tail)) - 4;
    std::string bar;
    if (width >= 10) {
        const int filled = static_cast<int>(share * width);
        bar = " [" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(width - filled), '.') + "]";
    }
    std::string line = label_ + bar + tail;
    // A dumb terminal takes no escapes: spaces clear what a longer line left.
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) {
        // One column short of the full width, again so that the line does not wrap.
        const auto cols = static_cast<std::size_t>(terminal_columns() - 1);
        if (line.size() < cols) line.append(cols - line.size(), ' ');
        std::cerr << "\r" << line << std::flush;
        return;
    }
    std::cerr << "\r" << line << "\x1b[K" << std::flush;
}

}  // namespace skftool
