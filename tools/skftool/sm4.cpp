#include "sm4.h"

#include "io.h"

namespace skftool {

namespace {

// Pieces of one update each: whole blocks, many commands, a bar that moves.
constexpr std::size_t kPiece = 2032 * 32;

ULONG mode_alg(const std::string& mode) {
    if (mode == "ecb") return SGD_SM4_ECB;
    if (mode == "cbc") return SGD_SM4_CBC;
    if (mode == "cfb") return SGD_SM4_CFB;
    if (mode == "ofb") return SGD_SM4_OFB;
    throw UsageError("mode is ecb, cbc, cfb or ofb");
}

BLOCKCIPHERPARAM params(const Sm4Options& o) {
    BLOCKCIPHERPARAM p{};
    p.PaddingType = o.no_padding ? 0 : 1;
    if (o.mode == "ecb") {
        if (!o.iv.empty()) throw UsageError("ECB takes no IV");
        return p;
    }
    if (o.iv.empty()) throw UsageError(o.mode + " needs --iv (32 hex digits)");
    const Bytes iv = from_hex(o.iv, "--iv");
    if (iv.size() != 16) throw UsageError("--iv is 16 bytes (32 hex digits)");
    std::copy(iv.begin(), iv.end(), p.IV);
    p.IVLen = 16;
    if (o.mode == "cfb") p.FeedBitLen = 128;
    return p;
}

}  // namespace

void add_sm4_options(CLI::App* sub, Sm4Options& o) {
    add_secret_options(sub, o.key, "key", "SM4 key (32 hex digits)", "Session key (asked on the terminal when no option gives it)");
    sub->add_option("--mode", o.mode, "block cipher mode")->check(CLI::IsMember({"ecb", "cbc", "cfb", "ofb"}))->default_str("cbc");
    sub->add_option("--iv", o.iv, "initial value, 32 hex digits (not for ECB)")->type_name("HEX");
    sub->add_flag("--no-padding", o.no_padding, "no PKCS#7 padding: the data is whole 16-byte blocks");
    sub->add_option("-i,--in", o.in, "the input ('-': standard input)")->type_name("FILE")->default_str("-");
    sub->add_option("-o,--out", o.out, "where to write the output ('-': standard output, raw); default: hex")->type_name("FILE");
}

Bytes sm4_run(Context& ctx, const Sm4Options& o, bool encrypt, const Bytes& data) {
    const BLOCKCIPHERPARAM p = params(o);
    if (o.no_padding && (data.empty() || data.size() % 16 != 0))
        throw ToolError("without padding the data must be whole 16-byte blocks");
    if (!encrypt && (data.empty() || data.size() % 16 != 0))
        throw ToolError("the ciphertext must be whole 16-byte blocks");
    Device dev(ctx.opt);
    KeyHandle key;
    set_session_key(dev.get(), o.key, mode_alg(o.mode), key);
    if (encrypt)
        check("SKF_EncryptInit", skf().SKF_EncryptInit(key.get(), p));
    else
        check("SKF_DecryptInit", skf().SKF_DecryptInit(key.get(), p));
    Bytes out;
    out.reserve(data.size() + 16);
    Bytes buf(kPiece + 32);
    Progress bar(encrypt ? "encrypt" : "decrypt", data.size(), !ctx.opt.no_progress);
    BYTE empty = 0;
    for (std::size_t done = 0; done < data.size() || done == 0;) {
        const std::size_t piece = std::min(kPiece, data.size() - done);
        BYTE* src = piece != 0 ? const_cast<BYTE*>(data.data() + done) : &empty;
        ULONG len = static_cast<ULONG>(buf.size());
        if (encrypt)
            check("SKF_EncryptUpdate", skf().SKF_EncryptUpdate(key.get(), src, static_cast<ULONG>(piece), buf.data(), &len));
        else
            check("SKF_DecryptUpdate", skf().SKF_DecryptUpdate(key.get(), src, static_cast<ULONG>(piece), buf.data(), &len));
        if (len > buf.size()) throw ToolError("the library answered more than it was asked for");
        out.insert(out.end(), buf.begin(), buf.begin() + len);
        done += piece;
        bar.advance(piece);
        if (piece == 0) break;
    }
    ULONG len = static_cast<ULONG>(buf.size());
    if (encrypt)
        check("SKF_EncryptFinal", skf().SKF_EncryptFinal(key.get(), buf.data(), &len));
    else
        check("SKF_DecryptFinal", skf().SKF_DecryptFinal(key.get(), buf.data(), &len));
    if (len > 16) throw ToolError("the library answered more than a block");
    out.insert(out.end(), buf.begin(), buf.begin() + len);
    bar.finish();
    ctx.result["mode"] = o.mode;
    ctx.result["padding"] = o.no_padding ? "none" : "pkcs7";
    return out;
}

}  // namespace skftool
