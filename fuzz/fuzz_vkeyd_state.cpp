// A state file's text through vkeyd's loader. A file the loader accepts is
// put in a key, and every container's pairs and certificates are read back
// through the key's own commands: whatever the file says, the key must
// answer, never read past what the file gave it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/vk_inprocess.h"
#include "vkey/state_file.h"
#include "vkey/virtual_key.h"

namespace {

namespace vk = zeph::test::vk;
using vk::Bytes;

constexpr std::uint8_t kContainerCommands[] = {
    0x88,  // export public key
    0xE6,  // container type
    0x3E,  // certificate length
    0x4E,  // certificate chunk read
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vkey::State state;
    try {
        state = vkey::parse_state(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const vkey::StateFileError&) {
        return 0;
    }
    vkey::VirtualKey key;
    key.modify([&](vkey::State& s) { s = state; });
    for (const auto& app : state.apps) {
        for (const auto& c : app.containers) {
            const Bytes ids{static_cast<std::uint8_t>(app.id), static_cast<std::uint8_t>(app.id >> 8),
                            static_cast<std::uint8_t>(c.id), static_cast<std::uint8_t>(c.id >> 8), 0, 0};
            for (std::uint8_t ins : kContainerCommands)
                for (std::uint8_t p1 = 0; p1 < 2; ++p1) {
                    (void)vk::transact(key, 0x80, ins, p1, 0, Bytes(ids.begin(), ids.begin() + 4), 2000);
                    (void)vk::transact(key, 0x80, ins, p1, 0, ids, 2000);
                }
        }
    }
    return 0;
}
