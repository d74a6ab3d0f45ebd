/*
 * Protects a command's data and opens an answer's, both in place in the caller's buffer. wrap()
 * encrypts first and then has command_mac() run over the result, so the MAC covers the bytes as
 * sent. unwrap() decrypts and then checks the count at the front.
 */
#include "channel/secure_messaging.h"

#include <cstring>

#include "frame/secret.h"

namespace zeph::sm {
namespace {

// CBC-SM4 over ceil((8 + lc) / 16) blocks of header || data || 80 00..,
// the challenge block as initial value; the MAC is the first 4 bytes.
void command_mac(const sm4::Schedule& s, const std::uint8_t iv[16], const std::uint8_t header[8],
                 const std::uint8_t* data, std::size_t lc, std::uint8_t mac[kMacSize]) {
    // With lc 18, 26 bytes take 2 blocks: 80 at position 26, zeros to 31. With lc 24 the 32 bytes
    // fill both blocks and no 80 is added.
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

}  // namespace

std::size_t wrap(const sm4::Schedule& s, const Command& cmd, const std::uint8_t iv[16], bool secret_block,
                 std::uint8_t* data) {
    const std::size_t lc = cmd.lc();
    if (secret_block) {
        s.encrypt_block(data + kSecretOffset, data + kSecretOffset);
    } else if (lc % sm4::kBlockSize == 0) {
        s.encrypt_blocks(data, data, lc / sm4::kBlockSize);
    }
    const std::size_t sent_lc = lc + kMacSize;
    std::uint8_t header[8];
    // The MAC covers the Lc that is sent, its own 4 bytes included.
    cmd.header(header, static_cast<std::uint16_t>(sent_lc));
    command_mac(s, iv, header, data, lc, data + lc);
    return sent_lc;
}

err::Code unwrap(const sm4::Schedule& s, std::uint8_t* data, std::size_t len, std::size_t* out) {
    if (len % sm4::kBlockSize == 0) s.decrypt_blocks(data, data, len / sm4::kBlockSize);
    // The count covers itself: L bytes from the first count byte.
    const std::size_t count = len >= 2 ? static_cast<std::size_t>(data[0] | (data[1] << 8)) : len + 1;
    // Too short for a count, len 1 gives 2 and fails here, with *out unset.
    if (count > len) return err::kTransport;
    *out = count;
    return err::kOk;
}

}  // namespace zeph::sm
