// Helpers of the callback and account tests: a raw loopback socket that may connect from
// any 127.x.x.x address, a logger that keeps what it is given, and a fixture that opens an
// engine against the fake platform.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/KAVUClient.h"
#include "protocol/tests/FakePlatform.h"

namespace kavutest {

// A plain TCP connection for writing requests byte by byte. Every wait is bounded by kWaitMs.
class TRawSocket {
public:
    // Connects to 127.0.0.1:aPort from aLocalIP (any 127.x.x.x; the port is the system's).
    explicit TRawSocket(uint16_t aPort, const std::string& aLocalIP = "127.0.0.1");
    ~TRawSocket();
    TRawSocket(const TRawSocket&) = delete;
    TRawSocket& operator=(const TRawSocket&) = delete;

    bool Connected() const noexcept { return FFd >= 0; }
    // False when the peer has closed or reset the connection.
    bool Send(const std::string& aData);
    // One answer: the header block and as many body bytes as its Content-Length. Empty when
    // the connection ended first or nothing came in time.
    std::string ReadResponse();
    // True when the peer closed the connection (EOF or reset) in time.
    bool WaitClosed();
    void Close() noexcept;

private:
    bool Fill(int64_t aDeadline);
    int FFd = -1;
    std::string FPending;
};

struct THttpAnswer {
    int Status = 0; // 0: no answer
    std::string StatusLine;
    TIdHeaderList Headers;
    std::string HeaderBlock; // the header lines as received, each ending in CR LF
    std::string Body;
};
THttpAnswer ParseAnswer(const std::string& aRaw);

// One request as the platform writes it; an empty aConnection or aContentType leaves that
// header out.
std::string RawRequest(const std::string& aMethod, const std::string& aPath,
                       const std::string& aBody,
                       const std::string& aContentType = "text/xml charset=utf-8",
                       const std::string& aConnection = "keep-alive");

// Keeps every entry it is given (channel and text), in order.
class TCaptureLogger : public TLogger {
public:
    explicit TCaptureLogger(TComponent* AOwner);
    struct TEntry {
        uint8_t Channel;
        std::string Text;
    };
    std::vector<TEntry> Entries() const;
    // The channel bytes of the entries, in order.
    std::string Channels() const;
    // The text of the first entry on aChannel; empty when there is none.
    std::string Text(uint8_t aChannel) const;
    void Clear();
    // Waits (at most kWaitMs) until an entry on aChannel has been logged.
    bool WaitChannel(uint8_t aChannel);

protected:
    void InternalOpen() override {}
    void InternalClose() override {}
    void WriteText(const std::string&) override {}
    std::string FormatText(const std::string& aLogName, uint8_t aChannel,
                           std::string aText) override;

private:
    mutable std::mutex FEntriesLock;
    std::condition_variable FChanged;
    std::vector<TEntry> FEntries;
};

// An engine opened against the fake platform, which connects back from 127.0.0.1. The
// callback server listens on 127.0.0.1 with a system-chosen port and the path "/cb".
class TSessionTest : public ::testing::Test {
protected:
    // Set Fake's options, AllowedCallers and ReadTimeout before this.
    void OpenSession();
    uint16_t CallbackPort() const { return FCallbackPort.load(); }
    // Ends the fake's callback connection, so that a raw socket can take the one slot.
    void FreeCallbackSlot() { Fake.DisconnectCallback(); }
    // Sends aRequest on a new connection from aLocalIP and reads the answer into aAnswer
    // (Status 0 when none came). A connection that the server closes at once, its one slot
    // not yet free, is tried again.
    std::unique_ptr<TRawSocket> Connect(const std::string& aRequest, THttpAnswer& aAnswer,
                                        const std::string& aLocalIP = "127.0.0.1");
    THttpAnswer Serve(const std::string& aRequest, const std::string& aLocalIP = "127.0.0.1") {
        THttpAnswer a;
        Connect(aRequest, a, aLocalIP);
        return a;
    }

    std::string AllowedCallers; // GP_IP_GP_XA; empty: every caller
    int ReadTimeout = kWaitMs;  // HTTPReadTimeout

    // Declared in this order: the engine goes first (it sends "by" to the fake and logs).
    std::atomic<uint16_t> FCallbackPort{0};
    TFakePlatform Fake;
    TComponentPtr<TCaptureLogger> Logger{new TCaptureLogger(nullptr)};
    TComponentPtr<TKAVUClient> Client{new TKAVUClient(nullptr)};
};

} // namespace kavutest
