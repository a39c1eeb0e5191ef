// The test server's window: it plays the game platform against one external application.
// It hosts the request listener, the platform model with its dispatcher, and the test
// buttons that post the platform's own messages on the callback connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "platform/core/Sync.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"
#include "protocol/KAVUXML.h"
#include "ui_KAVUServerFrm.h"

// What the window's texts and the wire carry as its own names.
extern const char* const KAVUTestServerVersion;  // "KAVU TEST SERVER 0.99": hello_rsp, User-Agent
extern const char* const KAVUTestServerSoftware; // "KAVU test server 1.00": the Server header

// Bounds of the listener and the callback connection.
constexpr int kServerMaxConnections = 64; // request connections served at once
constexpr int kRequestTimeoutMs = 10000;  // from a request's first byte until it is whole
constexpr int kCallbackTimeoutMs = 10000; // connect and read timeout of a callback post

// Bytes of one request's body (room for an MMS of a few MB), and of all bodies being read at
// once, so that many large requests never pile up memory.
constexpr int64_t kMaxRequestBody = 4 << 20;
constexpr int64_t kMaxRequestBodies = 16 << 20;

// A key of section "KAVU" of the settings file, read now; aDefault when it is missing.
std::string ServerSetting(const std::string& aKey, const std::string& aDefault = std::string());
// The TLS settings of one direction: aSide "GP" (the listener) or "XA" (the callback
// connection); the files only when the method is not 0. Raises ETlsConfigError when the
// method is text that is no number.
TIdSSLOptions ServerSSLSettings(const std::string& aSide);
// Text that is a signed 32-bit decimal integer (an optional sign, then digits only).
bool TryDecimalToInt(const std::string& S, int32_t& aValue);

class TForm1 : public QWidget, public Ui::TForm1 {
public:
    // The form as its resource builds it, then FormCreate.
    explicit TForm1(QWidget* aParent = nullptr);
    // Stops the listener and joins its threads before anything they use goes.
    ~TForm1() override;

    TIdHTTPServer& HTTPServer() noexcept { return *FHTTPServer; }
    TIdHTTP& HTTPClient() noexcept { return *FHTTPClient; }

    // The dispatcher: turns the request aMsg into its answer, appends the request's fields to
    // aSummary and a result word to aOutcome. Runs on a request connection's thread; never
    // raises. aConnection is the connection the request came on: requests other than hello
    // are served only on the one whose hello opened the session. Calls without a connection
    // count as one connection of their own.
    void HandleMessage(TKAVUXML& aMsg, std::string& aSummary, std::string& aOutcome,
                       TIdPeerThread* aConnection = nullptr) noexcept;

    // Refreshes the counters label and the three queue buttons; window thread.
    void UpdateCounters();
    // Posts a platform message on the callback connection and logs the outcome; window
    // thread; never raises.
    void SendCallback(TKAVUXML& aMsg, const std::string& aExpected,
                      const std::string& aDescription) noexcept;

    // The model, each read under FLock.
    int SentSmsCount() const;
    int NickCount() const;
    bool SessionOpen() const;

    // Window events.
    void FormCreate();
    void FormShow();
    void FormClose();
    void FormDestroy();
    void EnabledClick();
    void Button1Click();
    void Button2Click();
    void Button4Click(QObject* Sender);
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void Button9Click();

    // Listener events, on the request connection's thread.
    void HTTPServerCommandGet(TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo,
                              TIdHTTPResponseInfo& AResponseInfo) noexcept;
    std::unique_ptr<TStream> HTTPServerCreatePostStream(TIdPeerThread& AThread);
    void HTTPServerDisconnect(TIdPeerThread& AThread) noexcept;

    // Callback connection events, on the thread that opens or closes it.
    void HTTPClientConnected(TObject* Sender);
    void HTTPClientDisconnected(TObject* Sender);

protected:
    void showEvent(QShowEvent* aEvent) override;
    void closeEvent(QCloseEvent* aEvent) override;

private:
    struct TSentSms {
        std::string Msisdn;
        int32_t Id;
    };
    struct TNick {
        std::string Text; // msisdn "|" nick, as the request held them
        int32_t Score;
    };

    // The dispatcher's steps; each raises on a failure, which becomes a nak.
    void Hello(TKAVUXML& aMsg, std::string& aSummary, std::string& aOutcome,
               TIdPeerThread* aConnection);
    // Opens (or keeps) the callback connection as the settings give it; raises when it
    // cannot be opened.
    void PrepareCallback();
    void Bye(TKAVUXML& aMsg);
    void Send(TKAVUXML& aMsg, std::string& aSummary);
    void Score(TKAVUXML& aMsg, std::string& aSummary);
    void Nick(TKAVUXML& aMsg, std::string& aSummary, std::string& aOutcome);
    int FindPair(const std::string& aMsisdn, const std::string& aNick) const;

    // Tells the window that the queue or the nick table changed: at once on the window's
    // thread, else through one posted refresh.
    void ModelChanged();
    // The head of the queue, removed; false when the queue is empty.
    bool TakeSentSms(TSentSms& aEntry);
    int32_t NextSmsCount();
    int32_t NextWapCount();

    // A request connection joins the session by a hello of the right name and password: the
    // one whose hello opened it and each answered "Already connected". The end of a joined
    // connection ends the session, and a newcomer never takes its place. Under FLock.
    void JoinSession(TIdPeerThread* aConnection);
    // The one way a session ends, for a by request, the end of a joined connection or of the
    // callback connection, or the listener's stop. Nothing when none is open. Its callback
    // connection ends with it (unless aCallbackEnding: that end is what ended it), so that the
    // next session opens a connection of its own, never one that may hang on a dead link.
    // Under FLock.
    void EndSession(bool aCallbackEnding = false);

    void ConfigureListener();
    // After the listener has stopped: the session and the callback connection end.
    void ListenerStopped();
    void Refuse(TIdHTTPResponseInfo& AResponseInfo, int aStatus);
    // The three queue buttons share their message but for the command and the description.
    void SendQueued(const std::string& aCommand, const std::string& aType,
                    const std::string& aExpected, bool aWithMsisdn);

    // The model. Everything below up to FSmsCount and FWapCount, and every use of the
    // callback connection, is guarded by FLock, which is re-entrant: the callback
    // connection's close event takes it again in the thread that closes.
    mutable TCriticalSection FLock;
    bool FConnected = false;
    // The request connection whose hello opened the session, the only one that serves
    // requests other than hello. Meaningful while FConnected is set.
    const TIdPeerThread* FSessionConnection = nullptr;
    // The connections joined to the session now, the opener first (none without a
    // connection). Emptied when the session ends and each removed at its connection's end,
    // so every one is a live connection and a connection of an earlier session, or a later
    // one at a reused address, ends nothing.
    std::vector<TIdPeerThread*> FJoined;
    uint32_t FSessionId = 0;
    std::vector<TNick> FNicks;
    std::deque<TSentSms> FSentSms;
    int32_t FSmsCount = 0;
    int32_t FWapCount = 0;
    std::string FCallbackHost; // target of the last accepted hello
    uint16_t FCallbackPort = 0;

    // The boxes' states as the connection threads read them.
    std::atomic<bool> FDumpAll{false};
    std::atomic<bool> FHello2{false};
    std::atomic<bool> FRefreshPosted{false};
    bool FBusy = false; // EnabledClick is setting the box itself
    bool FShown = false;

    // Last: freed first, after the destructor has stopped them.
    TComponentPtr<TIdHTTP> FHTTPClient;
    TComponentPtr<TIdHTTPServer> FHTTPServer;
};
