// What stops a command: a code the library returned, or the tool's own refusal.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "zephskf/skf.h"

namespace skftool {

// A library call that returned an error code.
struct SkfError : std::runtime_error {
    SkfError(std::string function, ULONG code);
    std::string function;
    ULONG code;
    std::optional<ULONG> retries;  // PIN tries left, when the key told
};

// Anything else that stops a command: bad input, a signature that does not verify.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The user cancelled at a prompt (Ctrl-C, Ctrl-D): exit status 130, as for SIGINT.
struct Cancelled : ToolError {
    using ToolError::ToolError;
};

// An argument or option the command cannot use: exit status 2, as CLI11's own.
struct UsageError : ToolError {
    using ToolError::ToolError;
};

}  // namespace skftool
