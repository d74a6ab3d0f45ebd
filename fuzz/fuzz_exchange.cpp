// A malicious key answering the exchange: every answer report comes from the
// fuzz input, for plain and secure-messaging commands.
#include <cstdint>
#include <cstring>

#include "channel/exchange.h"
#include "fuzz_script.h"

using namespace zeph;

// Runs up to eight command exchanges against scripted answers, stopping early once the script is
// empty. The first input byte is a bit plan choosing the plain or secure class per round, and the
// lock is held across all rounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    test::FakePlatform fake = test::install_fakes();
    fuzz::Script script(data, size);
    const std::uint8_t plan = script.byte();
    script.feed(*fake.bus);
    Process& p = process();
    LockScope scope(p.lock());
    const DevHandle dev = test::ScriptedBus::handle_of(0);
    std::uint8_t small[16];
    std::uint8_t big[2040];
    for (int round = 0; round < 8 && !fake.bus->script.empty(); ++round) {
        const bool secure = (plan >> (round % 8)) & 1;
        Command cmd(secure ? kClaSecure : kClaPlain, static_cast<std::uint8_t>(0xF0 + round), 0, 0, 16);
        // Body size grows by 9 a round; round 3 gets 27 + 18 = 45 zero bytes and goes through
        // secure_exchange.
        cmd.zeros(static_cast<std::size_t>(round) * 9 + (round == 3 ? 18 : 0));
        std::size_t len = 0;
        const bool use_small = round % 2 == 0;
        AnswerSink sink{use_small ? small : big, use_small ? sizeof small : sizeof big, &len};
        err::Code rc;
        if (round == 3) rc = secure_exchange(p, dev, cmd, sink);
        else rc = exchange(p, dev, cmd, sink);
        if (rc == err::kOk && len > sink.cap) __builtin_trap();
        // Must be back at zero after failed exchanges too.
        if (p.lock().cells().busy != 0) __builtin_trap();
    }
    return 0;
}
