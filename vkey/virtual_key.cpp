/*
 * Turns a raw feature report into a command, runs it on the key's state and holds the answer until
 * it is read. receive_report decodes the frame, writes the redacted history entry and applies
 * injected faults; Impl::run then checks the MAC, decrypts, calls the handler, saves the state and
 * encrypts the answer. read_answer packs the waiting answer into a report and leaves it in place,
 * so it can be read again until the next report or a power cycle. One mutex covers state, faults,
 * answer and history, and the Impl methods expect it to be held.
 */
#include "vkey/virtual_key.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "vkey/crypto.h"
#include "vkey/dispatch.h"
#include "vkey/key.h"
#include "vkey/status.h"

namespace vkey {
namespace {

constexpr std::uint8_t kClaSecure = 0x04;
// A command report has its ID in byte 0, zeros in bytes 1 to 3, the 8-byte header from byte 4 and
// the data from byte 12.
constexpr std::size_t kHeaderOffset = 4;
constexpr std::size_t kDataOffset = 12;
constexpr std::size_t kMacSize = 4;
constexpr std::uint8_t kFiller = 0xEE;

// The key that protects a secure command, or the status refusing it.
struct SmKeyChoice {
    // Empty when the command is refused; refusal then holds the status to answer.
    std::optional<Block16> key;
    Sw refusal = Sw::ok;
};

SmKeyChoice choose_sm_key(const Config& config, State& state, const CommandSpec& spec, const Command& cmd) {
    switch (spec.sm_key) {
        case SmKey::secure_messaging: return {state.device.sm_key};
        case SmKey::device_auth: return {state.device.dev_auth_key};
        case SmKey::factory_dev_auth: return {config.dev_auth_key};
        case SmKey::verified_pin:
        case SmKey::admin_pin: break;
    }
    // The application identifier travels in clear in front of the secret.
    if (cmd.data.size() < 2) return {std::nullopt, Sw::data_length};
    Application* app = state.find_app(get_u16(cmd.data.data()));
    if (app == nullptr) return {std::nullopt, Sw::app_not_found};
    if (spec.sm_key == SmKey::admin_pin) return {app->pins[admin_pin].hash};
    // Bounded first because p2 indexes verified_hash below.
    if (cmd.p2 > user_pin) return {std::nullopt, Sw::pin_type};
    if (!app->ram.verified_hash[cmd.p2]) return {std::nullopt, Sw::not_logged_in};
    return {*app->ram.verified_hash[cmd.p2]};
}

// The command MAC: CBC-SM4 from the challenge over the header as sent, the
// data as sent, 0x80 and zeros, cut to ceil((8 + Lc) / 16) blocks.
std::array<std::uint8_t, 4> command_mac(const Block16& key, const Block16& challenge, const std::uint8_t* header,
                                        const Bytes& data) {
    // With 16 data bytes this is (8 + 16 + 15) / 16 = 2 blocks, and 0x80 lands at index 24. With 8
    // data bytes it is 1 block and 0x80 lands at index 16, outside the part that is chained. The
    // extra 16 bytes of input make room for that write.
    std::size_t blocks = (8 + data.size() + 15) / 16;
    Bytes input(blocks * 16 + 16, 0);
    std::memcpy(input.data(), header, 8);
    if (!data.empty()) std::memcpy(input.data() + 8, data.data(), data.size());
    input[8 + data.size()] = 0x80;
    Block16 state = crypto::sm4_cbc_chain(key, challenge, input.data(), blocks * 16);
    return {state[0], state[1], state[2], state[3]};
}

}  // namespace

struct VirtualKey::Impl {
    mutable std::mutex m;
    Config config;
    std::string path;
    State state;
    std::string last_saved;  // the state file's text as last written
    Bytes scripted_challenge;
    std::optional<Bytes> answer;  // status word and data, as the answer report carries them
    std::size_t answer_n = 0;     // the N the answer report claims
    std::deque<HistoryEntry> history;
    std::function<void(const HistoryEntry&)> observer;
    const Dispatch* commands = nullptr;

    void save();
    void restore_saved();
    Response run(const CommandSpec& spec, Command cmd, const std::uint8_t* header);
    void record(HistoryEntry e);
};

void VirtualKey::Impl::save() {
    std::string text = serialize_state(state);
    write_state_file(path, text);
    // Updated only once the write has succeeded. If it throws, last_saved still holds the previous
    // text, which restore_saved needs.
    last_saved = std::move(text);
}

// Brings memory back to the state file after a change that did not reach it,
// keeping RAM (login state stays with applications that still exist).
void VirtualKey::Impl::restore_saved() {
    // Parses the text kept in memory, not the file. An application created by the lost change
    // disappears; one deleted by it comes back without its old RAM.
    State restored = parse_state(last_saved, path);
    restored.ram = std::move(state.ram);
    for (auto& a : restored.apps)
        if (Application* old = state.find_app(a.id)) a.ram = old->ram;
    state = std::move(restored);
}

// The command is taken by value because its MAC is cut off and its data decrypted in place. The
// header pointer still refers to the report as sent, whose Lc counts the MAC.
Response VirtualKey::Impl::run(const CommandSpec& spec, Command cmd, const std::uint8_t* header) {
    Key key(config, state, scripted_challenge);
    std::optional<Block16> sm_key;
    if (cmd.secure) {
        if (cmd.data.size() < kMacSize) return Sw::bad_param;
        std::array<std::uint8_t, 4> mac{};
        std::memcpy(mac.data(), cmd.data.data() + cmd.data.size() - kMacSize, kMacSize);
        // The last 4 bytes are the MAC: with Lc 20 the handler sees 16 data bytes and lc 16.
        cmd.data.resize(cmd.data.size() - kMacSize);
        cmd.lc = static_cast<std::uint16_t>(cmd.data.size());
        // 18 is the 2-byte identifier and the 16-byte block decrypted below, so that decryption
        // stays within the data.
        if (spec.sm_data == SmData::block_at_2 && cmd.data.size() < 18) return Sw::bad_param;
        // Taken before the key is chosen, so without an outstanding challenge the answer is
        // no_challenge, whatever application or PIN the command names.
        std::optional<Block16> challenge = key.take_challenge();
        if (!challenge) return Sw::no_challenge;
        SmKeyChoice choice = choose_sm_key(config, state, spec, cmd);
        if (!choice.key) return choice.refusal;
        // The MAC covers the data while still encrypted, so this has to come before decryption.
        auto expected = command_mac(*choice.key, *challenge, header, cmd.data);
        if (!crypto::equal(expected.data(), mac.data(), kMacSize)) return Sw::bad_mac;
        sm_key = choice.key;
        if (spec.sm_data == SmData::block_at_2) {
            crypto::sm4_ecb(*sm_key, false, cmd.data.data() + 2, 16);
        } else if (cmd.data.size() % 16 == 0) {
            // ECB works on whole blocks; data of any other length reaches the handler as it was
            // sent.
            crypto::sm4_ecb(*sm_key, false, cmd.data.data(), cmd.data.size());
        }
    } else if (spec.sm_required) {
        // A command that requires secure messaging is refused in plain form before its handler is
        // called.
        return Sw::bad_param;
    }

    Response r;
    try {
        r = spec.fn(key, cmd);
    } catch (const std::exception&) {
        // A handler checks before it changes; this is for libcrypto failing
        // midway, so memory goes back to what the state file holds.
        if (!path.empty()) restore_saved();
        r = Sw::failed;
    }
    // After a secure command this buffer holds decrypted data, so it is wiped once the handler is
    // done with it.
    crypto::cleanse(cmd.data.data(), cmd.data.size());
    // A refusal carries its status word alone, which also skips the encryption below.
    if (r.sw != 0) r.data.clear();

    // Depends on the change, not on the status, so what a refused command changed is saved too. It
    // happens before the answer is built, so success is never reported for a change that missed
    // the file.
    if (key.is_changed() && !path.empty()) {
        try {
            save();
        } catch (const StateFileError&) {
            restore_saved();
            r = Sw::failed;
        }
    }

    if (sm_key && !r.data.empty()) {
        // The answer count L covers itself and the data; zero padding to whole blocks.
        Bytes plain;
        // With 10 data bytes L is 12 and the 12 bytes are padded to 16. With 30 data bytes L is
        // 32, already two whole blocks, and no padding is added.
        put_u16(plain, static_cast<std::uint16_t>(2 + r.data.size()));
        append(plain, r.data);
        plain.resize((plain.size() + 15) / 16 * 16, 0);
        crypto::sm4_ecb(*sm_key, true, plain.data(), plain.size());
        crypto::cleanse(r.data.data(), r.data.size());
        r.data = std::move(plain);
    }
    if (sm_key) crypto::cleanse(sm_key->data(), sm_key->size());
    // Under secure messaging the largest answer that fits is 2032 bytes encrypted, that is 2030
    // bytes of handler data.
    if (2 + r.data.size() > kMaxAnswer) r = Sw::failed;  // a handler's fault: never a cut answer
    return r;
}

void VirtualKey::Impl::record(HistoryEntry e) {
    // The observer goes first because the entry is moved into the history next.
    if (observer) observer(e);
    history.push_back(std::move(e));
    if (history.size() > kMaxHistory) history.pop_front();
}

VirtualKey::VirtualKey(Config config, std::string state_file, const Dispatch* commands)
    : impl_(std::make_unique<Impl>()) {
    impl_->commands = commands != nullptr ? commands : &dispatch_table();
    impl_->config = std::move(config);
    impl_->path = std::move(state_file);
    if (impl_->path.empty()) {
        impl_->state = State::factory(impl_->config);
    } else if (load_state_file(impl_->path, impl_->state)) {
        // Gives restore_saved a text to go back to even before the first save.
        impl_->last_saved = serialize_state(impl_->state);
    } else {
        impl_->state = State::factory(impl_->config);
        impl_->save();
    }
}

VirtualKey::~VirtualKey() = default;

bool VirtualKey::receive_report(const std::uint8_t* report, std::size_t len) {
    std::lock_guard<std::mutex> lock(impl_->m);
    Impl& k = *impl_;
    // Cleared before any check, so after a refused report no answer to an earlier command can be
    // read.
    k.answer.reset();
    Faults& faults = k.config.faults;
    if (faults.unplugged) return false;
    if (faults.failing_writes > 0) {
        // Counts down once per report; a report refused as unplugged does not use it up.
        --faults.failing_writes;
        return false;
    }
    // The shortest report accepted is 65 bytes, so the header reads and len - kDataOffset below
    // stay in range.
    if (report == nullptr || len == 0 || report_length(report[0]) != len) return false;

    const std::uint8_t* header = report + kHeaderOffset;
    Command wire;
    wire.cla = header[0];
    wire.ins = header[1];
    wire.p1 = header[2];
    wire.p2 = header[3];
    wire.lc = get_u16(header + 4);
    wire.le = get_u16(header + 6);
    wire.secure = (wire.cla & kClaSecure) != 0;
    std::size_t room = len - kDataOffset;
    // Lc is the sender's claim, so the copy is clipped to the report: ID 1 leaves 53 bytes, and
    // with Lc 60 the history gets 53 while the command is refused below.
    wire.data.assign(report + kDataOffset, report + kDataOffset + std::min<std::size_t>(wire.lc, room));

    HistoryEntry e;
    e.cla = wire.cla;
    e.ins = wire.ins;
    e.p1 = wire.p1;
    e.p2 = wire.p2;
    e.lc = wire.lc;
    e.le = wire.le;
    e.data = wire.data;
    e.redacted.assign(wire.data.size(), false);
    // Looked up before the frame is checked, so that malformed commands are redacted too.
    const CommandSpec* spec = k.commands->find(wire.ins, wire.p1);
    if (spec != nullptr) {
        // Secret bytes stay hidden whatever becomes of the command.
        if (spec->sm_data == SmData::block_at_2) redact_bytes(2, 16)(wire, e.redacted);
        if (spec->redact) spec->redact(wire, e.redacted);
    }
    // Only the history copy is zeroed; the handler still gets the real bytes from wire. The
    // redacted flags tell hidden bytes from real zeros.
    for (std::size_t i = 0; i < e.data.size(); ++i)
        if (e.redacted[i]) e.data[i] = 0;

    Response r;
    auto forced = faults.forced_status.find(wire.ins);
    // The ID must be the one that fits Lc: 51 data bytes give 63 / 64 + 1 = 1, while 52 give 64 /
    // 64 + 1 = 2.
    if (report[1] != 0 || report[2] != 0 || report[3] != 0 || wire.lc > room ||
        report[0] != report_id_for(wire.lc)) {
        r = Sw::bad_param;  // malformed: bytes 1..3 set, Lc beyond the report, or the wrong block count
    } else if (forced != faults.forced_status.end()) {
        // Comes before the test for an unknown command, so a status can be forced for an INS that
        // has no handler. No handler runs.
        r = Response::status(forced->second);
    } else if (spec == nullptr) {
        r = Sw::not_supported;
    } else {
        try {
            // wire is moved away here, so the code below reads the INS from e.
            r = k.run(*spec, std::move(wire), header);
        } catch (const std::exception&) {
            r = Sw::failed;  // libcrypto failed; nothing was changed
        }
    }

    Bytes answer;
    put_u16(answer, r.sw);
    append(answer, r.data);
    if (faults.answer_delta != 0 && (!faults.answer_delta_ins || *faults.answer_delta_ins == e.ins)) {
        if (faults.answer_delta < 0) {
            // Widened before the sign change, since negating the lowest int would overflow. A cut
            // longer than the answer empties it.
            auto cut = static_cast<std::size_t>(-static_cast<long long>(faults.answer_delta));
            answer.resize(answer.size() - std::min(answer.size(), cut));
        } else {
            answer.resize(answer.size() + static_cast<std::size_t>(faults.answer_delta), kFiller);
        }
    }
    // Taken after the fault is applied, so the claimed N follows the altered length.
    k.answer_n = answer.size();
    k.answer = std::move(answer);

    // The history shows the command's own status, even where the fault cut it out of the answer.
    // Reports refused with false above leave no entry.
    e.sw = r.sw;
    k.record(std::move(e));
    return true;
}

zeph::ReadStatus VirtualKey::read_answer(std::uint8_t* buf, std::size_t cap) {
    std::lock_guard<std::mutex> lock(impl_->m);
    Impl& k = *impl_;
    Faults& faults = k.config.faults;
    if (faults.unplugged) return zeph::ReadStatus::failed;
    if (faults.failing_reads > 0) {
        --faults.failing_reads;
        return zeph::ReadStatus::failed;
    }
    // buf[0] is an input: the ID of the report asked for.
    if (buf == nullptr || cap == 0 || buf[0] != kAnswerReportId) return zeph::ReadStatus::failed;
    if (faults.not_ready_reads > 0) {
        // Only reads with a valid buffer count here, whereas failing_reads also counts the others.
        --faults.not_ready_reads;
        return zeph::ReadStatus::not_ready;
    }
    if (!k.answer) return zeph::ReadStatus::failed;

    std::uint8_t report[kAnswerReportSize] = {};
    report[0] = kAnswerReportId;
    // N is not limited to what fits: an answer lengthened to 3000 bytes claims 3000 but carries
    // the first 2042. It is stored low byte first, so 258 becomes 2, 1.
    std::size_t n = std::min<std::size_t>(k.answer_n, 0xFFFF);
    report[4] = static_cast<std::uint8_t>(n);
    report[5] = static_cast<std::uint8_t>(n >> 8);
    if (!k.answer->empty()) std::memcpy(report + 6, k.answer->data(), std::min(k.answer->size(), kMaxAnswer));
    std::memcpy(buf, report, std::min(cap, kAnswerReportSize));
    return zeph::ReadStatus::ok;
}

std::vector<HistoryEntry> VirtualKey::history() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return {impl_->history.begin(), impl_->history.end()};
}

void VirtualKey::clear_history() {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->history.clear();
}

void VirtualKey::set_observer(std::function<void(const HistoryEntry&)> observer) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->observer = std::move(observer);
}

VirtualKey::Config VirtualKey::config() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->config;
}

Faults VirtualKey::faults() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->config.faults;
}

void VirtualKey::set_faults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->config.faults = faults;
}

void VirtualKey::update_faults(const std::function<void(Faults&)>& change) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Runs under the lock, so no report can count a fault down between the read and the write, as
    // could happen between faults() and set_faults(). The callback must not call back into this
    // key.
    change(impl_->config.faults);
}

void VirtualKey::set_next_challenge(Bytes bytes) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->scripted_challenge = std::move(bytes);
}

void VirtualKey::set_challenge(const Block16& challenge) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->state.ram.challenge = challenge;
}

void VirtualKey::inspect(const std::function<void(const State&)>& fn) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    fn(impl_->state);
}

void VirtualKey::modify(const std::function<void(State&)>& fn) {
    std::lock_guard<std::mutex> lock(impl_->m);
    fn(impl_->state);
    if (impl_->path.empty()) return;
    try {
        impl_->save();
    } catch (const StateFileError&) {
        // The saved part of the state returns to its last written form before the caller sees the
        // exception; RAM changes made by fn remain.
        impl_->restore_saved();
        throw;
    }
}

void VirtualKey::power_cycle() {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Only RAM state and the waiting answer go; faults, history and a scripted challenge stay.
    impl_->state.power_off();
    impl_->answer.reset();
}

// Needs no lock, because the path is set only in the constructor.
const std::string& VirtualKey::state_file() const { return impl_->path; }

}  // namespace vkey
