// What a key keeps of the commands it answered: for tests and the trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkey {

// One command as the key received it, for tests and the trace. Secret data
// bytes are already replaced (the trace prints them as '*').
struct HistoryEntry {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::uint16_t lc = 0, le = 0;  // as they arrived
    std::uint16_t sw = 0;          // status word answered
    std::vector<std::uint8_t> data;
    std::vector<bool> redacted;    // per data byte: true where a secret was
};

// Formats one trace line: "POS CLA INS P1 P2 LC LE SW DATA".
std::string trace_line(std::size_t position, const HistoryEntry& e);

}  // namespace vkey
