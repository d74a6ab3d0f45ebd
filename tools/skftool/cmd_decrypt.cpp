// skftool decrypt sm2|sm4: SM2 with an outside private key, SM4 with a session key.
#include <cstring>
#include <memory>

#include "io.h"
#include "sm4.h"

namespace skftool {

namespace {

struct Sm2Opts {
    std::string key, in = "-", format = "der";
    std::optional<std::string> out;
};

// 04 || C1 || C3 || C2 into the key's structure.
Bytes cipher_from_raw(const Bytes& raw) {
    constexpr std::size_t kHead = 1 + 64 + 32;
    if (raw.size() <= kHead || raw[0] != 0x04) throw ToolError("a raw SM2 cipher is 04 || C1 || C3 || C2");
    if (raw.size() > (1u << 20)) throw ToolError("SM2 cipher too long");
    const std::size_t clen = raw.size() - kHead;
    Bytes out(offsetof(ECCCIPHERBLOB, Cipher) + clen, 0);
    std::uint8_t* o = out.data();
    const std::uint8_t* r = raw.data();
    std::memcpy(o + offsetof(ECCCIPHERBLOB, XCoordinate) + 32, r + 1, 32);
    std::memcpy(o + offsetof(ECCCIPHERBLOB, YCoordinate) + 32, r + 33, 32);
    std::memcpy(o + offsetof(ECCCIPHERBLOB, HASH), r + 65, 32);
    const ULONG len = static_cast<ULONG>(clen);
    std::memcpy(o + offsetof(ECCCIPHERBLOB, CipherLen), &len, sizeof len);
    std::memcpy(o + offsetof(ECCCIPHERBLOB, Cipher), r + kHead, clen);
    return out;
}

void run_sm2(Context& ctx, const Sm2Opts& o) {
    const Bytes in = read_input(o.in, kDataInput);
    Bytes cipher = o.format == "raw" ? cipher_from_raw(in) : sm2_cipher_from_der(in);
    ECCPRIVATEKEYBLOB priv{};
    {
        Bytes file = read_input(o.key, kKeyInput);
        try {
            read_sm2_private_key(file, priv);
        } catch (...) {
            wipe(file.data(), file.size());
            throw;
        }
        wipe(file.data(), file.size());
    }
    Bytes plain;
    try {
        Device dev(ctx.opt);
        ULONG len = 0;
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
        check("SKF_ExtECCDecrypt", skf().SKF_ExtECCDecrypt(dev.get(), &priv, blob, nullptr, &len));
        plain.resize(len);
        check("SKF_ExtECCDecrypt", skf().SKF_ExtECCDecrypt(dev.get(), &priv, blob, plain.data(), &len));
        plain.resize(std::min<std::size_t>(len, plain.size()));
    } catch (...) {
        wipe(&priv, sizeof priv);
        throw;
    }
    wipe(&priv, sizeof priv);
    ctx.result["algorithm"] = "sm2";
    emit_bytes(ctx, "plaintext", plain, o.out, Content::secret);
}

}  // namespace

void register_decrypt(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("decrypt", "Decrypt on the key: sm2 (an outside private key) or sm4 (a session key)");
    grp->require_subcommand(1);

    auto so = std::make_shared<Sm2Opts>();
    auto* sm2 = grp->add_subcommand("sm2", "Decrypt an SM2 cipher (DER or raw C1 C3 C2) with a private key from a file");
    add_common(sm2, ctx);
    sm2->add_option("--key", so->key, "the SM2 private key (PEM or DER, unencrypted)")->type_name("FILE")->required();
    sm2->add_option("-i,--in", so->in, "the cipher ('-': standard input)")->type_name("FILE")->default_str("-");
    sm2->add_option("-o,--out", so->out, "where to write the plaintext ('-': standard output, raw); default: hex")->type_name("FILE");
    sm2->add_option("--format", so->format, "cipher encoding")->check(CLI::IsMember({"der", "raw"}))->default_str("der");
    sm2->callback([&ctx, so] { run_sm2(ctx, *so); });

    auto mo = std::make_shared<Sm4Options>();
    auto* sm4 = grp->add_subcommand("sm4", "Decrypt with SM4: the key becomes a session key on the key for this run");
    add_common(sm4, ctx);
    add_sm4_options(sm4, *mo);
    sm4->callback([&ctx, mo] {
        const Bytes data = read_input(mo->in, kDataInput);
        const Bytes out = sm4_run(ctx, *mo, false, data);
        emit_bytes(ctx, "plaintext", out, mo->out, Content::secret);
    });
}

}  // namespace skftool
