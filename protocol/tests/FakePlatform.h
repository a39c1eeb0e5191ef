// A scripted game platform on loopback for the engine's tests and benchmark: an HTTP(S)
// listener that answers each request from a queue of scripted answers (or by default), keeps
// what it received, and an HTTP(S) client for its callback connection to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"
#include "protocol/KAVUClient.h"

namespace kavutest {

constexpr int kWaitMs = 5000; // upper bound of every wait of the tests

struct TScriptedAnswer {
    int Status = 200;
    std::string Body;
    std::string ContentType = "text/xml charset=utf-8";
    int DelayMs = 0;              // before the answer is written
    bool CloseConnection = false; // "Connection: close" and the connection ends
};

struct TRecordedRequest {
    std::string Line; // "POST /gw HTTP/1.1"
    TIdHeaderList Headers;
    std::string Body;
    std::string Command; // the message's command ("" when the body is not a message)
    std::string PeerIP;
};

struct TCallbackAnswer {
    int Status = 0; // 0: the post failed before an answer (see Error)
    std::string StatusLine;
    TIdHeaderList Headers;
    std::string Body;
    std::string Error; // message of a transport failure
};

// Options of one callback post.
struct TCallbackPost {
    std::string Path; // empty: CallbackPath
    std::string ContentType = "text/xml charset=utf-8";
    std::string Connection = "keep-alive"; // empty: no Connection header
    std::vector<std::string> Headers;      // further "Name: value" lines
};

// The declaration the codec writes before every message.
inline const std::string XMLHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// A message byte for byte as the codec must write it, built by hand (not by the codec): the
// root's attributes, then one element per line.
inline std::string Wire(const std::string& aRoot, const std::vector<std::string>& aElements = {}) {
    std::string s = XMLHead + "<message " + aRoot;
    if (aElements.empty())
        return s + "/>\r\n";
    s += ">\r\n";
    for (const std::string& e : aElements)
        s += e + "\r\n";
    return s + "</message>";
}

// A KAVU answer: "<message command=...>" with the elements in order (values escaped as
// the codec writes them).
std::string Message(const std::string& aCommand,
                    const std::vector<std::pair<std::string, std::string>>& aElements = {},
                    const std::string& aTypeName = "", const std::string& aTypeValue = "");

class TFakePlatform {
public:
    enum class TConnectBack {
        cbNone,         // never connects back
        cbBeforeAnswer, // connects in the handler, before hello is answered
        cbAfterAnswer,  // connects from its own thread once hello has been answered
    };

    TFakePlatform();
    ~TFakePlatform();
    TFakePlatform(const TFakePlatform&) = delete;
    TFakePlatform& operator=(const TFakePlatform&) = delete;

    // Before Start.
    TIdSSLOptions ListenerSSL; // TLS of the request listener
    std::string ListenIP = "127.0.0.1";
    bool Record = true; // keep the requests (off for benchmarks)
    // Listens on ListenIP with a system-chosen port.
    void Start();
    void Stop();
    uint16_t Port() const;
    // "127.0.0.1:port" for GP_IP_XA_GP.
    std::string Address() const;
    TIdHTTPServer& Server() noexcept { return *FServer; }

    // Answers taken in order, one per request; when none is queued, the default answer:
    // hello -> hello_rsp with HelloId and HelloVer, by -> by_rsp, inquire_link -> inq_rsp,
    // anything else -> nak with err_code 1.
    void Push(const TScriptedAnswer& aAnswer);
    void PushMessage(const std::string& aBody) { Push(TScriptedAnswer{200, aBody}); }
    void PushStatus(int aStatus, const std::string& aBody = "");
    std::string HelloId = "100"; // set before Start
    std::string HelloVer = "2.1";

    // The callback connection. Target is asked for "host:port" of the engine's callback
    // server when it is needed (after the engine started that server).
    // May be changed while the listener runs (before the engine posts its hello).
    std::atomic<TConnectBack> ConnectBack{TConnectBack::cbAfterAnswer};
    std::function<std::string()> CallbackTarget;
    TIdSSLOptions CallbackSSL;
    std::string CallbackPath = "/cb";
    // Runs in the listener's thread after a hello was received (and, with cbBeforeAnswer,
    // after the connect back), before it is answered.
    std::function<void()> OnHello;
    // Runs in the listener's thread for every request (after OnHello for a hello), with the
    // message's command, before it is answered. Set before Start.
    std::function<void(const std::string& aCommand)> OnRequest;
    // Connects now (closing an earlier connection first); false when that fails.
    bool ConnectCallback();
    void DisconnectCallback();
    // Callback connections made so far (successful connects).
    int CallbackConnects() const { return FCallbackConnects.load(); }
    // Waits (at most kWaitMs) until at least aCount callback connections have been made:
    // the engine may take a connection before the connect returns here.
    bool WaitCallbackConnects(int aCount);
    // Posts one callback on the callback connection (opening it when needed).
    TCallbackAnswer PostCallback(const std::string& aBody, const TCallbackPost& aOptions = {});

    // What was received, in order.
    std::vector<TRecordedRequest> Requests() const;
    int RequestCount() const;
    TRecordedRequest Request(int aIndex) const;
    // Waits (at most kWaitMs) until at least aCount requests have been received.
    bool WaitRequests(int aCount);
    // Connections accepted and ended on the listener.
    int Connects() const { return FConnects.load(); }
    int Disconnects() const { return FDisconnects.load(); }
    // Waits (at most kWaitMs) until at least aCount listener connections have ended.
    bool WaitDisconnects(int aCount);
    // Ends every open listener connection (the engine's request connection).
    void DropConnections();

private:
    void Handle(TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo);
    TScriptedAnswer DefaultAnswer(const std::string& aCommand) const;
    void CallbackWorker();
    bool ConnectCallbackLocked();
    // Waits (at most kWaitMs) until aDone holds; FChanged is notified whenever it may.
    template <class Pred> bool WaitChanged(Pred aDone) {
        std::unique_lock<std::mutex> l(FLock);
        return FChanged.wait_for(l, std::chrono::milliseconds(kWaitMs), aDone);
    }

    mutable std::mutex FLock; // requests, answers, FStopping
    std::condition_variable FChanged;
    std::condition_variable FWorkerWake; // FConnectDue or FStopping
    std::deque<TScriptedAnswer> FAnswers;
    std::vector<TRecordedRequest> FRequests;
    int FRequestCount = 0;
    bool FStopping = false;
    bool FConnectDue = false;
    std::atomic<int> FConnects{0};
    std::atomic<int> FDisconnects{0};
    std::atomic<int> FCallbackConnects{0};

    std::mutex FCallbackLock; // the callback client is used by one thread at a time
    TComponentPtr<TIdHTTP> FCallback;
    std::thread FWorker;
    // Last: its threads use everything above until it is freed.
    TComponentPtr<TIdHTTPServer> FServer;
};

// Sets aEngine's OnBusyChanged to hand "127.0.0.1:port" of its callback server to aPublish
// once that server listens (the open's busy section begins then). The port is read in the
// engine's own hook: the server's bindings are not safe to read from other threads.
inline void PublishCallbackPort(TKAVUClient& aEngine,
                                std::function<void(const std::string& aAddress)> aPublish) {
    aEngine.OnBusyChanged = [publish = std::move(aPublish)](TKAVUClient* Sender, bool aBusy) {
        auto b = aBusy ? Sender->HttpServer().ActiveBindings() : std::vector<TIdSocketHandle>();
        if (!b.empty())
            publish("127.0.0.1:" + std::to_string(b[0].Port));
    };
}

// The engine's callback address, published by its open and read by the platform's threads.
// Declared before the platform and the engine that use it.
class TCallbackPort {
public:
    // Serve and Watch at once.
    void Follow(TFakePlatform& aPlatform, TKAVUClient& aEngine) {
        Serve(aPlatform);
        Watch(aEngine);
    }
    // Points aPlatform's CallbackTarget at the address (before the platform starts).
    void Serve(TFakePlatform& aPlatform) {
        aPlatform.CallbackTarget = [this] { return Address(); };
    }
    // Has aEngine publish its callback port here (sets its OnBusyChanged).
    void Watch(TKAVUClient& aEngine) {
        PublishCallbackPort(aEngine, [this](const std::string& aAddress) {
            std::lock_guard<std::mutex> g(FLock);
            FAddress = aAddress;
        });
    }
    // "" until the engine's open published it.
    std::string Address() const {
        std::lock_guard<std::mutex> g(FLock);
        return FAddress;
    }

private:
    mutable std::mutex FLock;
    std::string FAddress;
};

} // namespace kavutest
