// Helpers of the HTTP tests: a raw loopback client, certificates made at run time, and a
// server fixture with events the tests wait on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/Sync.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"

namespace httptest {

constexpr int kWaitMs = 5000; // upper bound of every wait in these tests

// One request as a KAVU peer writes it; an empty aConnection or aContentType leaves that
// header out.
std::string RawRequest(const std::string& aMethod, const std::string& aPath,
                       const std::string& aBody,
                       const std::string& aContentType = "text/xml charset=utf-8",
                       const std::string& aConnection = "keep-alive");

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

private:
    int FFd = -1;
    std::string FPending;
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
    TComponentPtr<TIdHTTPServer> Server{new TIdHTTPServer(nullptr)};
    TComponentPtr<TIdHTTP> Client{new TIdHTTP(nullptr)};
    std::atomic<int> ClientDisconnects{0};

    void SetUp() override;
};

} // namespace httptest
