// Free TCP ports on 127.0.0.1 that the system chooses, for helpers that must write a port
// into a settings file before a program listens on it.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// aCount different ports, each held until all are chosen and free again on return.
inline std::vector<uint16_t> FreeLoopbackPorts(int aCount) {
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    std::string error;
    for (int i = 0; i < aCount && error.empty(); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::strerror(errno);
            break;
        }
        fds.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            error = std::strerror(errno);
        else
            ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds)
        ::close(fd);
    if (!error.empty())
        throw std::runtime_error("No free port on 127.0.0.1: " + error);
    return ports;
}
