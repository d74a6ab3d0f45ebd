// The socket plumbing vkeyd and its control client share.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkey {

std::string errno_text();

bool write_all(int fd, const std::uint8_t* p, std::size_t n);
// The number of bytes read before the peer closed or an error came.
std::size_t read_up_to(int fd, std::uint8_t* p, std::size_t n);
// True when the peer has closed its end (it may have died with data still queued).
bool hung_up(int fd);
// One length-prefixed frame of at most `max` bytes into `body`.
bool read_frame(int fd, std::vector<std::uint8_t>& body, std::uint32_t max, std::string& error);

bool sockaddr_for(const std::string& path, sockaddr_un& addr);
// The uid owning the other end of a loopback TCP connection.
bool tcp_peer_uid(int fd, uid_t& uid);
// This user or root: whom the daemon serves, and whom its clients trust.
bool trusted_uid(uid_t uid);

}  // namespace vkey
