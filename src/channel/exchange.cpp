#include "channel/exchange.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "channel/sm4.h"
#include "frame/device_lock.h"

namespace zeph {
namespace {

constexpr std::size_t kMacSize = 4;
constexpr std::size_t kMaxSecureData = transport::kMaxCommandData - kMacSize;
constexpr std::size_t kSecretOffset = 2;  // the secure exchange's encrypted block: data bytes 2..17
constexpr std::size_t kSecretEnd = kSecretOffset + sm4::block_size;

// CBC-SM4 over ceil((8 + lc) / 16) blocks of header || data || 80 00..,
// the challenge block as initial value; the MAC is the first 4 bytes.
void command_mac(const sm4::Schedule& s, const std::uint8_t iv[16], const std::uint8_t header[8],
                 const std::uint8_t* data, std::size_t lc, std::uint8_t mac[kMacSize]) {
    const std::size_t blocks = (8 + lc + 15) / 16;
    std::uint8_t state[16];
    std::memcpy(state, iv, 16);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < 16; ++i) {
            const std::size_t pos = b * 16 + i;
            std::uint8_t v = 0;
            if (pos < 8) v = header[pos];
            else if (pos < 8 + lc) v = data[pos - 8];
            else if (pos == 8 + lc) v = 0x80;
            state[i] ^= v;
        }
        s.encrypt_block(state, state);
    }
    std::memcpy(mac, state, kMacSize);
    wipe(state, sizeof state);
}

err::Code run(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink, bool secret_block) {
    if (cmd.overflowed()) return err::invalid_param;
    const bool sm = cmd.secure();
    const std::size_t lc = cmd.lc();
    if (sm && lc > kMaxSecureData) return err::invalid_param;
    if (sm && secret_block && lc < kSecretEnd) return err::invalid_param;

    if (secret_block) expire_device_lock(p);
    if (const err::Code rc = wait_device_lock(p, dev); rc != err::ok) return rc;
    if (!secret_block) expire_device_lock(p);

    std::array<std::uint8_t, transport::kMaxCommandData> send;
    if (lc != 0) std::memcpy(send.data(), cmd.data(), lc);
    std::uint8_t header[8];
    std::size_t sent_lc = lc;
    // One key schedule serves the data, the MAC and the answer.
    std::optional<sm4::Schedule> sched;
    if (sm) {
        const sm4::Schedule& s = sched.emplace(p.sm_key.data());
        if (secret_block) {
            s.encrypt_block(send.data() + kSecretOffset, send.data() + kSecretOffset);
        } else if (lc % sm4::block_size == 0) {
            s.encrypt_blocks(send.data(), send.data(), lc / sm4::block_size);
        }
        // A failed challenge is not reported: the key judges the MAC.
        std::uint8_t iv[16] = {};
        (void)get_challenge(p, dev, iv);
        sent_lc = lc + kMacSize;
        cmd.header(header, static_cast<std::uint16_t>(sent_lc));
        command_mac(s, iv, header, send.data(), lc, send.data() + lc);
    } else {
        cmd.header(header, static_cast<std::uint16_t>(lc));
    }

    std::array<std::uint8_t, transport::kMaxAnswer> answer;
    std::size_t n = 0;
    std::uint32_t tr;
    {
        BusyScope busy(p);
        tr = transport::send_command(p, dev, header, send.data(), sent_lc);
        wipe(send.data(), sent_lc);
        if (tr == transport::ok) tr = transport::receive_answer(p, dev, answer.data(), &n);
    }
    if (tr != transport::ok || n < 2) return err::transport;

    const std::uint16_t sw = static_cast<std::uint16_t>(answer[0] | (answer[1] << 8));
    if (sw != 0) return err::from_status(sw);
    if (n == 2) return err::ok;

    std::uint8_t* data = answer.data() + 2;
    std::size_t len = n - 2;
    if (sm) {
        if (len % sm4::block_size == 0) sched->decrypt_blocks(data, data, len / sm4::block_size);
        // The count covers itself: L bytes from the first count byte.
        const std::size_t count = len >= 2 ? static_cast<std::size_t>(data[0] | (data[1] << 8)) : len + 1;
        if (count > len) {
            wipe(answer.data(), n);
            return err::transport;
        }
        len = count;
    }
    err::Code rc = err::ok;
    if (sink.dest != nullptr) {
        if (len > sink.cap) rc = err::transport;
        else std::memcpy(sink.dest, data, len);
    }
    if (rc == err::ok && sink.len != nullptr) *sink.len = len;
    wipe(answer.data(), n);
    return rc;
}

}  // namespace

err::Code exchange(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink) {
    return run(p, dev, cmd, sink, false);
}

err::Code secure_exchange(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink) {
    if (!cmd.secure()) return run(p, dev, cmd, sink, false);
    if (cmd.lc() < kSecretEnd) return err::invalid_param;
    return run(p, dev, cmd, sink, true);
}

err::Code get_challenge(Process& p, DevHandle dev, std::uint8_t block[16]) {
    const Command cmd(kClaPlain, ins::get_challenge, 0, 0, 8);
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc == err::ok) std::memcpy(block, r.data.data(), std::min<std::size_t>(r.len, 8));
    return rc;
}

}  // namespace zeph
