// skftool random: random bytes from the key.
#include <memory>

#include "io.h"
#include "ops.h"

namespace skftool {

// Fills a buffer of the asked size from the key piece by piece and emits it whole, so a failure
// part way gives no random output.
void register_random(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("random", "Random bytes from the key's generator");
    add_common(sub, ctx);
    // Shared with the callback, since parsing fills it after this function returns.
    auto count = std::make_shared<std::size_t>(16);
    auto out = std::make_shared<std::optional<std::string>>();
    // At least 1, so the buffer is never empty, and at most 16777216 bytes.
    sub->add_option("COUNT", *count, "how many bytes")->default_str("16")->check(CLI::Range(1, 1 << 24));
    sub->add_option("-o,--out", *out, "where to write them ('-': standard output, raw); default: hex")->type_name("FILE");
    sub->callback([&ctx, count, out] {
        Device dev(ctx.opt);
        Bytes bytes(*count);
        // Pieces of 4 KiB: the bar moves, and one call stays short.
        constexpr std::size_t kPiece = 4096;
        Progress bar("random", bytes.size(), !ctx.opt.no_progress);
        for (std::size_t done = 0; done < bytes.size();) {
            // 10000 bytes are asked for as 4096, 4096 and 1808.
            const std::size_t piece = std::min(kPiece, bytes.size() - done);
            check("SKF_GenRandom", skf().SKF_GenRandom(dev.get(), bytes.data() + done, static_cast<ULONG>(piece)));
            done += piece;
            bar.advance(piece);
        }
        bar.finish();
        // Marked secret, unlike signatures and MACs, as the bytes may serve as a key.
        emit_bytes(ctx, "random", bytes, *out, Content::secret);
    });
}

}  // namespace skftool
