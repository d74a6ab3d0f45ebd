// skftool mac: the SM4 CBC-MAC computed by the key with a session key.
#include <memory>

#include "io.h"
#include "ops.h"

namespace skftool {

namespace {

// Whole blocks; the library splits longer updates itself.
constexpr std::size_t kPiece = 2032 * 16;

}  // namespace

// Reads the data whole, checks or pads it to 16-byte blocks, and has the key compute the MAC over
// it. Input and IV are settled before the device is opened, so a bad length fails without touching
// the key. The order after that is fixed: session key, SKF_MacInit, updates over the data in
// sequence, SKF_MacFinal. The callback holds the options through a shared_ptr, because parsing
// fills them after this function has returned.
void register_mac(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("mac", "SM4 CBC-MAC of data on the key, with a session key given in hex");
    add_common(sub, ctx);
    struct Opts {
        SecretSource key;
        std::string iv, in = "-";
        std::optional<std::string> out;
        bool pad = false;
    };
    auto o = std::make_shared<Opts>();
    add_secret_options(sub, o->key, "key", "SM4 key (32 hex digits)",
                       "Session key (asked on the terminal when no option gives it)");
    sub->add_option("--iv", o->iv, "initial value, 32 hex digits (default: zero)")->type_name("HEX");
    sub->add_flag("--pad", o->pad, "pad with 0x80 and zeros to a whole block (ISO/IEC 9797-1 method 2); "
                                   "without it the data must be whole 16-byte blocks");
    sub->add_option("-i,--in", o->in, "the data ('-': standard input)")->type_name("FILE")->default_str("-");
    sub->add_option("-o,--out", o->out, "where to write the MAC ('-': standard output, raw); default: hex")->type_name("FILE");
    sub->callback([&ctx, o] {
        Bytes data = read_input(o->in, kDataInput);
        if (o->pad) {
            // The marker is added even to whole blocks, so padding can be told from data: 20 bytes
            // grow to 21 and then 32, and 16 bytes also become 32.
            data.push_back(0x80);
            while (data.size() % 16 != 0) data.push_back(0);
        }
        if (data.size() % 16 != 0) throw ToolError("the data must be whole 16-byte blocks (or use --pad)");
        // Zeroed, so without --iv both the IV bytes and IVLen stay 0.
        BLOCKCIPHERPARAM p{};
        if (!o->iv.empty()) {
            const Bytes iv = from_hex(o->iv, "--iv");
            if (iv.size() != 16) throw UsageError("--iv is 16 bytes (32 hex digits)");
            std::copy(iv.begin(), iv.end(), p.IV);
            p.IVLen = 16;
        }
        Device dev(ctx.opt);
        KeyHandle key;
        set_session_key(dev.get(), o->key, SGD_SM4_MAC, key);
        KeyHandle mac;  // closed first: it shares the session key
        check("SKF_MacInit", skf().SKF_MacInit(key.get(), &p, mac.out()));
        Progress bar("mac", data.size(), !ctx.opt.no_progress);
        for (std::size_t done = 0; done < data.size();) {
            // A 40000-byte input goes in as 32512 and 7488 bytes, both whole blocks because kPiece
            // and the checked total are multiples of 16.
            const std::size_t piece = std::min(kPiece, data.size() - done);
            check("SKF_MacUpdate", skf().SKF_MacUpdate(mac.get(), data.data() + done, static_cast<ULONG>(piece)));
            done += piece;
            bar.advance(piece);
        }
        bar.finish();
        BYTE m[16] = {};
        // Going in, the room in m; coming back, the length written, clamped below before m is
        // copied.
        ULONG len = sizeof m;
        check("SKF_MacFinal", skf().SKF_MacFinal(mac.get(), m, &len));
        emit_bytes(ctx, "mac", Bytes(m, m + std::min<std::size_t>(len, sizeof m)), o->out, Content::plain);
    });
}

}  // namespace skftool
