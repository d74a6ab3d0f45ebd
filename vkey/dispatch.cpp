/*
 * Files command specs under their INS and finds them again by INS and P1. dispatch_table builds
 * the one shared table on its first call, so a clash between registrations throws there.
 */
#include "vkey/dispatch.h"

#include <stdexcept>
#include <string>

namespace vkey {

Redactor redact_bytes(std::size_t from, std::size_t count) {
    return [from, count](const Command&, std::vector<bool>& secret) {
        // Written as i - from < count because from + count could overflow for a huge count. Data
        // shorter than from has nothing marked.
        for (std::size_t i = from; i < secret.size() && i - from < count; ++i) secret[i] = true;
    };
}

Redactor redact_all() {
    return [](const Command&, std::vector<bool>& secret) { secret.assign(secret.size(), true); };
}

void Dispatch::add(CommandSpec spec) {
    if (spec.fn == nullptr) throw std::logic_error(std::string("command without handler: ") + spec.name);
    for (const auto& s : by_ins_[spec.ins]) {
        // Two specs without p1 compare equal as well, so an INS has at most one catch-all.
        if (s.p1 == spec.p1) {
            throw std::logic_error("INS 0x" + to_hex(&spec.ins, 1) + " registered twice (" + s.name + ", " +
                                   spec.name + ")");
        }
    }
    by_ins_[spec.ins].push_back(std::move(spec));
}

const CommandSpec* Dispatch::find(std::uint8_t ins, std::uint8_t p1) const {
    const CommandSpec* any = nullptr;
    for (const auto& s : by_ins_[ins]) {
        if (s.p1 == p1) return &s;
        // Only remembered, since an exact P1 may still follow.
        if (!s.p1) any = &s;
    }
    return any;
}

// One line per family.
void register_all(Dispatch& d) {
    register_frame(d);
    register_device(d);
    register_application(d);
    register_pin(d);
    register_file(d);
    register_symmetric(d);
    register_sm2(d);
    register_container(d);
    register_rsa(d);
}

const Dispatch& dispatch_table() {
    static const Dispatch table = [] {
        Dispatch d;
        register_all(d);
        return d;
    }();
    return table;
}

}  // namespace vkey
