// Internal to platform/http. What the system tells of a TCP socket beyond reads and writes;
// apart, since the system's TCP header cannot stand beside the C library's.
#pragma once

#include <cstdint>

namespace kavu_http {

// The bytes of the peer's that have arrived on a connected TCP socket, read or not, its end
// (FIN) counting as one. False where the system does not tell.
bool SocketBytesReceived(int aFd, uint64_t& aBytes) noexcept;

} // namespace kavu_http
