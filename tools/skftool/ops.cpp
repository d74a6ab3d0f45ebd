/*
 * Runs digests and signatures on the key, puts out binary results and sets session keys.
 * sign_on_key() picks the digest by the kind of key, has digest_on_key() compute it in pieces, and
 * passes it to the RSA or ECC signing call. Results of SKF calls go through check(), so a later
 * step relies on the earlier ones having succeeded.
 */
#include "ops.h"

#include "io.h"

namespace skftool {

namespace {

// A multiple of the library's 2032-byte pieces, so no command is cut short.
constexpr std::size_t kDigestPiece = 2032 * 16;

}  // namespace

ULONG hash_alg(const std::string& name) {
    if (name == "sm3") return SGD_SM3;
    if (name == "sha1") return SGD_SHA1;
    if (name == "sha256") return SGD_SHA256;
    throw UsageError("digest is sm3, sha1 or sha256");
}

Bytes digest_on_key(const Context& ctx, DEVHANDLE dev, ULONG alg, const ECCPUBLICKEYBLOB* pub,
                    const std::string& id, const Bytes& data) {
    KeyHandle hash;
    std::string ident = id;
    check("SKF_DigestInit",
          skf().SKF_DigestInit(dev, alg, const_cast<ECCPUBLICKEYBLOB*>(pub),
                         ident.empty() ? nullptr : reinterpret_cast<BYTE*>(ident.data()),
                         static_cast<ULONG>(ident.size()), hash.out()));
    Progress bar("digest", data.size(), !ctx.opt.no_progress);
    // 70000 bytes go out as 32512, 32512 and 4976. Empty data skips the loop, and the result is
    // the digest of the empty input.
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t piece = std::min(kDigestPiece, data.size() - done);
        check("SKF_DigestUpdate", skf().SKF_DigestUpdate(hash.get(), const_cast<BYTE*>(data.data() + done),
                                                   static_cast<ULONG>(piece)));
        done += piece;
        bar.advance(piece);
    }
    bar.finish();
    // 32 bytes hold an SM3 or SHA-256 digest; SHA-1 fills only 20, so the result is cut to the
    // length the key reports.
    BYTE out[32] = {};
    ULONG len = sizeof out;
    check("SKF_DigestFinal", skf().SKF_DigestFinal(hash.get(), out, &len));
    if (len > sizeof out) throw ToolError("digest longer than asked for");
    return Bytes(out, out + len);
}

Bytes sign_on_key(const Context& ctx, DEVHANDLE dev, HCONTAINER container, const PublicKey& pub, std::string& hash,
                  const std::string& id, bool raw, const Bytes& data) {
    if (pub.kind == PublicKey::Kind::rsa) {
        // hash is changed in place, so the caller learns which digest "auto" became.
        if (hash == "auto") hash = "sha256";
        const ULONG alg = hash_alg(hash);
        // PKCS#1 v1.5 signs a DigestInfo, so the key is given the prefix followed by the digest,
        // not the digest alone.
        Bytes input = digest_info_prefix(alg);
        const Bytes e = digest_on_key(ctx, dev, alg, nullptr, "", data);
        input.insert(input.end(), e.begin(), e.end());
        Bytes buf(512);
        ULONG len = static_cast<ULONG>(buf.size());
        check("SKF_RSASignData",
              skf().SKF_RSASignData(container, input.data(), static_cast<ULONG>(input.size()), buf.data(), &len));
        buf.resize(std::min<std::size_t>(len, buf.size()));
        return buf;
    }
    const bool sm2 = pub.kind == PublicKey::Kind::sm2;
    if (hash == "auto") hash = sm2 ? "sm3" : "sha256";
    if (sm2 && hash != "sm3") throw UsageError("SM2 signs an SM3 digest");
    const ULONG alg = hash_alg(hash);
    Bytes digest = sm2 ? digest_on_key(ctx, dev, alg, &pub.ecc, id, data) : digest_on_key(ctx, dev, alg, nullptr, "", data);
    ECCSIGNATUREBLOB s{};
    check("SKF_ECCSignData",
          skf().SKF_ECCSignData(container, digest.data(), static_cast<ULONG>(digest.size()), &s));
    const std::size_t n = pub.ecc.BitLen / 8;
    if (!raw) return signature_der(s, n);
    // r and s stand at the right end of 64-byte fields. For 256 bits n is 32 and bytes 32 to 63
    // are taken; for 192 bits n is 24 and bytes 40 to 63 are taken, giving 64 or 48 bytes in all.
    Bytes sig(s.r + 64 - n, s.r + 64);
    sig.insert(sig.end(), s.s + 64 - n, s.s + 64);
    return sig;
}

void emit_bytes(Context& ctx, const std::string& key, const Bytes& data, const std::optional<std::string>& path,
                Content content) {
    ctx.result[key + "_size"] = data.size();
    if (path) {
        write_output(*path, data, content);
        // With "-" the data itself went to standard output, so no message is added to it.
        if (*path != "-") {
            ctx.result[key + "_written"] = *path;
            ctx.line(std::to_string(data.size()) + " bytes written to " + *path);
        }
        return;
    }
    ctx.result[key] = to_hex(data);
    ctx.line(to_hex(data));
}

void set_session_key(DEVHANDLE dev, const SecretSource& key, ULONG alg, KeyHandle& out) {
    // Both the Secret that was read and the binary key wipe themselves: the first at the end of
    // this statement, the second on return.
    Secret k = key.read("Session key (32 hex digits)").hex_key();
    check("SKF_SetSymmKey", skf().SKF_SetSymmKey(dev, k.bytes(), alg, out.out()));
}

}  // namespace skftool
