// Why no key was found, where the system can tell: a key whose node this
// user may not open is not "no key attached".
#pragma once

#include <string>
#include <vector>

namespace skftool {

// A key whose hidraw node this user may not open.
struct InaccessibleKey {
    std::string node;    // /dev/hidrawN
    std::string reason;  // "permission denied"
};
std::vector<InaccessibleKey> inaccessible_keys();
// The keys' nodes (/dev/hidrawN) in the order the library numbers the keys.
std::vector<std::string> key_nodes();

// "skftool: no key attached\n", or one line per key that is present but not
// accessible, pointing to the udev rule.
std::string no_key_message(const std::vector<InaccessibleKey>& inaccessible);

}  // namespace skftool
