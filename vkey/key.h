// What a command handler works on: the key's state and configuration, its
// challenge and random source, and the mark that the state must be saved.
// Handlers run one at a time, with the key's lock held.
#pragma once

#include <cstddef>
#include <optional>

#include "vkey/bytes.h"
#include "vkey/config.h"
#include "vkey/state.h"

namespace vkey {

class Key {
public:
    Key(const Config& config, State& state, Bytes& scripted_challenge)
        : config_(config), state_(state), scripted_(scripted_challenge) {}

    const Config& config() const { return config_; }
    State& state() { return state_; }

    // The challenge outstanding, which this call uses up; nullopt when there
    // is none. Every command that checks a challenge takes it this way, also
    // when the check then fails.
    std::optional<Block16> take_challenge();

    // A get challenge's answer: n fresh random bytes (the test's scripted
    // bytes first, when set), whose first 16 (zero-padded) become the
    // challenge outstanding.
    Bytes new_challenge(std::size_t n);

    void random(std::uint8_t* p, std::size_t n);

    // The persistent part of the state changed: it goes to the state file
    // before the answer is given.
    void changed() { changed_ = true; }
    bool is_changed() const { return changed_; }

private:
    const Config& config_;
    State& state_;
    Bytes& scripted_;
    bool changed_ = false;
};

}  // namespace vkey
