// Helpers of the HTTP tests: a raw loopback client, certificates made at run time, and a
// server fixture with events the tests wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/core/Sync.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"

namespace httptest {

constexpr int kWaitMs = 5000; // upper bound of every wait in these tests
// Upper bound of a wait whose effect comes behind work that a loaded machine makes slow (tens
// of MiB made and copied under the sanitizers take seconds there).
constexpr int kLongWaitMs = 60000;

// One request as a KAVU peer writes it; an empty aConnection or aContentType leaves that
// header out.
std::string RawRequest(const std::string& aMethod, const std::string& aPath,
                       const std::string& aBody,
                       const std::string& aContentType = "text/xml charset=utf-8",
                       const std::string& aConnection = "keep-alive");

// A chunked body of "abc" chunks in which one element takes a given size: the first chunk's
// line with its CRLF, a middle chunk's, or the last chunk's line with its trailer field and
// the blank line that ends them.
struct TLongChunkElement {
    const char* Where; // "first", "middle" or "last"
    std::string Body;  // on the wire
    std::string Data;  // what it carries
    size_t Start = 0;  // of the element in Body
    size_t End = 0;
    // Where to cut Body in two: about the CRLF before the element, its start, its middle and
    // its end; the last, Body.size(), sends it whole.
    std::vector<size_t> Splits() const;
};
std::vector<TLongChunkElement> LongChunkElements(size_t aSize);

// A plain TCP connection to 127.0.0.1 for writing requests byte by byte.
class TRawClient {
public:
    // Connects from aLocalIP (any 127.x.x.x address) when it is given, for peer checks.
    explicit TRawClient(uint16_t aPort, const std::string& aLocalIP = "");
    ~TRawClient();
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    // False when the peer has already closed or reset the connection.
    bool Send(const std::string& aData);
    // Reads one answer: the header block and as many body bytes as its Content-Length.
    // Empty when the connection ended first or nothing came within kWaitMs.
    std::string ReadResponse();
    // True when the peer closed the connection (EOF or reset) within kWaitMs.
    bool WaitClosed();
    // Everything that arrives until the peer closes; false when it did not within kWaitMs.
    bool ReadToEnd(std::string& aData);
    // True when nothing (not even the end) has arrived yet; does not wait.
    bool Quiet();
    // True when nothing (not even the end) arrives within aMs.
    bool QuietFor(int aMs);
    // End the connection, as a peer that is done would (Close) or one that crashed (Reset,
    // with a reset). True once the server's system has taken the end (within kWaitMs): from
    // then on the server can know of it, whether or not a thread of its own has looked. Until
    // then the end may wait there, behind a write of the server's on that connection.
    bool Close();
    bool Reset();
    // Ends only the sending side, as a peer that has sent its last request would; it reads on.
    bool HalfClose();

private:
    enum TEnd { kClose, kReset, kHalfClose };
    bool End(TEnd aHow);
    int FFd = -1;
    std::string FPending;
};

// Connections that send aStart and then, every aPaceMs (0: never), one byte more for as long
// as the other side keeps them, as a caller that keeps a server waiting would. A thread of its
// own feeds them until the object is freed.
class TDripper {
public:
    TDripper(uint16_t aPort, int aCount, const std::string& aStart, int aPaceMs,
             const std::string& aLocalIP = "");
    ~TDripper();
    TDripper(const TDripper&) = delete;
    TDripper& operator=(const TDripper&) = delete;

    // The connections the other side has not closed yet.
    int Open();
    // True when the other side has closed every one within aMs.
    bool WaitAllClosed(int aMs = kWaitMs);

private:
    void Feed();
    std::mutex FLock; // FConns, FOpen, FStop
    std::condition_variable FChanged;
    std::vector<std::unique_ptr<TRawClient>> FConns; // null once closed
    int FOpen = 0;
    bool FStop = false;
    int FPaceMs;
    std::thread FThread;
};

// Keep-alive callers that post aRequest every aPaceMs, each on a connection of its own from
// aLocalIP, as an application or a load tester polls; one whose connection the other side
// closes connects again at its next post. A thread each drives them until the object is
// freed.
class TPollers {
public:
    TPollers(uint16_t aPort, const std::string& aLocalIP, int aCount, std::string aRequest,
             int aPaceMs);
    ~TPollers();
    TPollers(const TPollers&) = delete;
    TPollers& operator=(const TPollers&) = delete;

    // The callers whose last post was answered.
    int Served() const noexcept { return FServed.load(); }

private:
    void Poll();
    const uint16_t FPort;
    const std::string FLocalIP, FRequest;
    const int FPaceMs;
    std::mutex FLock; // FStop
    std::condition_variable FStopped;
    bool FStop = false;
    std::atomic<int> FServed{0};
    std::vector<std::thread> FThreads;
};

// The start of a TLS record that announces a ClientHello of 16 KiB: a TLS server waits
// for the rest of it.
extern const std::string kHandshakeRecordStart;

// TLS settings of a test peer made with OpenSSL directly, to play clients and servers that
// our own components would never be.
struct TTlsPeerOptions {
    int MaxVersion = 0;   // TLS1_2_VERSION, TLS1_3_VERSION; 0: the highest
    std::string Ciphers;  // the TLS 1.2 suites offered or accepted; empty: OpenSSL's own
    std::string CertFile; // this side's certificate and key (a server needs them)
    std::string KeyFile;
    SSL_SESSION* Session = nullptr; // a client offers it for resumption
};

// One connection of a test peer, plain or TLS, client or server side. Reads and writes wait
// at most kWaitMs.
class TPeerConn {
public:
    // Connects to 127.0.0.1:aPort (from aLocalIP when given), under TLS when aTls is given;
    // Error tells why it failed, empty once connected and past the handshake.
    TPeerConn(uint16_t aPort, const TTlsPeerOptions* aTls, const std::string& aLocalIP = "");
    // The server side of an accepted socket (TLS when aCtx is given).
    TPeerConn(int aFd, SSL_CTX* aCtx);
    ~TPeerConn();
    TPeerConn(const TPeerConn&) = delete;
    TPeerConn& operator=(const TPeerConn&) = delete;

    std::string Error;
    // One write (one record under TLS); false when it failed.
    bool Send(const std::string& aData);
    // One message: the head and as many body bytes as its Content-Length; empty when the
    // connection ended first or nothing came within kWaitMs.
    std::string ReadMessage();
    // True once some data (under TLS: application data) has arrived within aMs; it is kept
    // for ReadMessage.
    bool WaitData(int aMs);
    // True when the peer closed the connection within kWaitMs.
    bool WaitClosed();
    // Under TLS: whether the peer's end came with its close_notify.
    bool PeerClosedCleanly() const noexcept { return FCleanEnd; }
    // Ends the connection without a close_notify, as a cut line or an attacker would.
    void Cut();
    // A client without a certificate of its own: the server asked for one.
    bool CertificateAsked() const noexcept { return FCertificateAsked; }
    bool Reused() const;        // the TLS session was resumed
    std::string Cipher() const; // the TLS suite agreed
    // The TLS session, for a later connection to resume (free it with SSL_SESSION_free).
    SSL_SESSION* TakeSession() const;

private:
    bool ReadMore(std::string& aInto, int64_t aDeadline);
    int FFd = -1;
    bool FReadTimedOut = false; // the last ReadMore found nothing within the socket's timeout
    SSL_CTX* FOwnCtx = nullptr;
    SSL* FSsl = nullptr;
    bool FCleanEnd = false;
    bool FCertificateAsked = false;
    std::string FPending;
};

// A loopback listener (port chosen by the system) whose thread serves each connection it
// accepts with aScript, one after another, until it is freed.
class TPeerServer {
public:
    using TScript = std::function<void(TPeerConn&)>;
    explicit TPeerServer(TScript aScript, const TTlsPeerOptions* aTls = nullptr);
    ~TPeerServer();
    TPeerServer(const TPeerServer&) = delete;
    TPeerServer& operator=(const TPeerServer&) = delete;
    uint16_t Port() const noexcept { return FPort; }

private:
    int FFd = -1;
    int FStopFd = -1;
    uint16_t FPort = 0;
    SSL_CTX* FCtx = nullptr;
    std::thread FThread;
};

// Certificates in PEM files of a temporary folder, removed with the object.
class TTestPki {
public:
    TTestPki();
    ~TTestPki();
    TTestPki(const TTestPki&) = delete;
    TTestPki& operator=(const TTestPki&) = delete;

    std::string CaCert;      // the root
    std::string OtherCaCert; // a root that signed nothing used here
    std::string ServerCert;  // for IP 127.0.0.1, signed by the root
    std::string ServerKey;
    std::string ClientCert; // signed by the root
    std::string ClientKey;
    std::string ProtectedKey; // ClientKey under the pass phrase "secret"
    // For IP 127.0.0.1 in both roles, signed by the root: two programs on this host whose
    // settings name one file for the server and the client side.
    std::string HostCert;
    std::string HostKey;

private:
    std::string FDir;
};

// Waits (at most kWaitMs) until aPred holds; aEvent is set whenever it may have changed.
template <class Pred> bool WaitUntil(TEvent& aEvent, Pred aPred) {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    while (!aPred()) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0)
            return aPred();
        aEvent.WaitFor(left);
    }
    return true;
}

// Waits (at most kWaitMs) until aPred holds, looking every millisecond: for a state that no
// event announces.
template <class Pred> bool WaitUntil(Pred aPred) {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    while (!aPred()) {
        if (MonotonicMs() >= deadline)
            return aPred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Until a moment kTakeOverIdleMs after aSince has passed: a connection that waits from aSince
// on is idle enough from then to give its slot to a newcomer. (Time is what that rule is
// about; nothing else is awaited here.)
inline void WaitTakeOverAge(int64_t aSince) {
    const int64_t until = aSince + kTakeOverIdleMs + 1;
    while (MonotonicMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(until - MonotonicMs()));
}

// Counts the bytes a component has read, so that a test can write the next piece only once
// the earlier ones were taken by a read of their own.
struct TReadCount {
    std::atomic<size_t> Bytes{0};
    TEvent Seen{false};
    void Add(size_t aBytes) {
        Bytes += aBytes;
        Seen.SetEvent();
    }
    bool WaitFor(size_t aBytes) {
        return WaitUntil(Seen, [&] { return Bytes.load() >= aBytes; });
    }
};

// Whether the system can listen on the IPv6 loopback (tests of IPv6 skip without it).
bool HasIPv6Loopback();

// The PKI is made once for all tests.
const TTestPki& Pki();

// Counts connections and requests of a server and lets tests wait for them.
struct TServerProbe {
    std::atomic<int> Connects{0};
    std::atomic<int> Disconnects{0};
    std::atomic<int> Requests{0};
    TEvent ConnectSeen{false};    // auto-reset: one per connection
    TEvent DisconnectSeen{false}; // auto-reset
    std::mutex Lock;
    std::vector<std::string> Peers; // under Lock

    void Attach(TIdHTTPServer& aServer);
};

using THandler = std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;

// A server on 127.0.0.1 with a system-chosen port and a client set up as the programs set
// theirs. Without a handler the server answers "echo:" and the request body.
class THttpFixture : public ::testing::Test {
protected:
    // Set Handler and the server's settings before this.
    void StartServer();
    uint16_t Port(int aBinding = 0) const;
    std::string Url(const std::string& aPath, int aBinding = 0) const;
    std::string TlsUrl(const std::string& aPath) const;

    // Declared first: the server's threads use them until it is freed.
    TServerProbe Probe;
    THandler Handler;
    // Runs first, when set, with the connection of the request.
    std::function<void(TIdPeerThread&, TIdHTTPRequestInfo&)> PeerHandler;
    TComponentPtr<TIdHTTPServer> Server{new TIdHTTPServer(nullptr)};
    TComponentPtr<TIdHTTP> Client{new TIdHTTP(nullptr)};
    std::atomic<int> ClientDisconnects{0};

    void SetUp() override;
};

} // namespace httptest
