// The virtual key: the key's firmware in software, taking raw feature
// reports at the bus seam. A command report (IDs 1..5 and 32) is decoded,
// checked, freed of its secure messaging, dispatched by INS to its handler
// (dispatch.h), and answered; the answer waits in report 32.
//
// It is a test device: its secrets sit in its state file in the clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vkey/config.h"
#include "vkey/history.h"
#include "vkey/state.h"
#include "vkey/state_file.h"

namespace vkey {

class Dispatch;

inline constexpr std::size_t kMaxCommandData = 2037;    // 2049 - 12
inline constexpr std::size_t kAnswerReportSize = 2048;  // report ID included
inline constexpr std::size_t kMaxAnswer = 2042;         // status word and data
inline constexpr std::uint8_t kAnswerReportId = 32;
inline constexpr std::size_t kMaxHistory = 20000;       // older entries are dropped

// The report ID (block count) that carries a command with Lc data bytes.
constexpr std::uint8_t report_id_for(std::size_t lc) {
    return lc + 12 < 320 ? static_cast<std::uint8_t>((lc + 12) / 64 + 1) : 32;
}
// The length of a command report, or 0 for an ID that is not one.
constexpr std::size_t report_length(std::uint8_t id) {
    return id >= 1 && id <= 5 ? std::size_t{id} * 64 + 1 : id == 32 ? 2049 : 0;
}

class VirtualKey {
public:
    using Config = vkey::Config;
    using State = vkey::State;

    // Without a state file the key lives in memory. With one, an existing
    // file is loaded and a missing one created from the factory state; a
    // file that cannot be used throws StateFileError naming it and the reason.
    // `commands` (which must outlive the key) replaces the key's own command
    // table, for tests of the frame.
    explicit VirtualKey(Config config = {}, std::string state_file = {}, const Dispatch* commands = nullptr);
    ~VirtualKey();
    VirtualKey(const VirtualKey&) = delete;
    VirtualKey& operator=(const VirtualKey&) = delete;

    // A set-feature: false when the transport refuses the report (unplugged,
    // an injected write error, an unknown report ID or a length that is not
    // that report's). Otherwise the command ran (or was refused with a
    // status) and its answer waits.
    bool receive_report(const std::uint8_t* report, std::size_t len);
    // A get-feature of report 32 (buf[0] must be 32): the 2048-byte answer
    // report, cut to cap. Fails when no answer waits.
    zeph::ReadStatus read_answer(std::uint8_t* buf, std::size_t cap);

    // Every command received, oldest first, secrets redacted.
    std::vector<HistoryEntry> history() const;
    void clear_history();
    // Called with every new history entry, with the key's lock held: it must
    // not call back into this key.
    void set_observer(std::function<void(const HistoryEntry&)> observer);

    Config config() const;
    Faults faults() const;
    void set_faults(const Faults& faults);
    void update_faults(const std::function<void(Faults&)>& change);

    // Tests: the next get challenge answers these bytes first (random after
    // them), so known-answer MACs and cryptograms can be used.
    void set_next_challenge(Bytes bytes);
    // Tests: makes this the challenge outstanding, as a get challenge would.
    void set_challenge(const Block16& challenge);

    // Runs fn on the state with the key's lock held. modify() saves the
    // state file afterwards (throws StateFileError when that fails).
    void inspect(const std::function<void(const State&)>& fn) const;
    void modify(const std::function<void(State&)>& fn);

    // The key loses power and gets it back: RAM is forgotten and no answer waits.
    void power_cycle();

    const std::string& state_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vkey
