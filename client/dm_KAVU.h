// The client's data module: the session engine, its two loggers and two timers, the
// connection settings read at every open, the link check and reconnect, the callback log
// lines and the list of automation objects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/term/LogTerm.h"
#include "platform/core/DateTime.h"
#include "platform/core/Sync.h"
#include "platform/gui/Timer.h"
#include "platform/protect/Protect.h"
#include "protocol/KAVUClient.h"

class TMemIniFile;

// The data module's view of an automation object; the automation layer implements it.
class TAutoKAVUObject {
public:
    virtual ~TAutoKAVUObject() = default;
    // After every open and close of the session, under the data module's lock.
    virtual void ConnectionChanged() = 0;
    // The data module destroys the objects still listed when it goes: it takes them off its
    // list and asks each for this call under its lock, then makes the calls outside it. A
    // call destroys its object once and stays safe when the object has gone meanwhile (its
    // client released it), doing nothing then.
    virtual std::function<void()> Destroyer() const = 0;
};

// Signalled once the data module exists (manual reset, unsignalled at start); automation
// objects created before it wait on it. Reset when the data module goes.
extern TEvent DataModuleReady;

class TKAVUDM : public TComponent {
public:
    // Creates the components as the resource gives them, then runs DataModuleCreate.
    explicit TKAVUDM(TComponent* AOwner);
    ~TKAVUDM() override;
    // Runs DataModuleDestroy while the components are still whole.
    void BeforeDestruction() noexcept override;

    TFileTermLogger* HTTPLogger = nullptr;
    TTimer* Timer1 = nullptr;
    TTimer* Timer2 = nullptr;
    TKAVUClient* KAVUClient = nullptr;
    TFileTermLogger* Logger = nullptr;

    // One application-log entry on channel 1 with an empty log name. Any thread.
    void Log(const std::string& S);
    // Checks the request connection and, with aInquire, the link; on a failure closes and
    // reopens the session. Raises what the reopen raises. Main thread.
    void CheckConnection(bool aInquire);
    void NotifyAutoObjects();

    // For the automation objects; any thread. Add lists the object and counts one connect
    // request; Remove takes it off the list when it is still there.
    void AddAutoObject(TAutoKAVUObject* aObject);
    void RemoveAutoObject(TAutoKAVUObject* aObject);
    int AutoObjectCount() const;
    int ConnectRequests() const;

    // For the main window ("&Connect" cancels a pending reconnect). Main thread.
    bool ReconnectPending() const noexcept { return FReconnectPending; }
    void SetReconnectPending(bool aValue) noexcept { FReconnectPending = aValue; }
    // What the last open read; main thread.
    int32_t ReconnectTimeout() const noexcept { return FReconnectTimeout; }
    int32_t InquireLinkTimeout() const noexcept { return FInquireLinkTimeout; }
    TDateTime ConnectTime() const noexcept { return FConnectTime; }

    // Event handlers.
    void DataModuleCreate(TObject* Sender);
    void DataModuleDestroy(TObject* Sender);
    void Timer1Timer(TObject* Sender);
    void Timer2Timer(TObject* Sender);
    void KAVUClientBeforeOpen(TConnection* Sender);
    void KAVUClientAfterOpen(TConnection* Sender);
    void KAVUClientAfterClose(TConnection* Sender);
    void KAVUClientFormatLog(TComponent* Sender, uint8_t aChannel, std::string& aText);
    void KAVUClientError(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                         const std::string& aType, int32_t aErrCode);
    void KAVUClientAccepted(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                            const std::string& aPhn, int32_t aErrCode);
    void KAVUClientReceipt(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                           const std::string& aPhn, TDateTime aSCTS, TDateTime aDelivered);
    void KAVUClientReceive(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                           const std::string& aPhn, const std::string& aAppPhn, uint8_t aDCS,
                           uint8_t aESM, bool aBinary, const std::string& aContent,
                           TDateTime aSCTS);
    void KAVUClientReceiveWAP(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                              const std::string& aPhn, const std::string& aHttpHeader,
                              const std::string& aContent, std::string& aRespContentType,
                              bool& aBinary, std::string& aRespContent);
    void KAVUClientReceiptMMS(TKAVUClient* Sender, TIdPeerThread& AThread, const std::string& aId,
                              const std::string& aPhn);
    void KAVUClientReceiveMMSXML(TKAVUClient* Sender, TIdPeerThread& AThread,
                                 const std::string& aId, const std::string& aFrom,
                                 const std::string& aTo, const std::string& aCC,
                                 const std::string& aBCC, const std::string& aContent);

private:
    TDateTime FConnectTime = 0;
    int32_t FReconnectTimeout = 0;
    int32_t FInquireLinkTimeout = 0;
    bool FBusy = false;
    uint8_t FLastLogChannel = 0;                // under FLock
    std::vector<TAutoKAVUObject*> FAutoObjects; // under FLock; not owned
    int32_t FConnectRequests = 0;               // under FLock
    bool FReconnectPending = false;
    // MonotonicMs() from which the reconnect delay runs: taken when the reconnect is
    // scheduled and again before each attempt, so attempts come one delay apart.
    int64_t FReconnectTick = 0;
    mutable TCriticalSection FLock;
};

// The one data module, from its creation to its destruction.
extern TKAVUDM* KAVUDM;

// The status bar's text for a session of age aAge (days): "%d d ", "%d h ", "%d min ", "%d s",
// each part only when it is not 0.
std::string SessionAgeText(TDateTime aAge);

// The loaded settings file; raises when none is loaded.
TMemIniFile& ClientSettings();

// Sections and keys of the settings file that the client reads.
extern const char* const SectionClient; // "KAVU-Client"
extern const char* const SectionKAVU;   // "KAVU"
