// skftool verify: checks a signature on the key, with a container's public
// key or one from a file.
#include <memory>

#include "io.h"
#include "ops.h"

namespace skftool {

namespace {

// Digests the data on the key and has the key check the signature against a public key, taken from
// a file or exported from a container. The kind of key chooses the path: RSA checks a DigestInfo,
// elliptic curves take a bare digest and a signature split into r and s. The result says valid is
// false as soon as the public key is known and turns true after the check has passed; a failure in
// between leaves as an exception.
struct Opts {
    std::string app, container, pubkey, sig, in = "-", id = kDefaultId, hash = "auto", format = "der";
    LoginOptions login;
};

void run(Context& ctx, const Opts& o) {
    const Bytes data = read_input(o.in, kDataInput);
    Bytes sig = read_input(o.sig, kKeyInput);
    Device dev(ctx.opt);
    PublicKey pub;
    // --pubkey wins when a container is named as well, and then no application is opened and no
    // login made.
    if (!o.pubkey.empty()) {
        pub = read_public_key(read_input(o.pubkey, kKeyInput));
    } else {
        if (o.app.empty() || o.container.empty()) throw UsageError("give --pubkey FILE, or --app and --container");
        // Application and container last for this block alone; the rest needs just the public key
        // and the device.
        Application app(dev.get(), o.app);
        login_if_asked(app.get(), o.login);
        Container c(app.get(), o.container);
        pub = export_public_key(c.get(), c.type(), TRUE);
    }
    ctx.result["algorithm"] = algorithm_name(pub);
    ctx.result["valid"] = false;
    std::string hash = o.hash;
    if (pub.kind == PublicKey::Kind::rsa) {
        if (hash == "auto") hash = "sha256";
        const ULONG alg = hash_alg(hash);
        // PKCS#1 v1.5 signs a DigestInfo, so the prefix naming the hash algorithm goes before the
        // digest.
        Bytes input = digest_info_prefix(alg);
        const Bytes e = digest_on_key(ctx, dev.get(), alg, nullptr, "", data);
        input.insert(input.end(), e.begin(), e.end());
        RSAPUBLICKEYBLOB blob = pub.rsa;
        check("SKF_RSAVerify", skf().SKF_RSAVerify(dev.get(), &blob, input.data(), static_cast<ULONG>(input.size()),
                                             sig.data(), static_cast<ULONG>(sig.size())));
    } else {
        const bool sm2 = pub.kind == PublicKey::Kind::sm2;
        if (hash == "auto") hash = sm2 ? "sm3" : "sha256";
        // --hash sha256 with an SM2 key is refused here, because the option parser does not know
        // the key's kind.
        if (sm2 && hash != "sm3") throw UsageError("SM2 signs an SM3 digest");
        const std::size_t n = pub.ecc.BitLen / 8;
        ECCSIGNATUREBLOB s{};
        if (o.format == "raw") {
            if (sig.size() != 2 * n) throw ToolError("a raw signature is r || s, " + std::to_string(2 * n) + " bytes");
            // r and s are right-aligned in 64-byte fields that s{} zeroed: a 256-bit key gives n =
            // 32 and offset 32, a 192-bit one n = 24 and offset 40.
            std::copy(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(n), s.r + 64 - n);
            std::copy(sig.begin() + static_cast<std::ptrdiff_t>(n), sig.end(), s.s + 64 - n);
        } else {
            s = signature_from_der(sig, n);
        }
        ECCPUBLICKEYBLOB blob = pub.ecc;
        // For SM2 the public key and identity enter the digest through Z, which comes before the
        // data; ECDSA hashes the data alone.
        Bytes e = sm2 ? digest_on_key(ctx, dev.get(), hash_alg(hash), &blob, o.id, data)
                      : digest_on_key(ctx, dev.get(), hash_alg(hash), nullptr, "", data);
        check("SKF_ECCVerify", skf().SKF_ECCVerify(dev.get(), &blob, e.data(), static_cast<ULONG>(e.size()), &s));
    }
    ctx.result["valid"] = true;
    ctx.result["digest"] = hash;
    ctx.line("signature verified");
}

}  // namespace

void register_verify(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand(
        "verify", "Verify a signature on the key, with a container's signature public key or --pubkey FILE; "
                  "exit 0 only when it verifies");
    add_common(sub, ctx);
    auto o = std::make_shared<Opts>();
    // Not marked required, because --pubkey can replace both this and --container; run checks the
    // combination.
    sub->add_option("-a,--app", o->app, "the application of the container")->type_name("NAME");
    sub->add_option("-c,--container", o->container, "the container whose public key checks")->type_name("NAME");
    sub->add_option("--pubkey", o->pubkey, "the public key (PEM or DER SubjectPublicKeyInfo) instead")->type_name("FILE");
    sub->add_option("-s,--sig", o->sig, "the signature")->type_name("FILE")->required();
    sub->add_option("-i,--in", o->in, "the data ('-': standard input)")->type_name("FILE")->default_str("-");
    sub->add_option("--id", o->id, "SM2 signer identity")->default_str(kDefaultId);
    sub->add_option("--hash", o->hash, "digest: sm3 for SM2; sha256 (default), sha1 or sm3 otherwise")
        ->check(CLI::IsMember({"auto", "sm3", "sha1", "sha256"}))
        ->default_str("auto");
    sub->add_option("--format", o->format, "elliptic-curve signature encoding")
        ->check(CLI::IsMember({"der", "raw"}))
        ->default_str("der");
    add_login_options(sub, o->login);
    sub->callback([&ctx, o] { run(ctx, *o); });
}

}  // namespace skftool
