#include "keys/random.h"

#include <algorithm>

#include "channel/exchange.h"

namespace zeph {

err::Code gen_random(Process& p, DevHandle dev, std::uint8_t* out, std::size_t len) {
    for (std::size_t off = 0; off < len; off += kRandomChunk) {
        const std::size_t n = std::min(kRandomChunk, len - off);
        const Command cmd(kClaPlain, ins::kGetChallenge, 0, 0, static_cast<std::uint16_t>(n));
        std::size_t got = 0;
        const err::Code rc = exchange(p, dev, cmd, AnswerSink{out + off, n, &got});
        if (rc != err::kOk) return rc;
        // Fewer bytes than asked would leave stale memory posing as random.
        if (got != n) return err::kTransport;
    }
    return err::kOk;
}

}  // namespace zeph
