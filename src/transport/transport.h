// Commands and answers as HID feature reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/process.h"

namespace zeph::transport {

inline constexpr std::uint16_t kVendorId = 0x6588;
inline constexpr std::uint16_t kProductId = 0x1513;

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxCommandData = 2037;  // 2049-byte report less its 12 leading bytes
inline constexpr std::size_t kAnswerReportSize = 2048;
inline constexpr std::size_t kMaxAnswer = 2042;       // 2048 less the 6 leading bytes
inline constexpr std::uint8_t kAnswerReportId = 32;
inline constexpr std::uint32_t kReadRetryMs = 100;
inline constexpr std::uint32_t kReadLimitMs = 45000;

// Transport results; the exchange turns every failure into one error code.
enum : std::uint32_t {
    ok = 0,
    bad_handle = 0x10000002,
    no_feature_report = 0x1000000E,
    write_failed = 0x10000006,
    read_failed = 0x10000007,
};

// The report ID (block count) of a command with lc data bytes.
std::uint8_t report_id_for(std::size_t lc);
std::size_t report_length(std::uint8_t report_id);

// The key at position n among the attached keys, opened; nullptr if none.
DevHandle open_by_index(Process& p, unsigned n);

std::uint32_t send_command(Process& p, DevHandle dev, const std::uint8_t header[kHeaderSize],
                           const std::uint8_t* data, std::size_t lc);

// On success, *n answer bytes (status word and data) are at answer, which
// holds kMaxAnswer bytes. An answer report claiming more than that fails.
std::uint32_t receive_answer(Process& p, DevHandle dev, std::uint8_t* answer, std::size_t* n);

}  // namespace zeph::transport
