// Connects from a bound local address while every port of the system's range is taken. Each
// case runs in a thread of its own moved into a network namespace of its own (namespaces are
// per thread): there the range can be made tiny and nothing else takes ports.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

using namespace httptest;

namespace {

// Two listeners and two connections take every port of this range.
constexpr uint16_t kRangeFirst = 40000;
constexpr uint16_t kRangeLast = 40003;
// Outside the range; nothing but the test runs in its namespace, so nothing else holds it.
constexpr uint16_t kOwnPort = 40100;
// Per namespace: opened by a thread, it is the one of that thread's namespace.
const char* const kRangeFile = "/proc/sys/net/ipv4/ip_local_port_range";

class TFd {
public:
    explicit TFd(int aFd) noexcept : FFd(aFd) {}
    ~TFd() {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Fd() const noexcept { return FFd; }

private:
    int FFd;
};

// The socket address of an IPv4 or IPv6 literal.
struct TSockAddr {
    sockaddr_storage Storage{};
    socklen_t Length = sizeof Storage;

    TSockAddr() = default;
    TSockAddr(const std::string& aIP, uint16_t aPort) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&Storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&Storage);
        if (::inet_pton(AF_INET, aIP.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(aPort);
            Length = sizeof *v4;
        } else if (::inet_pton(AF_INET6, aIP.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(aPort);
            Length = sizeof *v6;
        }
    }
    sockaddr* Get() noexcept { return reinterpret_cast<sockaddr*>(&Storage); }
    int Family() const noexcept { return Storage.ss_family; }
    uint16_t Port() const noexcept {
        return ntohs(Family() == AF_INET
                         ? reinterpret_cast<const sockaddr_in*>(&Storage)->sin_port
                         : reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_port);
    }
    std::string IP() const {
        char text[INET6_ADDRSTRLEN] = {};
        const void* a = Family() == AF_INET
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr)
                            : static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr);
        return ::inet_ntop(Family(), a, text, sizeof text) != nullptr ? text : "";
    }
};

std::string ReadText(const char* aPath) {
    TFd f(::open(aPath, O_RDONLY | O_CLOEXEC));
    char buf[256];
    const ssize_t n = f.Fd() < 0 ? -1 : ::read(f.Fd(), buf, sizeof buf);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

bool WriteText(const char* aPath, const std::string& aText) {
    TFd f(::open(aPath, O_WRONLY | O_CLOEXEC));
    return f.Fd() >= 0 &&
           ::write(f.Fd(), aText.data(), aText.size()) == static_cast<ssize_t>(aText.size());
}

std::string LinkTarget(const char* aPath) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(aPath, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool LoopbackUp() {
    TFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq r{};
    std::memcpy(r.ifr_name, "lo", 3);
    if (s.Fd() < 0 || ::ioctl(s.Fd(), SIOCGIFFLAGS, &r) != 0)
        return false;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    return ::ioctl(s.Fd(), SIOCSIFFLAGS, &r) == 0;
}

// Runs aBody in a thread of its own, in a new network namespace with its loopback up and the
// port range narrowed to kRangeFirst..kRangeLast; the thread is joined before this returns.
// Returns why the namespace cannot be made here (empty when aBody ran).
std::string InOwnNamespace(const std::function<void()>& aBody) {
    std::string skip;
    std::jthread([&] {
        try {
            if (::unshare(CLONE_NEWNET) != 0) {
                const int e = errno;
                if (e == EPERM)
                    skip = "a network namespace of the test's own needs CAP_SYS_ADMIN";
                else
                    ADD_FAILURE() << "unshare: " << std::strerror(e);
                return;
            }
            // /proc/self is the process's first thread, which stays in the host's namespace.
            ASSERT_NE(LinkTarget("/proc/thread-self/ns/net"), LinkTarget("/proc/self/ns/net"));
            ASSERT_TRUE(LoopbackUp()) << std::strerror(errno);
            ASSERT_TRUE(WriteText(kRangeFile,
                                  std::to_string(kRangeFirst) + " " + std::to_string(kRangeLast)))
                << std::strerror(errno);
            ASSERT_EQ(ReadText(kRangeFile),
                      std::to_string(kRangeFirst) + "\t" + std::to_string(kRangeLast));
            aBody();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception";
        }
    }).join();
    return skip;
}

// A listener on aIP at a port the system chooses (aPort), or -1.
int Listener(const std::string& aIP, uint16_t& aPort) {
    TSockAddr a(aIP, 0);
    const int fd = ::socket(a.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, a.Get(), a.Length) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, a.Get(), &a.Length) != 0) {
        ::close(fd);
        return -1;
    }
    aPort = a.Port();
    return fd;
}

TEST(HttpBindTest, BoundAddressConnectsWhenEveryPortIsTakenAndAnOwnPortIsKept) {
    const struct {
        const char* IP;
        uint16_t BoundPort;
    } cases[] = {{"127.0.0.1", 0}, {"::1", 0}, {"127.0.0.1", kOwnPort}, {"::1", kOwnPort}};
    const std::string hostRange = ReadText(kRangeFile);
    ASSERT_FALSE(hostRange.empty());
    for (const auto& c : cases) {
        const std::string ip = c.IP;
        if (ip.find(':') != std::string::npos && !HasIPv6Loopback())
            continue;
        const std::string skip = InOwnNamespace([&] {
            SCOPED_TRACE(testing::Message() << c.IP << " port " << c.BoundPort);
            uint16_t portA = 0;
            uint16_t portB = 0;
            TFd a(Listener(ip, portA));
            TFd b(Listener(ip, portB));
            ASSERT_GE(a.Fd(), 0) << std::strerror(errno);
            ASSERT_GE(b.Fd(), 0) << std::strerror(errno);
            TSockAddr toA(ip, portA);
            TFd first(::socket(toA.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
            TFd second(::socket(toA.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_EQ(::connect(first.Fd(), toA.Get(), toA.Length), 0) << std::strerror(errno);
            ASSERT_EQ(::connect(second.Fd(), toA.Get(), toA.Length), 0) << std::strerror(errno);

            // No port is left for a bind that must choose one.
            TSockAddr local(ip, 0);
            TFd probe(::socket(local.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int bound = ::bind(probe.Fd(), local.Get(), local.Length);
            const int bindError = errno;
            ASSERT_NE(bound, 0);
            ASSERT_EQ(bindError, EADDRINUSE) << std::strerror(bindError);

            TComponentPtr<TIdHTTP> client{new TIdHTTP(nullptr)};
            client->SetBoundIP(ip);
            client->SetBoundPort(c.BoundPort);
            client->SetHost(ip);
            client->SetPort(portB);
            client->SetConnectTimeout(kWaitMs);
            try {
                client->Connect();
            } catch (const ESocketError& e) {
                FAIL() << e.Message();
            }
            EXPECT_TRUE(client->Connected());
            pollfd p{b.Fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
            TSockAddr peer;
            TFd accepted(::accept4(b.Fd(), peer.Get(), &peer.Length, SOCK_CLOEXEC));
            ASSERT_GE(accepted.Fd(), 0) << std::strerror(errno);
            EXPECT_EQ(peer.IP(), ip);
            if (c.BoundPort != 0) {
                EXPECT_EQ(peer.Port(), c.BoundPort);
            } else {
                // The port of a connection to A: the peer makes the connection another.
                TSockAddr one;
                TSockAddr two;
                ASSERT_EQ(::getsockname(first.Fd(), one.Get(), &one.Length), 0);
                ASSERT_EQ(::getsockname(second.Fd(), two.Get(), &two.Length), 0);
                EXPECT_TRUE(peer.Port() == one.Port() || peer.Port() == two.Port())
                    << peer.Port() << " " << one.Port() << " " << two.Port();
            }
        });
        if (!skip.empty())
            GTEST_SKIP() << skip;
    }
    EXPECT_EQ(ReadText(kRangeFile), hostRange);
}

} // namespace
