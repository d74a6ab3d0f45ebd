// The open-application table: every application-level call checks its handle
// against it before anything is sent.
#pragma once

#include "frame/process.h"

namespace zeph {

// The application record behind h, or nullptr when h is not an open
// application of this process (the caller answers 0x0A00002B).
HandleRecord* find_open_application(Process& p, const void* h);

// Enters a freshly opened application handle: the first empty slot, ageing
// the occupied slots walked over; failing that, the slot of age 0 or else the
// oldest slot is replaced, so an open that succeeds always gives a usable handle.
void enter_application(Process& p, const HandleRecord* app);

// Removes h from the table if it is there.
void forget_application(Process& p, const void* h);

}  // namespace zeph
