// Talking to a key: one command, one answer, the key's status turned into an
// error code. Callers hold the call lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "channel/command.h"
#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

// Where an answer's data goes: at most cap bytes at dest. With dest null the
// data is discarded. An answer that does not fit fails with nothing copied.
struct AnswerSink {
    std::uint8_t* dest = nullptr;
    std::size_t cap = 0;
    std::size_t* len = nullptr;  // written only when the answer has data
};

// Answer data up to the largest an answer report carries.
struct Reply {
    static constexpr std::size_t kCapacity = transport::kMaxAnswer - 2;
    std::array<std::uint8_t, kCapacity> data;
    std::size_t len = 0;

    ~Reply() { wipe(data.data(), len); }
    AnswerSink sink() { return AnswerSink{data.data(), data.size(), &len}; }
};

// A bounds-checked cursor over an answer's data, little-endian. A read past
// the end yields zeros and leaves ok() false for good, so a parser reads all
// its fields and checks once.
class ReplyReader {
public:
    explicit ReplyReader(const Reply& r) : r_(r) {}

    std::uint16_t u16() {
        const std::uint8_t* b = take(2);
        return b == nullptr ? 0 : static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t u32() {
        const std::uint8_t* b = take(4);
        return b == nullptr ? 0
                            : static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                  (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    // The next n bytes, or null (and ok() false) when fewer are left.
    const std::uint8_t* bytes(std::size_t n) { return take(n); }
    void skip(std::size_t n) { (void)take(n); }
    bool ok() const { return ok_; }
    std::size_t left() const { return ok_ ? r_.len - pos_ : 0; }

private:
    const std::uint8_t* take(std::size_t n) {
        if (!ok_ || n > r_.len - pos_) {
            ok_ = false;
            return nullptr;
        }
        const std::uint8_t* b = r_.data.data() + pos_;
        pos_ += n;
        return b;
    }
    const Reply& r_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The 16-bit identifier (key, container) an answer starts with; false when
// the answer is too short to hold one.
inline bool answer_id(const Reply& r, std::uint16_t* id) {
    ReplyReader in(r);
    *id = in.u16();
    return in.ok();
}

err::Code exchange(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink = {});
inline err::Code exchange(Process& p, DevHandle dev, const Command& cmd, Reply& r) {
    return exchange(p, dev, cmd, r.sink());
}

// For the four commands whose secret sits at data bytes 2..17: with secure
// messaging only that block is encrypted. Lc below 18 is refused.
err::Code secure_exchange(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink = {});
// The same under a key of the caller's own, for one command: the process's
// secure-messaging key stays as it is.
err::Code secure_exchange_under(Process& p, DevHandle dev, const Command& cmd, const Key16& key);

// The 16-byte challenge block: 8 challenge bytes then zeros (missing bytes stay 0).
err::Code get_challenge(Process& p, DevHandle dev, std::uint8_t block[16]);

}  // namespace zeph
