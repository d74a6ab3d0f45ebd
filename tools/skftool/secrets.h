// PINs and keys: read from the terminal without echo, from a descriptor or a
// file, or (only when asked by name) from the command line; wiped when done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace skftool {

// Wipes memory that held a secret.
void wipe(void* p, std::size_t n);

// Bytes that are wiped when they go. Never printed.
class Secret {
public:
    Secret() = default;
    Secret(const char* data, std::size_t size);
    ~Secret();
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Zero-terminated, for the LPSTR arguments.
    char* c_str() { return buf_.data(); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(buf_.data()); }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(buf_.data()); }
    bool operator==(const Secret& o) const;

    // The 16-byte key written in hex; throws ToolError otherwise.
    Secret hex_key() const;

private:
    void wipe();
    std::vector<char> buf_ = std::vector<char>(1, '\0');
    std::size_t size_ = 0;
};

// Where a secret comes from: --NAME-file, --NAME-fd, --insecure-NAME, else the terminal.
struct SecretSource {
    std::string file;
    int fd = -1;
    std::string insecure;
    bool insecure_given = false;

    SecretSource() = default;
    SecretSource(const SecretSource&) = delete;
    SecretSource& operator=(const SecretSource&) = delete;
    ~SecretSource() { wipe(insecure.data(), insecure.size()); }

    bool given() const { return !file.empty() || fd >= 0 || insecure_given; }
    // Reads it from where it was given, else asks on the terminal (twice when
    // confirm). Throws ToolError when there is neither, UsageError when it is empty.
    Secret read(const std::string& prompt, bool confirm = false) const;
};

// Adds --STEM-file, --STEM-fd and --insecure-STEM for "what" (a user PIN, ...).
void add_secret_options(CLI::App* sub, SecretSource& src, const std::string& stem, const std::string& what,
                        const std::string& group);

}  // namespace skftool
