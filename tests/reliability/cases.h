// Every export that talks to the key, as one call with realistic arguments
// on the rig's objects and caller buffers of the sizes the interface
// documents. `prepare` brings the key to where the call makes sense (an
// operation started, a handle made) and is not part of the case.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reliability/rig.h"

namespace zeph::rel {

struct Case {
    std::string name;
    std::function<void(Rig&)> prepare;  // may be empty
    std::function<ULONG(Rig&, Guards&)> call;
};

std::vector<Case> export_cases();

}  // namespace zeph::rel
