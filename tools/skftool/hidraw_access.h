// Why no key was found, where the system can tell: a key whose node this
// user may not open is not "no key attached".
#pragma once

#include <string>

namespace skftool {

// "skftool: no key attached\n", or one line per key that is present but not
// accessible, pointing to the udev rule.
std::string no_key_message();

}  // namespace skftool
