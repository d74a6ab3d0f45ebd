/*
 * Reads PINs and keys from the command line, a descriptor, a file or the terminal, and keeps them
 * in memory that is wiped after use. add_secret_options() fills a SecretSource during parsing; its
 * read() then has fetch() take the secret from one source and refuses an empty one. Input passes
 * through a fixed buffer into a Secret, which can be moved and clears its bytes when destroyed.
 * hex_key() turns such text into a 16-byte key.
 */
#include "secrets.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include "io.h"
#include "tool.h"

namespace skftool {

namespace {

constexpr std::size_t kMaxSecret = 1024;

// Reads one line (without its end) from fd into buf; returns its length.
std::size_t read_line(int fd, std::array<char, kMaxSecret>& buf, const std::string& where) {
    std::size_t n = 0;
    for (;;) {
        char c = 0;
        // One byte at a time, so nothing after the newline is consumed: two secrets can come from
        // the same descriptor, one line each.
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ToolError("cannot read " + where + ": " + std::strerror(errno));
        // End of input counts as end of line, so a file without a final newline works. This test
        // comes before the length check, so a secret of exactly 1024 bytes is still accepted.
        if (got == 0 || c == '\n') break;
        if (n == buf.size()) throw ToolError(where + ": secret too long");
        buf[n++] = c;
    }
    // A file with CRLF line ends would otherwise add a carriage return to the PIN: "1234\r\n"
    // gives 4 characters.
    if (n > 0 && buf[n - 1] == '\r') --n;
    return n;
}

// The controlling terminal with echo, line editing and signals off for the
// read: Ctrl-C then arrives as a byte and cancels, so the terminal is never
// left without echo by a signal.
class RawTty {
public:
    RawTty() {
        // The terminal is opened directly, so a PIN can be asked for while standard input carries
        // data.
        fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        if (::tcgetattr(fd_, &saved_) != 0) {
            ::close(fd_);
            // Marks the object as unusable: ok() is then false and the destructor leaves the
            // closed descriptor alone.
            fd_ = -1;
            return;
        }
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
        // read() waits for one byte, with no time limit.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(fd_, TCSAFLUSH, &raw);
    }
    ~RawTty() {
        if (fd_ < 0) return;
        ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        ::close(fd_);
    }
    // A copy would restore the terminal and close the descriptor a second time.
    RawTty(const RawTty&) = delete;
    RawTty& operator=(const RawTty&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    termios saved_{};
};

// A write may take only part of the text, so the rest is sent again. Errors are dropped, as a lost
// prompt does not prevent the reading.
void say(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

// Kept rather than OpenSSL's UI prompt (UI_UTIL_read_pw_string), which does
// less here: it reads through stdio, whose buffer keeps a copy of the PIN
// that nobody wipes, and it stops on Ctrl-C by a signal; this one reads byte
// by byte into a buffer it wipes, takes Ctrl-C, Ctrl-D and Ctrl-U as keys and
// always gives the terminal its echo back.
Secret ask_terminal(const std::string& prompt) {
    // Its destructor restores the terminal on each way out of this function, exceptions included.
    RawTty tty;
    if (!tty.ok()) throw ToolError("no terminal to ask for the " + prompt + " on; give it with a file or descriptor option");
    say(tty.fd(), prompt + ": ");
    std::array<char, kMaxSecret> buf{};
    std::size_t n = 0;
    bool cancelled = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(tty.fd(), &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (c == '\r' || c == '\n') break;
        if (c == 0x03 || (c == 0x04 && n == 0)) {  // Ctrl-C, or Ctrl-D on an empty line
            cancelled = true;
            break;
        }
        // With ICANON off the terminal no longer edits the line, so backspace and Ctrl-U have to
        // be handled here.
        if (c == 0x7f || c == 0x08) {
            if (n > 0) --n;
            continue;
        }
        if (c == 0x15) {  // Ctrl-U
            n = 0;
            continue;
        }
        if (n < buf.size()) buf[n++] = c;
    }
    say(tty.fd(), "\n");
    // The buffer is wiped before the cancel is thrown, and s clears its own copy as the exception
    // leaves.
    Secret s(buf.data(), n);
    wipe(buf.data(), buf.size());
    if (cancelled) throw Cancelled("cancelled");
    return s;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again.
void wipe(void* p, std::size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// The extra byte keeps the text zero-terminated; size_ does not count it.
Secret::Secret(const char* data, std::size_t size) : buf_(size + 1, '\0'), size_(size) {
    if (size != 0) std::memcpy(buf_.data(), data, size);
}

Secret::~Secret() { wipe(); }

Secret::Secret(Secret&& other) noexcept : buf_(std::move(other.buf_)), size_(other.size_) {
    // The emptied object gets a terminator of its own, so it is still a valid empty secret.
    other.buf_ = std::vector<char>(1, '\0');
    other.size_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // The old bytes must go before the move, which would release their memory uncleared.
        wipe();
        buf_ = std::move(other.buf_);
        size_ = other.size_;
        other.buf_ = std::vector<char>(1, '\0');
        other.size_ = 0;
    }
    return *this;
}

void Secret::wipe() { skftool::wipe(buf_.data(), buf_.size()); }

// Lengths are compared first, so both buffers hold at least size_ bytes; the contents are then
// compared in constant time.
bool Secret::operator==(const Secret& o) const {
    return size_ == o.size_ && CRYPTO_memcmp(buf_.data(), o.buf_.data(), size_) == 0;
}

// high keeps the first digit of a pair, or -1 between pairs: "1f" sets it to 1, then stores 0x1f.
// Spaces, tabs and colons are skipped, so "1f:2e" reads like "1f2e".
Secret Secret::hex_key() const {
    std::array<char, 16> key{};
    std::size_t n = 0;
    int high = -1;
    for (std::size_t i = 0; i < size_; ++i) {
        const char c = buf_[i];
        if (c == ' ' || c == ':' || c == '\t') continue;
        const int d = hex_value(c);
        // The second condition catches a 33rd digit before it could be written past the array.
        if (d < 0 || n == key.size()) {
            skftool::wipe(key.data(), key.size());
            throw UsageError("a key is 32 hex digits (16 bytes)");
        }
        if (high < 0) {
            high = d;
        } else {
            key[n++] = static_cast<char>((high << 4) | d);
            high = -1;
        }
    }
    // Too few bytes, or a last digit without its partner.
    if (n != key.size() || high >= 0) {
        skftool::wipe(key.data(), key.size());
        throw UsageError("a key is 32 hex digits (16 bytes)");
    }
    Secret out(key.data(), key.size());
    skftool::wipe(key.data(), key.size());
    return out;
}

namespace {

Secret fetch(const SecretSource& src, const std::string& prompt, bool confirm) {
    const std::string& insecure = src.insecure;
    const std::string& file = src.file;
    const int fd = src.fd;
    std::array<char, kMaxSecret> buf{};
    // The flag decides, not the text: an empty value given on the command line is refused in
    // read() and does not lead to a prompt.
    if (src.insecure_given) return Secret(insecure.data(), insecure.size());
    if (fd >= 0) {
        const std::size_t n = read_line(fd, buf, "descriptor " + std::to_string(fd));
        Secret s(buf.data(), n);
        wipe(buf.data(), buf.size());
        return s;
    }
    if (!file.empty()) {
        const int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) throw ToolError("cannot open " + file + ": " + std::strerror(errno));
        std::size_t n = 0;
        try {
            // A read error must not leave the descriptor open or part of the secret in the buffer.
            n = read_line(f, buf, file);
        } catch (...) {
            ::close(f);
            wipe(buf.data(), buf.size());
            throw;
        }
        ::close(f);
        Secret s(buf.data(), n);
        wipe(buf.data(), buf.size());
        return s;
    }
    Secret first = ask_terminal(prompt);
    // Only typed entries are confirmed, since a typing mistake cannot be seen without echo.
    if (confirm) {
        Secret again = ask_terminal(prompt + " (again)");
        if (!(first == again)) throw ToolError("the two entries differ");
    }
    return first;
}

}  // namespace

Secret SecretSource::read(const std::string& prompt, bool confirm) const {
    Secret s = fetch(*this, prompt, confirm);
    // An empty PIN would cost a try on the key: a script with an empty file
    // would lock it after a few runs.
    if (s.empty()) {
        // The message names where the secret came from, using the same order of sources as
        // fetch().
        const std::string where = insecure_given ? "on the command line"
                                  : fd >= 0      ? "from descriptor " + std::to_string(fd)
                                  : !file.empty() ? "in " + file
                                                  : "as typed";
        throw UsageError("the " + prompt + " " + where + " is empty");
    }
    return s;
}

// The options write into src while the command line is parsed, so src must outlive that.
void add_secret_options(CLI::App* sub, SecretSource& src, const std::string& stem, const std::string& what,
                        const std::string& group) {
    // One source only: with two, which one was meant cannot be told.
    auto* file = sub->add_option("--" + stem + "-file", src.file, "read the " + what + " from the first line of FILE")
                     ->type_name("FILE")
                     ->group(group);
    // Negative numbers are refused because fetch() takes a negative fd to mean that none was
    // given.
    auto* fd = sub->add_option("--" + stem + "-fd", src.fd, "read the " + what + " from descriptor N (up to a newline)")
                   ->type_name("N")
                   ->check(CLI::NonNegativeNumber)
                   ->group(group);
    file->excludes(fd);
    auto* insecure = sub->add_option_function<std::string>(
           "--insecure-" + stem,
           [&src, stem](const std::string& v) {
               src.insecure = v;
               src.insecure_given = true;
               std::cerr << "skftool: warning: --insecure-" << stem
                         << " puts a secret where other users of this machine can see it\n";
           },
           "take the " + what + " from the command line (visible to other users; for throw-away tests only)")
        ->type_name("VALUE")
        ->group(group);
    insecure->excludes(file);
    insecure->excludes(fd);
}

}  // namespace skftool
