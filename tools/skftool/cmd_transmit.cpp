// skftool transmit: a raw command record to the key, its answer back.
#include <memory>

#include "io.h"
#include "ops.h"

namespace skftool {

// Turns the hex words into one command record, checks its length against its own header, sends it
// to the key and shows the data that comes back.
void register_transmit(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand(
        "transmit", "Send a raw command record (hex: CLA INS P1 P2, Lc and Le little-endian 16-bit, then the Lc data "
                    "bytes) and show the answer data");
    add_common(sub, ctx);
    auto hex = std::make_shared<std::vector<std::string>>();
    sub->add_option("COMMAND", *hex, "the record in hex (spaces allowed, or several words)")->required();
    sub->callback([&ctx, hex] {
        std::string joined;
        // The words become one text, so the record need not be quoted on the command line.
        for (const auto& w : *hex) joined += w + " ";
        Bytes cmd = from_hex(joined, "COMMAND");
        if (cmd.size() < 8) throw UsageError("a command record has at least its 8 header bytes");
        // Low byte first: 10 01 is 0x0110, 272 data bytes, so the whole record must be 280 bytes.
        const std::size_t lc = cmd[4] | (cmd[5] << 8);
        if (cmd.size() != 8 + lc)
            throw UsageError("Lc says " + std::to_string(lc) + " data bytes, the record has " +
                            std::to_string(cmd.size() - 8));
        // The library takes the answer buffer's size from the two bytes after the record.
        constexpr std::uint16_t kAnswerRoom = 2048;
        // Added after the Lc check, which they would upset; 2048 is 0x0800, so the bytes are 00
        // 08.
        cmd.push_back(static_cast<std::uint8_t>(kAnswerRoom & 0xff));
        cmd.push_back(static_cast<std::uint8_t>(kAnswerRoom >> 8));
        Bytes answer(kAnswerRoom);
        ULONG len = kAnswerRoom;
        Device dev(ctx.opt);
        check("SKF_Transmit", skf().SKF_Transmit(dev.get(), cmd.data(), static_cast<ULONG>(cmd.size()), answer.data(), &len));
        // Clamped, so a reported length above the room cannot grow the answer past the buffer.
        answer.resize(std::min<std::size_t>(len, answer.size()));
        ctx.result["answer"] = to_hex(answer);
        ctx.result["length"] = answer.size();
        ctx.line(answer.empty() ? "(no answer data)" : to_hex(answer));
    });
}

}  // namespace skftool
