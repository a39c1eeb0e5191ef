/*
 * Asks the kernel's TCP_INFO for the count of bytes received on a socket.
 */
#include "platform/http/HttpSocketInfo.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kavu_http {

bool SocketBytesReceived(int aFd, uint64_t& aBytes) noexcept {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A reply too short to hold the field gives false.
    if (::getsockopt(aFd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    aBytes = info.tcpi_bytes_received;
    return true;
}

} // namespace kavu_http
