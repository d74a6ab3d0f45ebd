// The cells every process of the system shares, laid in the platform's shared
// block. Read and written only under the cross-process lock.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zeph {

struct SharedCells {
    static constexpr std::uint32_t kMagic = 0x4653455A;  // "ZESF"
    static constexpr std::uint16_t kVersion = 1;

    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t size;
    std::uint32_t busy;        // 1 while a command is on the wire
    std::uint32_t busy_pid;    // who set it
    std::uint64_t lock_owner;  // the device handle holding the device lock, 0 for none
    std::uint32_t owner_pid;   // the process that set the device lock
    std::uint32_t lock_timeout;     // ms, 0 = never expires
    std::uint32_t lock_start_tick;  // on the shared clock, 0 = no expiry pending
    std::uint32_t reserved;
};
static_assert(sizeof(SharedCells) == 40);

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
