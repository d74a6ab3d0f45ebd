// The cells every process of the system shares, laid in the platform's shared
// block. Read and written under the cross-process lock, except the busy word:
// the lock keeps apart the calls of one session only, so the word is changed
// with atomic operations (every process that maps the block shares it).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zeph {

// The busy word's halves are the flag and its owner in memory order, as
// builds that wrote them one by one laid them.
static_assert(std::endian::native == std::endian::little);

struct SharedCells {
    static constexpr std::uint32_t kMagic = 0x4653455A;  // "ZESF"
    static constexpr std::uint16_t kVersion = 1;

    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t size;
    // The busy flag and who set it, also as one word (flag in the low half)
    // for the atomic operations that change them together.
    union {
        struct {
            std::uint32_t busy;      // 1 while a command is on the wire
            std::uint32_t busy_pid;  // who set it
        };
        std::uint64_t busy_word;
    };
    std::uint64_t lock_owner;  // the device handle holding the device lock, 0 for none
    std::uint32_t owner_pid;   // the process that set the device lock
    std::uint32_t lock_timeout;     // ms, 0 = never expires
    std::uint32_t lock_start_tick;  // on the shared clock, 0 = no expiry pending
    std::uint32_t reserved;
};
static_assert(sizeof(SharedCells) == 40);

inline constexpr std::uint64_t make_busy(std::uint32_t pid) { return 1u | (std::uint64_t{pid} << 32); }
inline constexpr std::uint32_t busy_flag(std::uint64_t word) { return static_cast<std::uint32_t>(word); }
inline constexpr std::uint32_t busy_owner(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }

// Right after the cells, where builds before them kept nothing: a mark of
// each process the cells name, so that a PID that means another process (a
// new one given the PID, or one of another PID namespace) is not taken for
// it. The mark is the process's identity where the platform has one (see
// ProcessInfo), else its start time; 0 for none. Each is tagged with the PID
// it belongs to; a PID set by a build that keeps no mark is judged by the PID
// alone. Accessed with atomic operations, as the busy word is.
struct SharedStarts {
    std::uint32_t busy_pid;   // whose mark busy_start is
    std::uint32_t owner_pid;  // whose mark owner_start is
    std::uint64_t busy_start;
    std::uint64_t owner_start;
};
static_assert(sizeof(SharedStarts) == 24);
inline constexpr std::size_t kSharedStartsOffset = sizeof(SharedCells);

// Makes a block of another layout, or a blank one, a valid empty image;
// true when it had to.
inline bool repair_layout(SharedCells& c) {
    // Runs at every take of the lock: magic, version and size in one compare.
    struct Head {
        std::uint32_t magic;
        std::uint16_t version, size;
    };
    constexpr Head good{SharedCells::kMagic, SharedCells::kVersion, sizeof(SharedCells)};
    std::uint64_t head = 0;
    std::memcpy(&head, &c, sizeof head);
    if (head == std::bit_cast<std::uint64_t>(good)) return false;
    c = SharedCells{};
    c.magic = SharedCells::kMagic;
    c.version = SharedCells::kVersion;
    c.size = sizeof(SharedCells);
    return true;
}

}  // namespace zeph
