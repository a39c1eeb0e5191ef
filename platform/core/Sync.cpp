/*
 * Implements the event as a flag guarded by a mutex with a condition variable, and the millisecond
 * clocks on steady_clock.
 */
#include "platform/core/Sync.h"

void TEvent::SetEvent() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Already set: nobody waits (a waiter would have woken, or taken it), so there is
        // nobody to wake.
        if (FSet)
            return;
        FSet = true;
    }
    // Waiters are notified after the lock is released. Manual reset wakes every waiter, while auto
    // reset wakes one, since only one can consume the flag.
    if (FManualReset)
        FCond.notify_all();
    else
        FCond.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSet = false;
}

TWaitResult TEvent::WaitFor(int64_t aTimeoutMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (aTimeoutMs < 0)
        FCond.wait(lock, [this] { return FSet; });
    else if (!FCond.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [this] { return FSet; }))
        return TWaitResult::wrTimeout;
    // Auto reset consumes the signal, so one SetEvent releases one waiter.
    if (!FManualReset)
        FSet = false;
    return TWaitResult::wrSignaled;
}

int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t GetTickCount() {
    // Truncates modulo 2^32.
    return static_cast<uint32_t>(MonotonicMs());
}
