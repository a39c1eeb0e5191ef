/*
 * Stands in for the telephony line API inside the process, behaving as a system without line
 * devices. One process-wide TState, guarded by its mutex, holds the registrations, queued scripted
 * results, system error texts and a log of calls. lineInitialize and lineShutdown take from their
 * queue first, then register or end a handle, and log each call. The LineStandIn functions let
 * tests script results, read the log and the registrations, and fire a registered callback; Reset
 * returns everything to its starting state.
 */
#include "platform/telephony/LineApi.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace {

struct TState {
    std::mutex Lock;
    // Handles start at 1 and 0 is never given out, so 0 can mean no handle.
    HLINEAPP NextApp = 1;
    std::map<HLINEAPP, LINECALLBACK> Apps;
    std::deque<int32_t> InitializeResults;
    std::deque<int32_t> ShutdownResults;
    std::map<uint32_t, std::string> SystemTexts;
    std::vector<LineStandIn::TCall> Calls;
};

// A function-local static is built on first use, so the API works before any other static is
// ready.
TState& State() {
    static TState state;
    return state;
}

std::optional<int32_t> TakeScripted(std::deque<int32_t>& aResults) {
    if (aResults.empty())
        return std::nullopt;
    int32_t r = aResults.front();
    aResults.pop_front();
    return r;
}

// Codes with the high bit set, such as the LINEERR values, become negative results, which callers
// read as failure.
int32_t Code(uint32_t aCode) {
    return static_cast<int32_t>(aCode);
}

} // namespace

int32_t lineInitialize(HLINEAPP* lphLineApp, void* hInstance, LINECALLBACK lpfnCallback,
                       const char* lpszAppName, uint32_t* lpdwNumDevs) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    LineStandIn::TCall call{"lineInitialize", 0, hInstance, lpszAppName ? lpszAppName : "", 0};
    std::optional<int32_t> scripted = TakeScripted(s.InitializeResults);
    // A negative scripted result wins even over null pointers; a non-negative one is still taken
    // from the queue when the pointer check then fails.
    if (scripted && *scripted < 0)
        call.Result = *scripted;
    else if (!lphLineApp || !lpfnCallback || !lpdwNumDevs)
        call.Result = Code(LINEERR_INVALPOINTER);
    else {
        HLINEAPP app = s.NextApp++;
        // After 0xFFFFFFFF is given out the counter wraps to 0, which is skipped to 1.
        if (s.NextApp == 0)
            s.NextApp = 1;
        s.Apps[app] = lpfnCallback;
        *lphLineApp = app;
        *lpdwNumDevs = 0;
        call.LineApp = app;
        call.Result = scripted.value_or(0);
    }
    s.Calls.push_back(call);
    return call.Result;
}

int32_t lineShutdown(HLINEAPP hLineApp) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    LineStandIn::TCall call{"lineShutdown", hLineApp, nullptr, "", 0};
    std::optional<int32_t> scripted = TakeScripted(s.ShutdownResults);
    if (scripted && *scripted < 0)
        call.Result = *scripted;
    else if (s.Apps.erase(hLineApp) == 0)
        call.Result = Code(LINEERR_INVALAPPHANDLE);
    else
        call.Result = scripted.value_or(0);
    s.Calls.push_back(call);
    return call.Result;
}

std::string lineSystemErrorText(uint32_t aNumber) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    auto it = s.SystemTexts.find(aNumber);
    return it == s.SystemTexts.end() ? std::string() : it->second;
}

namespace LineStandIn {

// NextApp goes back to 1, so handles restart from 1 after each Reset.
void Reset() {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.NextApp = 1;
    s.Apps.clear();
    s.InitializeResults.clear();
    s.ShutdownResults.clear();
    s.SystemTexts.clear();
    s.Calls.clear();
}

void ScriptInitialize(int32_t aResult) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.InitializeResults.push_back(aResult);
}

void ScriptShutdown(int32_t aResult) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.ShutdownResults.push_back(aResult);
}

void SetSystemErrorText(uint32_t aNumber, const std::string& aText) {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    s.SystemTexts[aNumber] = aText;
}

std::vector<TCall> Calls() {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    // A copy is returned, so the caller can read it without holding the lock.
    return s.Calls;
}

std::vector<HLINEAPP> OpenLineApps() {
    TState& s = State();
    std::lock_guard<std::mutex> guard(s.Lock);
    std::vector<HLINEAPP> apps;
    // Taken from a std::map, so the handles come in ascending order.
    for (const auto& entry : s.Apps)
        apps.push_back(entry.first);
    return apps;
}

bool DeliverCallback(HLINEAPP aLineApp, uint32_t aDevice, uint32_t aMessage,
                     TLineInstance aInstance, uint32_t aParam1, uint32_t aParam2,
                     uint32_t aParam3) {
    // The pointer is copied under the lock and called only after the lock is released.
    LINECALLBACK callback = nullptr;
    {
        TState& s = State();
        std::lock_guard<std::mutex> guard(s.Lock);
        auto it = s.Apps.find(aLineApp);
        if (it == s.Apps.end())
            return false;
        callback = it->second;
    }
    // Outside the lock: the callback may call the API again.
    callback(aDevice, aMessage, aInstance, aParam1, aParam2, aParam3);
    return true;
}

} // namespace LineStandIn
