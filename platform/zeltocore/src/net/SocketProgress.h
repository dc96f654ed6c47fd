// SocketProgress.h: how far the peer has taken what a TCP socket sent.
#pragma once

#include <cstdint>
#include <optional>

namespace zelto::net {

// The bytes the peer has acknowledged on this connected TCP socket since it
// opened (the kernel's count), or nothing where the kernel does not say.
// Kept in a file of its own: the kernel's TCP header and the C library's
// cannot be included together, and Asio brings in the latter.
std::optional<uint64_t> BytesAckedByPeer(int fd);

}  // namespace zelto::net
