// Bytes in and out: hex, files and standard streams, the progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace skftool {

using Bytes = std::vector<std::uint8_t>;

// A hex digit's value, or -1.
int hex_value(char c);

std::string to_hex(const std::uint8_t* p, std::size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
// Hex digits, optionally with 0x, spaces or colons between bytes; throws ToolError.
Bytes from_hex(const std::string& text, const std::string& what);

// How much of an input a command can use: more is refused as soon as it is
// read, so that /dev/zero or a wrong file ends with a message, not bad_alloc.
struct InputCap {
    std::size_t max;
    const char* what;  // "a key", as in "more than a key can be"
};
inline constexpr InputCap kKeyInput{1u << 20, "a key, certificate or signature"};
inline constexpr InputCap kFileInput{1u << 20, "a file on the key"};
inline constexpr InputCap kDataInput{std::size_t{256} << 20, "the data of one operation"};

// The whole file; "-" is standard input.
Bytes read_input(const std::string& path, const InputCap& cap);
// What an output holds: a new file of secret content (keys, plaintext,
// random bytes) is made 0600, any other new file as the umask allows.
enum class Content { plain, secret };

// "-" is standard output; a device, FIFO or the like is written into. A
// regular file (a link to one is followed, if it is ours or root's) is
// replaced whole and keeps its mode and, for root, its owner.
void write_output(const std::string& path, const Bytes& data, Content content);
inline void write_output(const std::string& path, const std::string& text, Content content) {
    write_output(path, Bytes(text.begin(), text.end()), content);
}

// "12.5 KiB"
std::string human_bytes(double n);

// A progress bar on stderr, drawn only when stderr is a terminal and the
// transfer is long enough to be worth one: bytes done, share and rate.
class Progress {
public:
    Progress(std::string label, std::uint64_t total, bool allowed);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void advance(std::uint64_t n);
    // Draws the full bar and ends its line.
    void finish();

private:
    void draw(bool force);
    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool on_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace skftool
