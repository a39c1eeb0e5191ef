// The external application's end of the KAVU protocol: requests to the game platform over
// one keep-alive HTTP(S) connection, the platform's callbacks on an HTTP(S) server of its own.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/Logger.h"
#include "platform/core/DateTime.h"
#include "platform/core/Sync.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"
#include "protocol/KAVURoutines.h"
#include "protocol/KAVUXML.h"

class TKAVUClient;

// The server software text, also sent as the client's User-Agent.
extern const char* const KAVUServerSoftware; // "KAVU component library 1.00"
extern const char* const KAVUContentType;    // "text/xml charset=utf-8"

// HTTP version texts by the request client's protocol version.
extern const char* const ProtocolVersionText[2]; // "1.0", "1.1"

// Traffic-log channels: $40, +$20 when the platform started the exchange, +$08 start line
// or +$10 header lines (nothing for a body), +1 sent by this side or +2 received.
enum : uint8_t {
    chRequestLine = 'I',
    chRequestHeaders = 'Q',
    chRequestBody = 'A',
    chStatusLine = 'J',
    chResponseHeaders = 'R',
    chResponseBody = 'B',
    chCallbackRequestLine = 'j',
    chCallbackRequestHeaders = 'r',
    chCallbackRequestBody = 'b',
    chCallbackStatusLine = 'i',
    chCallbackResponseHeaders = 'q',
    chCallbackResponseBody = 'a',
};

// Request-id counters.
enum : uint8_t {
    idScore = 0,
    idNick = 1,
    idDisplay = 2,
    idSMS = 3,
    idMMS = 4,
};

// MMS ids lie this far above the SMS ids: the mms counter starts here, and hello sets it to
// the sms counter plus this (2^32).
constexpr uint64_t MMSIdBase = 4294967296ull;

using TBusyChanged = std::function<void(TKAVUClient* Sender, bool aBusy)>;
using TReceiveWAPEvent = std::function<void(
    TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
    const std::string& aHttpHeader, const std::string& aContent, std::string& aRespContentType,
    bool& aBinary, std::string& aRespContent)>;
using TReceiveMMSXMLEvent =
    std::function<void(TKAVUClient* Sender, TIdPeerThread& AThread, const std::string& aId,
                       const std::string& aFrom, const std::string& aTo, const std::string& aCC,
                       const std::string& aBCC, const std::string& aContent)>;
using TReceiveEvent =
    std::function<void(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                       const std::string& aPhn, const std::string& aAppPhn, uint8_t aDCS,
                       uint8_t aESM, bool aBinary, const std::string& aContent, TDateTime aSCTS)>;
using TErrorEvent = std::function<void(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                                       const std::string& aType, int32_t aErrCode)>;
using TAcceptedEvent =
    std::function<void(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                       const std::string& aPhn, int32_t aErrCode)>;
using TReceiptEvent =
    std::function<void(TKAVUClient* Sender, TIdPeerThread& AThread, TMessageId aId,
                       const std::string& aPhn, TDateTime aSCTS, TDateTime aDelivered)>;
using TReceiptMMSEvent = std::function<void(TKAVUClient* Sender, TIdPeerThread& AThread,
                                            const std::string& aId, const std::string& aPhn)>;

// Request headers whose writer always ends with Connection: keep-alive.
class TKAVUHTTPRequest : public TIdHTTPRequest {
public:
    void SetHeaders() override;
};

// The request client: an HTTP client with a TKAVUHTTPRequest.
class TKAVUHTTP : public TIdHTTP {
public:
    explicit TKAVUHTTP(TComponent* AOwner);
};

class TKAVUClient : public TLogConnection {
public:
    explicit TKAVUClient(TComponent* AOwner);
    ~TKAVUClient() override;
    // Closes an open session (sending "by") while everything is still whole.
    void BeforeDestruction() noexcept override;

    // Settings (name=value, names ignoring case). Written by the owner only while closed.
    TStringList& Params() noexcept { return FParams; }
    void SetParams(const TStringList& aValue);

    TIdServerIntercept* ServerIntercept() const noexcept;
    void SetServerIntercept(TIdServerIntercept* aValue);
    TIdConnectionIntercept* ClientIntercept() const noexcept;
    void SetClientIntercept(TIdConnectionIntercept* aValue);

    // Milliseconds; read timeout of the request client and the callbacks' wait for the
    // session (0: no read limit, but callbacks then do not wait).
    int HTTPReadTimeout() const noexcept { return FHTTPReadTimeout.load(); }
    void SetHTTPReadTimeout(int aValue);
    // How long the open waits for the platform's callback connection; 0: no limit.
    int GPHTTPConnectionTimeout() const noexcept { return FGPHTTPConnectionTimeout; }
    void SetGPHTTPConnectionTimeout(int aValue) noexcept { FGPHTTPConnectionTimeout = aValue; }

    TKAVUHTTP& HttpClient() noexcept { return *FHttpClient; }
    TIdHTTPServer& HttpServer() noexcept { return *FHttpServer; }
    // MonotonicMs() at the end of the last exchange in either direction (0: none yet).
    int64_t LastActivity() const;

    // Runs in the session thread (the thread that opens, closes and sends requests; in the
    // programs the main thread), at the start and end of the outermost busy section.
    TBusyChanged OnBusyChanged;

    // The callback events. Each runs in the callback server's connection thread (AThread),
    // never in the main thread, while the platform waits for the answer; they run one at a
    // time, concurrently with the session thread's requests. A handler may log (the loggers
    // lock, the panes queue their text); to reach a window it posts to the main thread with
    // QueueCall (platform/gui) and returns without waiting for it: a wait for the main thread
    // here can deadlock with a close that the main thread is running. A handler never opens,
    // closes or frees the engine: that is the session thread's (the callback's own code
    // still runs on the engine after the handler returns). The same holds for OnFormatLog,
    // which the callback threads call for the callback traffic as well.
    TReceiveWAPEvent OnReceiveWAP; // sets the answer's content before it returns
    TReceiveMMSXMLEvent OnReceiveMMSXML;
    TReceiveEvent OnReceive;
    TErrorEvent OnError;
    TAcceptedEvent OnAccepted;
    TReceiptEvent OnReceipt;
    TReceiptMMSEvent OnReceiptMMS;

    // One request exchange; on return aMsg holds the answer (after a 2xx other than 200,
    // still the request). Raises on every failure.
    void Transact(TKAVUXML& aMsg, bool aCheckActive);

    virtual uint64_t NextId(uint8_t aIndex);
    uint64_t GetIdCounter(uint8_t aIndex) const;
    void SetIdCounter(uint8_t aIndex, uint64_t aValue);

    void BeginBusy();
    void EndBusy();

    // Session requests.
    bool Hello();
    void Bye();
    bool InquireLink() noexcept;

    // Account requests; each returns the request's id.
    TMessageId Score(const std::string& aPhn, const std::string& aNick, const std::string& aType,
                     bool aRelative, int32_t aScore, int32_t& aNickScore, int32_t& aGameScore,
                     int32_t& aTotalScore);
    TMessageId DisplayCredit(const std::string& aPhn, const std::string& aEvBillId,
                             int32_t& aCredit, int32_t& aFree);
    TMessageId AddNick(const std::string& aPhn, const std::string& aNick);
    TMessageId DeleteNick(const std::string& aPhn, const std::string& aNick);
    TMessageId RetrieveNicks(const std::string& aPhn, TStringList* aList);
    TMessageId ModifyNick(const std::string& aPhn, const std::string& aOldNick,
                          const std::string& aNewNick);

    // Message sending; each returns the request's id.
    TMessageId SendSMS(const std::string& aPhn, const std::string& aAppPhn,
                       const std::string& aContent, bool aBinary, const std::string& aBillKey,
                       const std::string& aEvBillId, const std::string& aBillPhn, uint8_t aDCS,
                       uint8_t aESM, TDateTime aExpiration, TDateTime aDelivery, int32_t aFlags,
                       bool aMMS);
    TMessageId SendMMSXML(const std::string& aFrom, const std::string& aTo, const std::string& aCC,
                          const std::string& aBCC, const std::string& aContent,
                          const std::string& aBillKey, const std::string& aEvBillId,
                          const std::string& aBillPhn, std::string& aMessageId);
    static void CheckSendError(const TKAVUXML& aMsg);
    static bool IsAlias(const std::string& aPhn) noexcept;

    // Dispatches one parsed callback: raises its event and rewrites aMsg into the answer.
    // Runs in the callback connection's thread, as the events it raises do.
    virtual void HandleCallback(TIdPeerThread& AThread, TKAVUXML& aMsg);

protected:
    void InternalOpen() override;
    void InternalClose() override;
    // Wakes the callbacks that wait for the session.
    void DoAfterOpen() override;

    // Raise the callback events; called in the callback connection's thread.
    virtual void DoReceiveWAP(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                              const std::string& aHttpHeader, const std::string& aContent,
                              std::string& aRespContentType, bool& aBinary,
                              std::string& aRespContent);
    virtual void DoReceiveMMSXML(TIdPeerThread& AThread, const std::string& aId,
                                 const std::string& aFrom, const std::string& aTo,
                                 const std::string& aCC, const std::string& aBCC,
                                 const std::string& aContent);
    virtual void DoReceive(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                           const std::string& aAppPhn, uint8_t aDCS, uint8_t aESM, bool aBinary,
                           const std::string& aContent, TDateTime aSCTS);
    virtual void DoError(TIdPeerThread& AThread, TMessageId aId, const std::string& aType,
                         int32_t aErrCode);
    virtual void DoAccepted(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                            int32_t aErrCode);
    virtual void DoReceipt(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                           TDateTime aSCTS, TDateTime aDelivered);
    virtual void DoReceiptMMS(TIdPeerThread& AThread, const std::string& aId,
                              const std::string& aPhn);
    // Session thread.
    virtual void DoBusyChanged(bool aBusy);

    // Whether a logger or OnFormatLog would take the traffic log: without either nothing
    // is formatted.
    bool TrafficLogged() const noexcept { return Logger() != nullptr || OnFormatLog; }
    // A value of Params read under FLock (callback threads read while the session runs).
    std::string Param(const std::string& aName) const;
    // The TLS settings of one direction: aSide "GP" (requests) or "XA" (callback server).
    TIdSSLOptions SSLParams(const std::string& aSide) const;
    void StampActivity();

    // Whether a new callback connection's peer may take the server's slot (GP_IP_GP_XA);
    // runs in the connection's thread.
    bool ServerAdmit(TIdPeerThread& AThread);
    // The callback server's request handler; runs in the connection's thread.
    void ServerCommandGet(TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo,
                          TIdHTTPResponseInfo& AResponseInfo);
    std::unique_ptr<TStream> ServerCreatePostStream(TIdPeerThread& AThread);

    TMessageId NickRequest(TKAVUXML& aMsg);

private:
    // Guards the id counters, FLastActivity and Params while the callback server runs.
    mutable TCriticalSection FLock;
    TStringList FParams;
    int FBusyCount = 0;
    int FTransactDepth = 0;
    std::array<uint64_t, 5> FIdCounters{};
    std::atomic<int> FHTTPReadTimeout{0};
    int FGPHTTPConnectionTimeout = 0;
    int64_t FLastActivity = 0;
    // Signalled when the session opens or is being closed: callbacks wait on it.
    std::mutex FSessionLock;
    std::condition_variable FSessionChanged;
    void NotifySessionChanged();
    // Declared last: freed first, so the server's threads are joined before anything they
    // touch goes away.
    TComponentPtr<TKAVUHTTP> FHttpClient;
    TComponentPtr<TIdHTTPServer> FHttpServer;
};
