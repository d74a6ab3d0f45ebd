// A command record: the 8-byte header and up to one report's worth of data,
// built with bounds-checked appends. Its data is wiped when it goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/secret.h"
#include "transport/transport.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kGetChallenge = 0x50;
inline constexpr std::uint8_t kRelease = 0xC4;
}  // namespace ins

inline constexpr std::uint8_t kClaPlain = 0x80;
// kClaPlain with kClaSecureBit set: 0x80 | 0x04 = 0x84.
inline constexpr std::uint8_t kClaSecure = 0x84;
inline constexpr std::uint8_t kClaSecureBit = 0x04;

// Appends return the command itself so that they chain, and numbers go in low byte first. One that
// doesn't fit adds nothing and sets a flag that is never cleared; a later, smaller one may still
// be added, so the data is complete only while overflowed() is false.
class Command {
public:
    static constexpr std::size_t kMaxData = transport::kMaxCommandData;

    // le is the answer length asked for; commands that expect no data pass 0.
    Command(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint16_t le)
        : cla_(cla), ins_(ins), p1_(p1), p2_(p2), le_(le) {}
    // Wiping lc_ bytes covers everything written, as appends write only below the lc_ they leave
    // behind.
    ~Command() { wipe(data_.data(), lc_); }
    // No copies, so data such as a padded PIN isn't duplicated into a second command.
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    Command& u8(std::uint8_t v) { return bytes(&v, 1); }
    Command& u16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        return bytes(b, 2);
    }
    Command& u32(std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        return bytes(b, 4);
    }
    Command& bytes(const void* p, std::size_t n) {
        // lc_ never exceeds kMaxData, so the subtraction can't wrap, while lc_ + n could for a
        // huge n.
        if (n > kMaxData - lc_) {
            overflow_ = true;
            return *this;
        }
        // Skipping the copy for n = 0 lets callers pass a null pointer with no data, as
        // enum_applications does through gather_names.
        if (n != 0) std::memcpy(data_.data() + lc_, p, n);
        lc_ = static_cast<std::uint16_t>(lc_ + n);
        return *this;
    }
    Command& zeros(std::size_t n) {
        if (n > kMaxData - lc_) {
            overflow_ = true;
            return *this;
        }
        std::memset(data_.data() + lc_, 0, n);
        lc_ = static_cast<std::uint16_t>(lc_ + n);
        return *this;
    }

    // More data was appended than one command carries; the exchange refuses it.
    bool overflowed() const { return overflow_; }
    std::uint8_t cla() const { return cla_; }
    std::uint8_t ins() const { return ins_; }
    std::uint8_t p1() const { return p1_; }
    std::uint8_t p2() const { return p2_; }
    std::uint16_t le() const { return le_; }
    std::uint16_t lc() const { return lc_; }
    const std::uint8_t* data() const { return data_.data(); }
    bool secure() const { return (cla_ & kClaSecureBit) != 0; }

    // The header as sent, with the given Lc.
    void header(std::uint8_t out[8], std::uint16_t lc) const {
        out[0] = cla_;
        out[1] = ins_;
        out[2] = p1_;
        out[3] = p2_;
        // Lengths go low byte first: 0x0130 is sent as 30 01. This one comes from the parameter,
        // not lc_, so it may differ from the length of the data held here.
        out[4] = static_cast<std::uint8_t>(lc);
        out[5] = static_cast<std::uint8_t>(lc >> 8);
        out[6] = static_cast<std::uint8_t>(le_);
        out[7] = static_cast<std::uint8_t>(le_ >> 8);
    }

private:
    std::uint8_t cla_, ins_, p1_, p2_;
    std::uint16_t le_;
    std::uint16_t lc_ = 0;
    bool overflow_ = false;
    // Left uninitialized: only the first lc_ bytes hold values, so readers of data() must stop at
    // lc().
    std::array<std::uint8_t, kMaxData> data_;
};

}  // namespace zeph
