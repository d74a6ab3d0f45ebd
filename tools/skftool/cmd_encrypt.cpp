// skftool encrypt sm2|sm4: SM2 with an outside public key, SM4 with a session key.
#include <cstring>
#include <memory>

#include "io.h"
#include "sm4.h"

namespace skftool {

namespace {

// Encrypts data through the key in two ways, each a subcommand with its own option object shared
// with its callback. For sm2, run_sm2 loads an outside public key, has the library fill a cipher
// blob and re-encodes that as DER or raw bytes. For sm4, the callback reads the data and leaves
// the cipher work to sm4_run. Both paths end in emit_bytes under the name "ciphertext".
struct Sm2Opts {
    std::string pubkey, in = "-", format = "der";
    std::optional<std::string> out;
};

void run_sm2(Context& ctx, const Sm2Opts& o) {
    PublicKey pub = read_public_key(read_input(o.pubkey, kKeyInput));
    if (pub.kind != PublicKey::Kind::sm2) throw ToolError("SM2 encryption needs an SM2 public key");
    Bytes plain = read_input(o.in, kDataInput);
    // Empty input is turned down before the device is opened.
    if (plain.empty()) throw ToolError("nothing to encrypt");
    Device dev(ctx.opt);
    // The blob ends in a variable-length Cipher array, so the buffer is the fixed part up to that
    // field plus one byte for each plaintext byte.
    Bytes cipher(offsetof(ECCCIPHERBLOB, Cipher) + plain.size(), 0);
    check("SKF_ExtECCEncrypt", skf().SKF_ExtECCEncrypt(dev.get(), &pub.ecc, plain.data(), static_cast<ULONG>(plain.size()),
                                                 reinterpret_cast<ECCCIPHERBLOB*>(cipher.data())));
    wipe(plain.data(), plain.size());
    ULONG clen = 0;
    // The buffer is plain bytes, so the length is copied out instead of being read through a cast
    // pointer.
    std::memcpy(&clen, cipher.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof clen);
    // SM2 ciphertext C2 is as long as the plaintext. This test also keeps the copy of clen bytes
    // below inside the buffer.
    if (clen != plain.size()) throw ToolError("the key's cipher has an unexpected length");
    Bytes out;
    if (o.format == "raw") {  // 04 || C1 || C3 || C2
        // The fill value matters for the first byte only; the copies overwrite the rest. A 16-byte
        // plaintext gives 1 + 64 + 32 + 16 = 113 bytes.
        out.assign(1 + 64 + 32 + clen, 0x04);
        const std::uint8_t* c = cipher.data();
        // Each coordinate field is 64 bytes wide with the 32-byte SM2 value at its end, hence the
        // skip of 32.
        std::memcpy(out.data() + 1, c + offsetof(ECCCIPHERBLOB, XCoordinate) + 32, 32);
        std::memcpy(out.data() + 33, c + offsetof(ECCCIPHERBLOB, YCoordinate) + 32, 32);
        std::memcpy(out.data() + 65, c + offsetof(ECCCIPHERBLOB, HASH), 32);
        std::memcpy(out.data() + 97, c + offsetof(ECCCIPHERBLOB, Cipher), clen);
    } else {
        out = sm2_cipher_der(cipher);
    }
    ctx.result["algorithm"] = "sm2";
    ctx.result["format"] = o.format;
    emit_bytes(ctx, "ciphertext", out, o.out, Content::plain);
}

}  // namespace

void register_encrypt(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("encrypt", "Encrypt on the key: sm2 (an outside public key) or sm4 (a session key)");
    grp->require_subcommand(1);

    auto so = std::make_shared<Sm2Opts>();
    auto* sm2 = grp->add_subcommand("sm2", "Encrypt with an SM2 public key from a file; the cipher in DER (GM/T 0009, "
                                           "as OpenSSL reads it) or raw C1 C3 C2");
    add_common(sm2, ctx);
    sm2->add_option("--pubkey", so->pubkey, "the public key (PEM or DER SubjectPublicKeyInfo)")->type_name("FILE")->required();
    sm2->add_option("-i,--in", so->in, "the plaintext ('-': standard input)")->type_name("FILE")->default_str("-");
    sm2->add_option("-o,--out", so->out, "where to write the cipher ('-': standard output, raw); default: hex")->type_name("FILE");
    sm2->add_option("--format", so->format, "cipher encoding")->check(CLI::IsMember({"der", "raw"}))->default_str("der");
    sm2->callback([&ctx, so] { run_sm2(ctx, *so); });

    auto mo = std::make_shared<Sm4Options>();
    auto* sm4 = grp->add_subcommand("sm4", "Encrypt with SM4: the key becomes a session key on the key for this run");
    add_common(sm4, ctx);
    add_sm4_options(sm4, *mo);
    sm4->callback([&ctx, mo] {
        const Bytes data = read_input(mo->in, kDataInput);
        const Bytes out = sm4_run(ctx, *mo, true, data);
        emit_bytes(ctx, "ciphertext", out, mo->out, Content::plain);
    });
}

}  // namespace skftool
