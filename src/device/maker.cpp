#include "device/maker.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "channel/caller_memory.h"
#include "channel/exchange.h"

namespace zeph {
namespace {

constexpr std::uint8_t kChipSerialP2 = 0x00;
constexpr std::uint8_t kSelfTestP2 = 0x02;

}  // namespace

err::Code format_cd(Process&, DevHandle, const char* path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return err::kFail;
    const std::streamoff end = f.tellg();
    if (end < 0) return err::kFail;
    // Two halves behind an offset would be a format of our own, which a real
    // key could store as sector data and answer with success.
    if (static_cast<std::size_t>(end) >= kCdSectorSize) return kCdImageUnsupported;
    return err::kOk;
}

err::Code clear_key(Process& p, DevHandle dev, std::uint32_t mode) {
    const Command cmd(kClaPlain, ins::kClear, static_cast<std::uint8_t>(mode), 0, 0);
    return exchange(p, dev, cmd);
}

err::Code rand_with_data(Process& p, DevHandle dev, std::uint32_t n) {
    // The data's content means nothing to the key; zeros will do.
    Command cmd(kClaPlain, ins::kRandWithData, 0, 0, 0);
    cmd.zeros(static_cast<std::uint16_t>(n));
    return exchange(p, dev, cmd);
}

err::Code gen_prime(Process& p, DevHandle dev, std::uint8_t* out, std::uint32_t len) {
    const Command cmd(kClaPlain, ins::kGenPrime, 0, 0, static_cast<std::uint16_t>(len));
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    return CallerOut(out, len).put(r.data.data(), r.len);
}

err::Code read_chip_serial(Process& p, DevHandle dev, std::uint8_t* out) {
    if (dev == nullptr) return err::kFail;
    const Command cmd(kClaPlain, ins::kChip, 0, kChipSerialP2, kChipSerialMax);
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    // The answer's first 32 bytes at most: the caller's buffer holds no more.
    return CallerOut(out, kChipSerialMax).put(r.data.data(), std::min(r.len, kChipSerialMax));
}

err::Code self_test(Process& p, DevHandle dev) {
    if (dev == nullptr) return err::kFail;
    const Command cmd(kClaPlain, ins::kChip, 0, kSelfTestP2, 0);
    return exchange(p, dev, cmd);
}

}  // namespace zeph
