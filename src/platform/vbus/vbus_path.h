// Where vkeyd listens by default, one socket per user. vkeyd and the virtual
// bus client must agree on it, so both take it from here.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zeph::vbus {

// $XDG_RUNTIME_DIR/zephskf when that is set to an absolute path, else
// /tmp/zephskf-<uid>. vkeyd creates it 0700.
inline std::string default_socket_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/zephskf";
    return "/tmp/zephskf-" + std::to_string(::getuid());
}

inline std::string default_socket_path() { return default_socket_dir() + "/vkeyd.sock"; }

}  // namespace zeph::vbus
