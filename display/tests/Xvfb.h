// An X server of the test program's own: Xvfb on a display number it chooses itself
// (-displayfd), ended with the object and, should the program die first, by the kernel.
#pragma once

#include <string>
#include <sys/types.h>

class TXvfb {
public:
    // Starts Xvfb and waits, at most aTimeoutMs, until it serves. Call it before any thread
    // exists. When it cannot start, Display() is empty and Problem() says why.
    explicit TXvfb(int aTimeoutMs);
    // Ends the server and waits for it.
    ~TXvfb();
    TXvfb(const TXvfb&) = delete;
    TXvfb& operator=(const TXvfb&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& Display() const noexcept { return FDisplay; }
    const std::string& Problem() const noexcept { return FProblem; }

private:
    void Stop() noexcept;

    pid_t FPid = -1;
    std::string FDisplay;
    std::string FProblem;
};
