// Free TCP ports on 127.0.0.1, for helpers that must write a port into a settings file before
// a program listens on it.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace freeports_detail {

// Bound to 127.0.0.1:aPort (0: a port the system chooses); -1 when it cannot be, with the
// reason in aError for a failure other than the port being taken.
inline int BindLoopback(uint16_t aPort, std::string& aError) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        aError = std::strerror(errno);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EADDRINUSE && errno != EACCES)
            aError = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t BoundPort(int aFd, std::string& aError) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(aFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        aError = std::strerror(errno);
        return 0;
    }
    return ntohs(a.sin_port);
}

} // namespace freeports_detail

// aCount different ports, each held until all are chosen and free again on return. They are
// taken below the range from which the system gives ports to binds at port 0 and to
// connections' local ends: another process's socket cannot be given one of them between this
// choice and the program's bind. Where that range leaves too little room below it, the system
// chooses.
inline std::vector<uint16_t> FreeLoopbackPorts(int aCount) {
    namespace d = freeports_detail;
    constexpr int First = 10000, Tries = 1000;
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::vector<int> fds;
    std::vector<uint16_t> ports;
    std::string error;
    std::mt19937 random{std::random_device{}()};
    for (int i = 0; i < aCount && error.empty(); ++i) {
        int fd = -1;
        if (low - First >= 1000) {
            std::uniform_int_distribution<int> below(First, low - 1);
            for (int t = 0; t < Tries && fd < 0 && error.empty(); ++t)
                fd = d::BindLoopback(static_cast<uint16_t>(below(random)), error);
        } else {
            fd = d::BindLoopback(0, error);
        }
        if (fd < 0) {
            if (error.empty())
                error = "every port tried is taken";
            break;
        }
        fds.push_back(fd);
        const uint16_t port = d::BoundPort(fd, error);
        if (error.empty())
            ports.push_back(port);
    }
    for (int fd : fds)
        ::close(fd);
    if (!error.empty())
        throw std::runtime_error("No free port on 127.0.0.1: " + error);
    return ports;
}
