// The telephony line API as the line component uses it: registering an application with
// lineInitialize, ending it with lineShutdown, and the line callback through which the API
// reports events. This machine has no telephony service, so the API behaves as a system
// without any line device; tests script its results and deliver callbacks by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using HLINEAPP = uint32_t;
// The value an application registered with a line to be told apart in the callback; wide
// enough to hold an address.
using TLineInstance = uintptr_t;

// Device, message, instance and three parameters, as the API passes them.
using LINECALLBACK = void (*)(uint32_t hDevice, uint32_t dwMessage, TLineInstance dwInstance,
                              uint32_t dwParam1, uint32_t dwParam2, uint32_t dwParam3);

// Failure codes of the API that the stand-in itself returns.
enum : uint32_t {
    LINEERR_INVALAPPHANDLE = 0x80000014,
    LINEERR_INVALPOINTER = 0x80000035,
};

// Registers the application; writes its handle and the number of line devices (0 here).
// 0 or above is success, a negative result a failure code.
int32_t lineInitialize(HLINEAPP* lphLineApp, void* hInstance, LINECALLBACK lpfnCallback,
                       const char* lpszAppName, uint32_t* lpdwNumDevs);
// Ends the registration of a handle that lineInitialize gave.
int32_t lineShutdown(HLINEAPP hLineApp);

// The system's text for a telephony failure number, as the system stores it (trailing blanks,
// line breaks and full stops included); empty when it has none, which is always so here
// unless a test gives one.
std::string lineSystemErrorText(uint32_t aNumber);

// Control of the stand-in for tests. Thread-safe; callbacks run on the delivering thread.
namespace LineStandIn {

struct TCall {
    std::string Function; // "lineInitialize" or "lineShutdown"
    HLINEAPP LineApp = 0; // the handle given or passed
    void* Instance = nullptr;
    std::string AppName;
    int32_t Result = 0;
};

// Forgets every registration, scripted result, system text and recorded call.
void Reset();
// The next call of the function returns aResult instead of doing its work; a negative result
// writes nothing, a result of 0 or above registers (or ends the registration) as usual and
// returns aResult. Scripted results are used in the order given.
void ScriptInitialize(int32_t aResult);
void ScriptShutdown(int32_t aResult);
// Gives the system a text for a failure number (see lineSystemErrorText).
void SetSystemErrorText(uint32_t aNumber, const std::string& aText);
// Every call made since the last Reset, in order.
std::vector<TCall> Calls();
// Handles registered and not yet ended.
std::vector<HLINEAPP> OpenLineApps();
// Calls the callback registered for aLineApp with the six values; false when aLineApp is not
// registered.
bool DeliverCallback(HLINEAPP aLineApp, uint32_t aDevice, uint32_t aMessage,
                     TLineInstance aInstance, uint32_t aParam1, uint32_t aParam2, uint32_t aParam3);

} // namespace LineStandIn
