// skftool key import: the encryption key pair of a double-certificate setup,
// enveloped as the standard has it: a fresh SM4 key encrypts the private
// key, the container's signature public key encrypts the SM4 key, and only
// the key can open the envelope.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "io.h"
#include "keyfmt.h"
#include "tool.h"

namespace skftool {

namespace {

// Brings a private key from a file into a container as its encryption key pair. run_import parses
// the key, checks that the container holds a signature pair of the same algorithm, and draws a
// random SM4 key. That key encrypts the private key through sm4_ecb and is itself encrypted for
// the signature public key. RSA hands the two parts to the library separately, while SM2 packs
// them into one envelope blob.
struct Opts {
    Where where;
    std::string key;
};

constexpr std::size_t kSm4Key = 16;

// SM4-ECB in this process: the envelope is made before anything is sent.
Bytes sm4_ecb(const std::uint8_t* key, const std::uint8_t* p, std::size_t n, bool pad) {
    // Both objects are freed on every way out, also when the throw below is taken; either may be
    // null, which the condition tests before using them.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> sm4(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr),
                                                                 EVP_CIPHER_free);
    // Padding can add up to a full block: 32 bytes become 48 with padding and stay 32 without.
    // Unpadded input must be a multiple of 16, or the final call fails.
    Bytes out(n + 16);
    int len = 0, tail = 0;
    if (!ctx || !sm4 || EVP_EncryptInit_ex2(ctx.get(), sm4.get(), key, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, p, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1)
        throw ToolError("SM4 is not available in this OpenSSL");
    // Cuts the spare room off, leaving the bytes the two calls really produced.
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

void run_import(Context& ctx, const Opts& o) {
    const Bytes in = read_input(o.key, kKeyInput);
    ImportKey key;
    read_import_key(in, key);
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    Container c(app.get(), o.where.container);
    const ULONG type = c.type();
    const bool rsa = key.kind == PublicKey::Kind::rsa;
    // Type 1 stands for an RSA container and 2 for an SM2 one. Any other type, such as that of a
    // container without a key pair, is refused for both kinds.
    if ((rsa && type != 1) || (!rsa && type != 2))
        throw ToolError("the container must already hold a " + std::string(rsa ? "RSA" : "SM2") +
                        " signature key pair, which the envelope is made for");
    const PublicKey sign_pub = export_public_key(c.get(), type, TRUE);

    std::uint8_t k[kSm4Key];
    if (RAND_priv_bytes(k, sizeof k) != 1) throw ToolError("no random bytes for the session key");
    // The destructor wipes the session key however the function is left from here on, including by
    // an exception from the calls below.
    struct Wipe {
        std::uint8_t* p;
        ~Wipe() { wipe(p, kSm4Key); }
    } wipe_k{k};
    const Bytes wrapped = public_encrypt(sign_pub, k, sizeof k);
    if (rsa) {
        // The private key blob, PKCS#7-padded, under the session key.
        Bytes sealed = sm4_ecb(k, reinterpret_cast<const std::uint8_t*>(&key.rsa), sizeof key.rsa, true);
        // A copy, since the library takes a non-const pointer and wrapped is const.
        Bytes w = wrapped;
        check("SKF_ImportRSAKeyPair",
              skf().SKF_ImportRSAKeyPair(c.get(), SGD_SM4_ECB, w.data(), static_cast<ULONG>(w.size()), sealed.data(),
                                         static_cast<ULONG>(sealed.size())));
    } else {
        // The envelope ends in the variable-length SM2 cipher, so the buffer is the fixed head
        // plus the real size of the wrapped key.
        Bytes blob(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size());
        ENVELOPEDKEYBLOB head{};
        head.Version = 1;
        head.ulSymmAlgID = SGD_SM4_ECB;
        head.ulBits = 256;
        // Encrypts the whole fixed-width field, not just the 256 key bits. Its length is a
        // multiple of the block, so no padding is needed and the result fills cbEncryptedPriKey
        // exactly.
        const Bytes sealed = sm4_ecb(k, key.ecc.PrivateKey, sizeof key.ecc.PrivateKey, false);
        std::memcpy(head.cbEncryptedPriKey, sealed.data(), sizeof head.cbEncryptedPriKey);
        head.PubKey = key.ecc_pub;
        // Copies only the part of head before the cipher; the wrapped session key then follows
        // directly at that offset.
        std::memcpy(blob.data(), &head, offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
        std::memcpy(blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(), wrapped.size());
        check("SKF_ImportECCKeyPair",
              skf().SKF_ImportECCKeyPair(c.get(), reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data())));
    }
    ctx.result["container"] = o.where.container;
    ctx.result["algorithm"] = rsa ? "rsa" : "sm2";
    ctx.result["usage"] = "enc";
    ctx.line(std::string(rsa ? "RSA" : "SM2") + " encryption key pair imported into " + o.where.container);
}

}  // namespace

void register_key(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("key", "Key pairs brought to the key: import");
    grp->require_subcommand(1);
    auto o = std::make_shared<Opts>();
    auto* imp = grp->add_subcommand(
        "import", "Import an SM2 or RSA private key as the container's encryption key pair, enveloped for the "
                  "container's signature key pair (SKF_ImportECCKeyPair, SKF_ImportRSAKeyPair)");
    add_common(imp, ctx);
    add_where(imp, o->where, true);
    imp->add_option("--key", o->key, "the private key, PEM or DER ('-': standard input)")->type_name("FILE")->required();
    imp->callback([&ctx, o] { run_import(ctx, *o); });
}

}  // namespace skftool
