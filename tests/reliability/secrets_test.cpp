// No secret in any log or trace of a full session: the virtual key's trace
// (the formatter vkeyd writes its --trace file with) and the library's debug
// output, scanned for every PIN, PIN hash and key value.
#include <gtest/gtest.h>

#include "reliability/rig.h"
#include "reliability/secret_session.h"

namespace zeph::rel {
namespace {

TEST(Secrets, NoPinPinHashOrKeyAppearsInTheTraceOrTheDebugOutput) {
    Rig rig;
    rig.setup();
    std::string text;
    std::size_t lines = 0;
    rig.bus->set_trace([&](std::size_t pos, const vkey::HistoryEntry& e) {
        text += vkey::trace_line(pos, e) + "\n";
        ++lines;
    });
    secrets::run(rig.dev, rig.app);
    ASSERT_GT(lines, 20u);
    for (const auto& l : rig.debug->lines) text += l + "\n";
    const std::size_t values = secrets::scan(text);
    std::printf("secrets: %zu trace lines and %zu debug lines scanned for %zu values\n", lines, rig.debug->lines.size(),
                values);
}

}  // namespace
}  // namespace zeph::rel
