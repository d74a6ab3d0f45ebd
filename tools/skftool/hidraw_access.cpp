/*
 * Finds the attached keys through sysfs, which can be read without opening the devices themselves,
 * and tells which of them this user may not open. Both public lists start from key_node_names(),
 * which collects the hidraw numbers, sorts them and keeps the nodes whose uevent text carries the
 * key's HID id. The result is a snapshot: a key plugged in or pulled out afterwards is not
 * reflected in it.
 */
#include "hidraw_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace skftool {
namespace {

// USB, vendor 6588, product 1513, as the kernel writes HID_ID.
constexpr char kKeyHidId[] = "HID_ID=0003:00006588:00001513";

// A node that vanished since the listing gives a stream that fails to open, so the loop does not
// run and the answer is false.
bool is_key(const std::string& node) {
    std::ifstream in("/sys/class/hidraw/" + node + "/device/uevent");
    std::string line;
    while (std::getline(in, line))
        if (line == kKeyHidId) return true;
    return false;
}

// The keys' hidraw nodes by number, the order the library gives them positions in.
std::vector<std::string> key_node_names() {
    std::vector<unsigned> numbers;
    if (DIR* d = ::opendir("/sys/class/hidraw")) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Accepts "hidraw" followed by one to six digits: "hidraw12" gives 12, while "hidraw"
            // alone and "hidraw1a" are passed over. The length limit of 12 also keeps std::stoul
            // and the cast to unsigned from overflowing.
            if (name.rfind("hidraw", 0) != 0 || name.size() == 6 ||
                name.find_first_not_of("0123456789", 6) != std::string::npos || name.size() > 12)
                continue;
            numbers.push_back(static_cast<unsigned>(std::stoul(name.substr(6))));
        }
        ::closedir(d);
    }
    // Sorted as numbers, since readdir has no set order and a sort by text would put hidraw10
    // before hidraw2.
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> out;
    for (unsigned n : numbers) {
        const std::string node = "hidraw" + std::to_string(n);
        if (is_key(node)) out.push_back(node);
    }
    return out;
}

}  // namespace

std::vector<std::string> key_nodes() {
    std::vector<std::string> out;
    for (const std::string& node : key_node_names()) out.push_back("/dev/" + node);
    return out;
}

std::vector<InaccessibleKey> inaccessible_keys() {
    std::vector<InaccessibleKey> out;
    for (const std::string& node : key_node_names()) {
        const std::string path = "/dev/" + node;
        // Opened for reading and writing, so a node with read permission alone counts as
        // inaccessible too.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        // Other failures, such as ENOENT for a key pulled out since the listing, are not a matter
        // of permission and are left out.
        if (errno == EACCES || errno == EPERM) out.push_back({path, "permission denied"});
    }
    return out;
}

std::string no_key_message(const std::vector<InaccessibleKey>& inaccessible) {
    std::string out;
    for (const auto& k : inaccessible)
        out += "skftool: a key is present at " + k.node + " but not accessible (" + k.reason +
               "); install the udev rule 60-zephskf.rules (see the README) and plug the key in again\n";
    return out.empty() ? "skftool: no key attached\n" : out;
}

}  // namespace skftool
