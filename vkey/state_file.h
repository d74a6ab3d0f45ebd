// The state file: the key's memory (the non-RAM part of State) as versioned
// JSON, replaced atomically so that a key killed at any moment restarts with
// either the old or the new state, never a mixture.
#pragma once

#include <stdexcept>
#include <string>

#include "vkey/state.h"

namespace vkey {

// A state file that cannot be used; the message names the file and the reason.
struct StateFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kStateFormat = "zephskf-vkey-state";
inline constexpr int kStateVersion = 1;

// The persistent part of the state as the file's text.
std::string serialize_state(const State& state);
// Parses and checks a whole file's text; throws StateFileError (naming
// `origin`) on any fault. The result's RAM is empty.
State parse_state(const std::string& text, const std::string& origin);

// Takes the file for this process until it exits, through an exclusive lock
// on `path` + ".lock": two daemons on one file would each overwrite the
// other's acknowledged changes. Throws StateFileError, naming the holder,
// when another process has it. Taking it again in this process is a no-op.
void hold_state_file(const std::string& path);

// Takes the file (hold_state_file), then loads it; throws StateFileError
// when it is held elsewhere or exists but cannot be used. Returns false,
// leaving `out` alone, when the file does not exist.
bool load_state_file(const std::string& path, State& out);
// Writes the text to a temporary file in the same directory (mode 0600),
// fsyncs it, renames it over `path` and fsyncs the directory. Throws
// StateFileError when any step fails; `path` then still holds its old text.
void write_state_file(const std::string& path, const std::string& text);

}  // namespace vkey
