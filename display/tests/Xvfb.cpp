#include "display/tests/Xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStopWaitMs = 5000;

int MsLeft(Clock::time_point aDeadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// What the server wrote to its error output, for the reason it gave up.
std::string Tail(int aFd) {
    char buf[2048];
    const ssize_t n = ::pread(aFd, buf, sizeof buf, 0);
    std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

TXvfb::TXvfb(int aTimeoutMs) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        FProblem = std::string("no pipe: ") + std::strerror(errno);
        return;
    }
    // The server's error output goes to a file without a name, read when it gives up.
    char logName[] = "/tmp/kavu_xvfb_XXXXXX";
    const int log = ::mkostemp(logName, O_CLOEXEC);
    if (log >= 0)
        ::unlink(logName);

    // Everything the child needs is made before the fork: it only calls what is safe there.
    const std::string readyFd = std::to_string(ready[1]);
    std::vector<std::string> args = {"Xvfb",         "-displayfd", readyFd, "-screen", "0",
                                     "1280x1024x24", "-nolisten",  "tcp",   "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const char execFailed[] = "cannot run Xvfb\n";
    const pid_t parent = ::getpid();

    FPid = ::fork();
    if (FPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        ::fcntl(ready[1], F_SETFD, 0); // the server writes its display number here
        ::execvp(argv[0], argv.data());
        if (::write(STDERR_FILENO, execFailed, sizeof execFailed - 1) < 0) {
            // Nothing more can be said.
        }
        ::_exit(127);
    }
    ::close(ready[1]);
    if (FPid < 0) {
        FProblem = std::string("cannot fork: ") + std::strerror(errno);
        ::close(ready[0]);
        if (log >= 0)
            ::close(log);
        return;
    }

    // The server writes its display number and a line break once it accepts clients.
    const auto deadline = Clock::now() + std::chrono::milliseconds(aTimeoutMs);
    std::string number;
    bool ended = false;
    while (!ended) {
        pollfd p = {ready[0], POLLIN, 0};
        const int n = ::poll(&p, 1, MsLeft(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char c;
        const ssize_t got = ::read(ready[0], &c, 1);
        if (got <= 0 || c == '\n')
            ended = true;
        else
            number += c;
    }
    ::close(ready[0]);
    if (ended && !number.empty()) {
        FDisplay = ":" + number;
    } else {
        const std::string said = log >= 0 ? Tail(log) : std::string();
        FProblem = ended ? "Xvfb ended before it served a display"
                         : "Xvfb served no display within " + std::to_string(aTimeoutMs) + " ms";
        if (!said.empty())
            FProblem += " (" + said + ")";
        Stop();
    }
    if (log >= 0)
        ::close(log);
}

TXvfb::~TXvfb() {
    Stop();
}

void TXvfb::Stop() noexcept {
    if (FPid <= 0)
        return;
    ::kill(FPid, SIGTERM);
    // A bounded wait for its end; one that does not end in time is killed.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
    bool ended = false;
    if (pidfd >= 0) {
        pollfd p = {pidfd, POLLIN, 0};
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
        int n;
        while ((n = ::poll(&p, 1, MsLeft(deadline))) < 0 && errno == EINTR) {
        }
        ended = n > 0;
        ::close(pidfd);
    }
    if (!ended)
        ::kill(FPid, SIGKILL);
    while (::waitpid(FPid, nullptr, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
    FDisplay.clear();
}
