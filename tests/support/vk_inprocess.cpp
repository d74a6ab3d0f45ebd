#include "support/vk_inprocess.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zeph::test::vk {

Bytes hex(std::string_view s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9') ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) throw std::invalid_argument("not hex: " + std::string(s));
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits: " + std::string(s));
    return out;
}

std::string to_hex(const Bytes& b) {
    std::string s;
    char two[3];
    for (auto x : b) {
        std::snprintf(two, sizeof two, "%02x", x);
        s += two;
    }
    return s;
}

Block16 block(std::string_view hex16) {
    Bytes b = hex(hex16);
    if (b.size() != 16) throw std::invalid_argument("not 16 bytes");
    Block16 out{};
    std::memcpy(out.data(), b.data(), 16);
    return out;
}

std::unique_ptr<vkey::VirtualBus> make_bus(std::size_t keys) {
    auto bus = std::make_unique<vkey::VirtualBus>();
    for (std::size_t i = 0; i < keys; ++i) {
        vkey::DeviceSpec spec;
        char serial[32];
        std::snprintf(serial, sizeof serial, "VK%04zu", i + 1);
        spec.serial = serial;
        spec.label = "VKEY";
        bus->add(spec);
    }
    return bus;
}

Bytes command_report(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
                     std::uint16_t le, int lc) {
    std::size_t n = data.size();
    std::size_t id = n + 12 < 320 ? (n + 12) / 64 + 1 : 32;
    Bytes r(id == 32 ? 2049 : id * 64 + 1, 0);
    std::uint16_t l = lc < 0 ? static_cast<std::uint16_t>(n) : static_cast<std::uint16_t>(lc);
    r[0] = static_cast<std::uint8_t>(id);
    r[4] = cla;
    r[5] = ins;
    r[6] = p1;
    r[7] = p2;
    r[8] = static_cast<std::uint8_t>(l);
    r[9] = static_cast<std::uint8_t>(l >> 8);
    r[10] = static_cast<std::uint8_t>(le);
    r[11] = static_cast<std::uint8_t>(le >> 8);
    if (n > 0) std::memcpy(r.data() + 12, data.data(), std::min(n, r.size() - 12));
    return r;
}

Reply transact_report(vkey::VirtualKey& key, const Bytes& report) {
    Reply reply;
    if (!key.receive_report(report.data(), report.size())) return reply;
    std::uint8_t buf[2048] = {32};
    ReadStatus st;
    while ((st = key.read_answer(buf, sizeof buf)) == ReadStatus::not_ready) buf[0] = 32;
    if (st != ReadStatus::ok) return reply;
    std::size_t n = buf[4] | (buf[5] << 8);
    if (n < 2 || n > 2042) return reply;
    reply.delivered = true;
    reply.sw = static_cast<std::uint16_t>(buf[6] | (buf[7] << 8));
    reply.data.assign(buf + 8, buf + 6 + n);
    return reply;
}

Reply transact(vkey::VirtualKey& key, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
               const Bytes& data, std::uint16_t le) {
    return transact_report(key, command_report(cla, ins, p1, p2, data, le));
}

Bytes sm4_ecb(const Block16& key, const Bytes& data, bool encrypt) {
    if (data.size() % 16 != 0) throw std::invalid_argument("SM4-ECB of a partial block");
    Bytes out(data.size());
    if (data.empty()) return out;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SM4-ECB failed");
    return out;
}

Bytes command_mac(const Block16& key, const Block16& challenge, const Bytes& header8, const Bytes& data_sent) {
    Bytes input = header8;
    input.insert(input.end(), data_sent.begin(), data_sent.end());
    std::size_t blocks = (8 + data_sent.size() + 15) / 16;
    input.push_back(0x80);
    input.resize(blocks * 16 < input.size() ? input.size() : blocks * 16, 0);
    Block16 state = challenge;
    for (std::size_t b = 0; b < blocks; ++b) {
        Bytes x(16);
        for (int i = 0; i < 16; ++i) x[i] = state[i] ^ input[16 * b + i];
        Bytes y = sm4_ecb(key, x, true);
        std::memcpy(state.data(), y.data(), 16);
    }
    return Bytes(state.begin(), state.begin() + 4);
}

Reply secure_transact(vkey::VirtualKey& key, const Block16& sm_key, std::uint8_t ins, std::uint8_t p1,
                      std::uint8_t p2, const Bytes& data, std::uint16_t le, bool secure_exchange) {
    Reply ch = transact(key, 0x80, 0x50, 0, 0, {}, 8);
    Block16 challenge{};
    if (ch.delivered && ch.sw == 0 && !ch.data.empty()) std::memcpy(challenge.data(), ch.data.data(), std::min<std::size_t>(8, ch.data.size()));

    Bytes sent = data;
    if (secure_exchange) {
        if (sent.size() < 18) throw std::invalid_argument("secure exchange with Lc below 18");
        Bytes b(sent.begin() + 2, sent.begin() + 18);
        Bytes e = sm4_ecb(sm_key, b, true);
        std::memcpy(sent.data() + 2, e.data(), 16);
    } else if (sent.size() % 16 == 0) {
        sent = sm4_ecb(sm_key, sent, true);
    }
    auto lc = static_cast<std::uint16_t>(sent.size() + 4);
    Bytes header = {0x84, ins, p1, p2, static_cast<std::uint8_t>(lc), static_cast<std::uint8_t>(lc >> 8),
                    static_cast<std::uint8_t>(le), static_cast<std::uint8_t>(le >> 8)};
    Bytes mac = command_mac(sm_key, challenge, header, sent);
    sent.insert(sent.end(), mac.begin(), mac.end());

    Reply r = transact(key, 0x84, ins, p1, p2, sent, le);
    if (!r.delivered || r.sw != 0 || r.data.empty()) return r;
    if (r.data.size() % 16 != 0) {
        r.delivered = false;
        return r;
    }
    Bytes plain = sm4_ecb(sm_key, r.data, false);
    std::size_t count = plain[0] | (plain[1] << 8);
    if (count < 2 || count > plain.size()) {
        r.delivered = false;
        return r;
    }
    r.data.assign(plain.begin() + 2, plain.begin() + count);
    return r;
}

}  // namespace zeph::test::vk
