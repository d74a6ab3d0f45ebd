#include "vkey/history.h"

#include <cstdio>

#include "vkey/bytes.h"

namespace vkey {

std::string trace_line(std::size_t position, const HistoryEntry& e) {
    char head[64];
    std::snprintf(head, sizeof head, "%zu %02x %02x %02x %02x %u %u %04x", position, e.cla, e.ins, e.p1, e.p2,
                  static_cast<unsigned>(e.lc), static_cast<unsigned>(e.le), static_cast<unsigned>(e.sw));
    std::string line = head;
    if (e.data.empty()) return line;
    line += ' ';
    for (std::size_t i = 0; i < e.data.size(); ++i) {
        if (i < e.redacted.size() && e.redacted[i]) {
            line += "**";
        } else {
            line += to_hex(&e.data[i], 1);
        }
    }
    return line;
}

}  // namespace vkey
