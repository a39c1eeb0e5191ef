// Locks, events and the millisecond clocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Re-entrant lock, as the platform's critical section is.
class TCriticalSection {
public:
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    // BasicLockable, for std::lock_guard and std::unique_lock.
    void lock() { FMutex.lock(); }
    void unlock() { FMutex.unlock(); }

private:
    std::recursive_mutex FMutex;
};

enum class TWaitResult { wrSignaled, wrTimeout };

// An event that threads wait on; manual reset keeps it set until ResetEvent.
class TEvent {
public:
    explicit TEvent(bool aManualReset = true, bool aInitialState = false)
        : FManualReset(aManualReset), FSet(aInitialState) {}
    void SetEvent();
    void ResetEvent();
    // aTimeoutMs < 0 waits without a limit.
    TWaitResult WaitFor(int64_t aTimeoutMs = -1);

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FManualReset;
    bool FSet;
};

// Milliseconds of a monotonic clock; never wraps. Elapsed times are measured with it.
int64_t MonotonicMs();
// The platform's 32-bit millisecond tick count (wraps after about 49.7 days).
uint32_t GetTickCount();
