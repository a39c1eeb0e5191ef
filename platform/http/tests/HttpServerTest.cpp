#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "TestSupport.h"

using namespace httptest;

namespace {

class HttpServerTest : public THttpFixture {};

std::string Request(const std::string& aConnection, const std::string& aBody = "x") {
    std::string r =
        "POST /gw HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n";
    if (!aConnection.empty())
        r += "Connection: " + aConnection + "\r\n";
    return r + "\r\n" + aBody;
}

bool StartsWith(const std::string& S, const std::string& aPrefix) {
    return S.compare(0, aPrefix.size(), aPrefix) == 0;
}

TEST_F(HttpServerTest, TwoBindingsWithSystemChosenPorts) {
    Server->AddBinding("127.0.0.1", 0);
    Server->AddBinding("127.0.0.1", 0);
    StartServer();
    ASSERT_EQ(Server->ActiveBindings().size(), 2u);
    EXPECT_NE(Port(0), 0);
    EXPECT_NE(Port(1), 0);
    EXPECT_NE(Port(0), Port(1));
    EXPECT_EQ(Client->Post(Url("/a", 0), "0"), "echo:0");
    EXPECT_EQ(Client->Post(Url("/b", 1), "1"), "echo:1");
    EXPECT_EQ(Server->Binding(0).Port, 0); // the settings keep asking for any port
}

TEST_F(HttpServerTest, ABindingThatCannotListenFailsTheStart) {
    StartServer();
    TComponentPtr<TIdHTTPServer> second(new TIdHTTPServer(nullptr));
    second->AddBinding("127.0.0.1", 0);
    second->AddBinding("127.0.0.1", Port());
    EXPECT_THROW(second->Start(), ESocketError);
    EXPECT_FALSE(second->Active());
    TComponentPtr<TIdHTTPServer> third(new TIdHTTPServer(nullptr));
    third->AddBinding("not an address", 0);
    EXPECT_THROW(third->Start(), ESocketError);
}

TEST_F(HttpServerTest, ConnectionPastTheLimitIsClosedAtOnce) {
    Server->SetMaxConnections(1);
    StartServer();
    TRawClient first(Port());
    ASSERT_TRUE(WaitUntil(Probe.ConnectSeen, [&] { return Probe.Connects == 1; }));
    TRawClient second(Port());
    EXPECT_TRUE(second.WaitClosed());
    ASSERT_TRUE(first.Send(Request("keep-alive")));
    EXPECT_TRUE(StartsWith(first.ReadResponse(), "HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(Probe.Connects.load(), 1);
    EXPECT_EQ(Server->ConnectionCount(), 1);
}

TEST_F(HttpServerTest, ABurstOfConnectionsIsBoundedByTheSlotsAlone) {
    // Plain connections have no handshake to wait for: however fast they come, every one
    // within the limit is served.
    constexpr int kBurst = 150;
    Server->SetMaxConnections(kBurst);
    StartServer();
    std::vector<std::unique_ptr<TRawClient>> burst;
    for (int i = 0; i < kBurst; ++i)
        burst.push_back(std::make_unique<TRawClient>(Port()));
    for (auto& c : burst)
        ASSERT_TRUE(c->Send(Request("keep-alive")));
    for (auto& c : burst)
        EXPECT_TRUE(StartsWith(c->ReadResponse(), "HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(Server->ConnectionCount(), kBurst);
}

TEST_F(HttpServerTest, OversizedRequestsAreRefusedAndClosed) {
    Server->SetMaxContentSize(1000);
    Server->SetMaxHeaderSize(4096);
    StartServer();
    struct {
        std::string Request;
        const char* StatusLine;
    } cases[] = {
        {"POST /gw HTTP/1.1\r\nContent-Length: 5000\r\n\r\n",
         "HTTP/1.1 413 Request Entity To Long\r\n"},
        {"POST /gw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a'),
         "HTTP/1.1 413 Request Entity To Long\r\n"},
        {"POST /gw HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        // A chunk line or trailer that never ends.
        {"POST /gw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(8000, 'a'),
         "HTTP/1.1 413 Request Entity To Long\r\n"},
        {"POST /gw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
             std::string(8000, 'a'),
         "HTTP/1.1 413 Request Entity To Long\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.StatusLine);
        TRawClient raw(Port());
        ASSERT_TRUE(raw.Send(c.Request));
        std::string answer = raw.ReadResponse();
        EXPECT_TRUE(StartsWith(answer, c.StatusLine)) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nServer: Test server 1.0\r\n"), std::string::npos);
        EXPECT_TRUE(raw.WaitClosed());
    }
    EXPECT_EQ(Probe.Requests.load(), 0);
}

TEST_F(HttpServerTest, MalformedRequestsDoNotKillTheServer) {
    StartServer();
    const std::string junk[] = {
        "GARBAGE\r\n\r\n",
        std::string("\x01\x02\x03\xff\r\n\r\n", 8),
        "POST /gw HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "POST /gw HTTP/1.1\r\nNo colon here\r\n\r\n",
        "POST /gw HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", // the peer stops half-way
    };
    for (const std::string& j : junk) {
        TRawClient raw(Port());
        ASSERT_TRUE(raw.Send(j));
        // The one that stops half-way is closed by this side when raw goes out of scope.
        if (j.compare(j.size() - 3, 3, "abc") != 0) {
            EXPECT_TRUE(StartsWith(raw.ReadResponse(), "HTTP/1.1 400 Bad Request\r\n")) << j;
        }
    }
    EXPECT_EQ(Client->Post(Url("/gw"), "still here"), "echo:still here");
    EXPECT_EQ(Probe.Requests.load(), 1);
}

TEST_F(HttpServerTest, KeepAliveFollowsTheRequestAndTheSetting) {
    StartServer();
    struct {
        const char* Connection;
        bool StaysOpen;
    } cases[] = {{"keep-alive", true}, {"Keep-Alive", true}, {"close", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Connection);
        TRawClient raw(Port());
        ASSERT_TRUE(raw.Send(Request(c.Connection)));
        std::string answer = raw.ReadResponse();
        EXPECT_NE(answer.find(c.StaysOpen ? "\r\nConnection: keep-alive\r\n"
                                          : "\r\nConnection: close\r\n"),
                  std::string::npos);
        if (c.StaysOpen) {
            ASSERT_TRUE(raw.Send(Request(c.Connection, "again")));
            EXPECT_NE(raw.ReadResponse().find("echo:again"), std::string::npos);
        } else {
            EXPECT_TRUE(raw.WaitClosed());
        }
    }
}

TEST_F(HttpServerTest, WithoutKeepAliveEveryConnectionCloses) {
    Server->SetKeepAlive(false);
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    EXPECT_NE(raw.ReadResponse().find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(raw.WaitClosed());
}

TEST_F(HttpServerTest, RequestsAreParsedWhateverTheirFraming) {
    std::vector<std::string> seen;
    std::mutex lock;
    Handler = [&](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(rq.Command() + "|" + std::to_string(static_cast<int>(rq.CommandType())) +
                       "|" + rq.Body());
        rs.SetContentText("ok");
    };
    StartServer();
    TRawClient raw(Port());
    // Two requests in one write, the second chunked and with a lower-case method.
    ASSERT_TRUE(raw.Send("POST /a HTTP/1.1\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n"
                         "one"
                         "post /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                         "Connection: keep-alive\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"));
    EXPECT_FALSE(raw.ReadResponse().empty());
    EXPECT_FALSE(raw.ReadResponse().empty());
    std::lock_guard<std::mutex> g(lock);
    const int post = static_cast<int>(THTTPCommandType::hcPOST);
    EXPECT_EQ(seen, (std::vector<std::string>{"POST|" + std::to_string(post) + "|one",
                                              "post|" + std::to_string(post) + "|two"}));
}

TEST_F(HttpServerTest, AnswerWithoutBodyStatesLengthZero) {
    Handler = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
        rs.SetResponseNo(405);
        rs.SetCloseConnection(true);
    };
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    EXPECT_EQ(raw.ReadResponse(), "HTTP/1.1 405 Method not allowed\r\n"
                                  "Connection: close\r\n"
                                  "Content-Length: 0\r\n"
                                  "Server: Test server 1.0\r\n"
                                  "\r\n");
}

TEST_F(HttpServerTest, CallerGivenReasonPhraseAndDefaultContentType) {
    Handler = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
        rs.SetResponseNo(500);
        rs.SetResponseText("Something Else");
        rs.SetContentText("Bad command");
    };
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    EXPECT_EQ(raw.ReadResponse(), "HTTP/1.1 500 Something Else\r\n"
                                  "Connection: keep-alive\r\n"
                                  "Content-Type: text/html\r\n"
                                  "Content-Length: 11\r\n"
                                  "Server: Test server 1.0\r\n"
                                  "\r\n"
                                  "Bad command");
}

TEST_F(HttpServerTest, CountsAndEndsOpenConnections) {
    StartServer();
    TRawClient a(Port()), b(Port());
    ASSERT_TRUE(WaitUntil(Probe.ConnectSeen, [&] { return Probe.Connects == 2; }));
    EXPECT_EQ(Server->ConnectionCount(), 2);
    Server->TerminateConnections();
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    ASSERT_TRUE(WaitUntil(Probe.DisconnectSeen, [&] { return Probe.Disconnects == 2; }));
    EXPECT_EQ(Server->ConnectionCount(), 0);
    EXPECT_TRUE(Server->Active());
}

TEST_F(HttpServerTest, StopEndsAnIdleKeepAliveConnection) {
    StartServer();
    const std::string url = Url("/gw");
    EXPECT_EQ(Client->Post(url, "x"), "echo:x");
    EXPECT_TRUE(Server->Stop());
    EXPECT_FALSE(Server->Active());
    EXPECT_EQ(Probe.Disconnects.load(), 1);
    EXPECT_THROW(Client->Post(url, "y"), ESocketError);
    // A stopped server starts again with the same settings.
    Server->Start();
    EXPECT_EQ(Client->Post(Url("/gw"), "z"), "echo:z");
}

TEST_F(HttpServerTest, StopWaitsOnlyBoundedForABusyHandler) {
    TEvent inHandler, release;
    Handler = [&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
        inHandler.SetEvent();
        release.WaitFor(kWaitMs);
    };
    Server->SetTerminateWaitTime(50);
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    ASSERT_EQ(inHandler.WaitFor(kWaitMs), TWaitResult::wrSignaled);
    EXPECT_FALSE(Server->Stop()); // the handler is still inside
    release.SetEvent();
    EXPECT_TRUE(raw.WaitClosed());
    Server.reset(); // joins the late thread while the events it used still exist
}

// An answer to a peer that reads nothing blocks its write (no write bound here): the
// stop still ends it, plain or under TLS.
TEST_F(HttpServerTest, StopEndsAConnectionBlockedInItsWrite) {
    // More than the sockets buffer, made once, ahead of every bound; shared, since a failed
    // wait returns while a connection thread may still copy it.
    auto body = std::make_shared<const std::string>(32 << 20, 'x');
    Handler = [body](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) { rs.SetContentText(*body); };
    // Bounds only how soon a stop that cannot end the write fails.
    Server->SetTerminateWaitTime(kLongWaitMs);
    TTlsPeerOptions tls;
    const TTlsPeerOptions* cases[] = {nullptr, &tls};
    int ended = 0;
    for (const TTlsPeerOptions* c : cases) {
        SCOPED_TRACE(c != nullptr ? "TLS" : "plain");
        if (c != nullptr)
            Server->SetSSLOptions({2, Pki().ServerCert, Pki().ServerKey, ""});
        StartServer();
        TPeerConn peer(Port(), c);
        ASSERT_EQ(peer.Error, "");
        ASSERT_TRUE(peer.Send(Request("keep-alive")));
        // The answer has begun (behind copies of the body that a loaded machine makes slow):
        // the rest of it fills the buffers of a peer that reads no more.
        ASSERT_TRUE(peer.WaitData(kLongWaitMs));
        EXPECT_TRUE(Server->Stop());
        EXPECT_EQ(Probe.Disconnects.load(), ++ended);
    }
}

TEST_F(HttpServerTest, OwnPostStreamCollectsTheBody) {
    std::atomic<int> made{0};
    Server->OnCreatePostStream = [&](TIdPeerThread&) {
        ++made;
        return std::unique_ptr<TStream>(new TMemoryStream());
    };
    StartServer();
    EXPECT_EQ(Client->Post(Url("/gw"), "body"), "echo:body");
    EXPECT_EQ(made.load(), 1);
}

} // namespace

namespace {

TEST_F(HttpServerTest, BodyChangedAfterTheHeaderKeepsTheStatedLength) {
    Handler = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
        rs.SetContentText("abc");
        rs.WriteHeader();
        rs.SetContentText("abcdef");
    };
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    std::string first = raw.ReadResponse();
    EXPECT_NE(first.find("\r\nContent-Length: 3\r\n"), std::string::npos);
    EXPECT_EQ(first.substr(first.size() - 7), "\r\n\r\nabc");
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    EXPECT_TRUE(StartsWith(raw.ReadResponse(), "HTTP/1.1 200 OK\r\n"));
}

// A body shorter than the length its header stated leaves the connection no place where a
// next answer could start: it is closed after the bytes there are.
TEST_F(HttpServerTest, AnswerShorterThanItsStatedLengthClosesTheConnection) {
    Handler = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
        rs.SetContentText("abcdef");
        rs.WriteHeader();
        rs.SetContentText("abc");
    };
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    std::string wire;
    EXPECT_TRUE(raw.ReadToEnd(wire));
    EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
                    "Content-Length: 6\r\nServer: Test server 1.0\r\n\r\nabc");
}

} // namespace

namespace {

// The bytes the server has read.
struct TReceiveTap : TReadCount {
    TComponentPtr<TIdServerIntercept> Intercept{new TIdServerIntercept(nullptr)};
    TReceiveTap() {
        Intercept->OnReceive = [this](TIdServerIntercept*, TIdPeerThread&,
                                      const std::string& aData) { Add(aData.size()); };
    }
};

TEST_F(HttpServerTest, RequestHeadInPiecesIsReadWhole) {
    const std::string request = "POST /gw HTTP/1.1\r\nHost: t\r\nContent-Type: text/xml\r\n"
                                "Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc";
    std::mutex lock;
    std::string seen;
    Handler = [&](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo&) {
        std::lock_guard<std::mutex> g(lock);
        seen = rq.RawHTTPCommand() + "|" + rq.RawHeaders().Text() + "|" + rq.ContentType() + "|" +
               rq.Body();
    };
    TReceiveTap tap;
    Server->SetIntercept(tap.Intercept.get());
    StartServer();
    const std::string expected = "POST /gw HTTP/1.1|Host: t\r\nContent-Type: text/xml\r\n"
                                 "Connection: keep-alive\r\nContent-Length: 3\r\n|text/xml|abc";
    TRawClient raw(Port());
    for (size_t split = 1; split < request.size(); ++split) {
        SCOPED_TRACE(split);
        const size_t before = tap.Bytes.load();
        ASSERT_TRUE(raw.Send(request.substr(0, split)));
        ASSERT_TRUE(tap.WaitFor(before + split));
        ASSERT_TRUE(raw.Send(request.substr(split)));
        EXPECT_TRUE(StartsWith(raw.ReadResponse(), "HTTP/1.1 200 OK\r\n"));
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(Probe.Connects.load(), 1);
    Server->Stop(); // before the tap goes
}

// A chunk line, or the last chunk with its trailer, has the head's bound, whatever reads it
// comes in.
TEST_F(HttpServerTest, ChunkLinesAreBoundedAlikeWhateverTheirReads) {
    constexpr size_t kBound = 4096;
    Server->SetMaxHeaderSize(kBound);
    TReceiveTap tap;
    Server->SetIntercept(tap.Intercept.get());
    StartServer();
    const std::string head = "POST /gw HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    int served = 0;
    int ended = 0;
    for (const size_t size : {kBound, kBound + 1}) {
        for (const TLongChunkElement& e : LongChunkElements(size)) {
            const std::string request = head + e.Body;
            for (const size_t at : e.Splits()) {
                SCOPED_TRACE(std::to_string(size) + " " + e.Where + " " + std::to_string(at));
                const size_t split = head.size() + at;
                const size_t before = tap.Bytes.load();
                TRawClient raw(Port());
                ASSERT_TRUE(raw.Send(request.substr(0, split)));
                if (split < request.size()) {
                    ASSERT_TRUE(tap.WaitFor(before + split));
                    raw.Send(request.substr(split)); // dropped when refused
                }
                const std::string answer = raw.ReadResponse();
                if (size <= kBound) {
                    ++served;
                    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200 OK\r\n")) << answer;
                    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "echo:" + e.Data);
                } else {
                    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 413 Request Entity To Long\r\n"))
                        << answer;
                }
                // What the server still reads of this connection would count for the next.
                ASSERT_TRUE(raw.Close());
                ++ended;
                ASSERT_TRUE(
                    WaitUntil(Probe.DisconnectSeen, [&] { return Probe.Disconnects == ended; }));
            }
        }
    }
    EXPECT_EQ(Probe.Requests.load(), served);
    Server->Stop(); // before the tap goes
}

// A request that has begun must be whole within the read timeout, however it trickles; a
// connection waiting for its next request is left alone.
TEST_F(HttpServerTest, StartedRequestIsBoundedAsAWholeAndIdleConnectionsAreLeftAlone) {
    Server->SetReadTimeout(300);
    StartServer();
    TRawClient slow(Port());
    const std::string request = Request("keep-alive", std::string(200, 'x'));
    const int64_t t0 = MonotonicMs();
    size_t sent = 0;
    // The peer's pace, not a synchronisation: one byte every 20 ms would take 5 s.
    while (sent < request.size() && slow.Send(request.substr(sent, 1))) {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(sent, request.size());
    EXPECT_LT(MonotonicMs() - t0, 2000);
    EXPECT_EQ(Probe.Requests.load(), 0);

    TRawClient idle(Port());
    ASSERT_TRUE(idle.Send(Request("keep-alive")));
    EXPECT_TRUE(StartsWith(idle.ReadResponse(), "HTTP/1.1 200 OK\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // idle past the timeout
    ASSERT_TRUE(idle.Send(Request("keep-alive", "again")));
    EXPECT_NE(idle.ReadResponse().find("echo:again"), std::string::npos);
}

// With a bound on the wait for the first request, a connection that says nothing is closed
// at it; one that has been served may then stay idle for as long as it likes, and a request
// begun within it may take longer than what was left of it.
TEST_F(HttpServerTest, FirstRequestMustBeginWithinItsBound) {
    Server->SetFirstRequestTimeout(1500);
    StartServer();
    TRawClient served(Port());
    ASSERT_TRUE(served.Send(Request("keep-alive")));
    EXPECT_TRUE(StartsWith(served.ReadResponse(), "HTTP/1.1 200 OK\r\n"));
    TRawClient begun(Port());
    const std::string request = Request("keep-alive", "late");
    ASSERT_TRUE(begun.Send(request.substr(0, 1)));
    // Their bounds began after the others': once they are closed, those are past theirs.
    TRawClient silent(Port());
    TRawClient blanks(Port()); // blank lines begin no request
    ASSERT_TRUE(blanks.Send("\r\n\r\n"));
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_TRUE(blanks.WaitClosed());
    ASSERT_TRUE(served.Send(Request("keep-alive", "again")));
    EXPECT_NE(served.ReadResponse().find("echo:again"), std::string::npos);
    ASSERT_TRUE(begun.Send(request.substr(1)));
    EXPECT_NE(begun.ReadResponse().find("echo:late"), std::string::npos);
    EXPECT_EQ(Probe.Requests.load(), 3);
}

// The bodies of requests being read at once are bounded together: a request that would
// pass the bound is answered 413 and closed before anything of it is served, and what a
// served or refused request held is free again for the next. Bodies of up to
// 64 KiB count nothing and are never refused by it; one byte more counts whole.
TEST_F(HttpServerTest, BodiesBeingReadAreBoundedTogether) {
    Server->SetMaxContentSize(400000); // above the bound of all bodies
    Server->SetMaxContentTotal(250000);
    Handler = [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        rs.SetContentText(std::to_string(rq.Body().size()));
    };
    StartServer();
    auto head = [](size_t aLength) {
        return "POST /gw HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " +
               std::to_string(aLength) + "\r\n\r\n";
    };
    auto chunked = [](size_t aLength, char aFill) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", aLength);
        return "POST /gw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
               "\r\n" + std::string(aLength, aFill);
    };
    auto held = [&](int64_t aBytes) {
        return WaitUntil([&] { return Server->ContentHeld() == aBytes; });
    };
    auto answered = [](TRawClient& c, size_t aLength) {
        return c.ReadResponse().find("\r\n\r\n" + std::to_string(aLength)) != std::string::npos;
    };
    const size_t small = 64 * 1024; // the figure itself, not the server's constant
    // Alone, a body past the bound of all is refused.
    {
        TRawClient over(Port());
        ASSERT_TRUE(over.Send(head(250001)));
        EXPECT_TRUE(StartsWith(over.ReadResponse(), "HTTP/1.1 413 Request Entity To Long\r\n"));
    }
    // Two bodies of 100000 bytes, begun: 200000 of 250000 are held.
    TRawClient first(Port()), second(Port());
    ASSERT_TRUE(first.Send(head(100000) + "a"));
    ASSERT_TRUE(held(100000));
    ASSERT_TRUE(second.Send(head(100000) + "b"));
    ASSERT_TRUE(held(200000));
    // Past the small size a body counts whole, its chunks as they come.
    const std::string past[] = {head(small + 1), chunked(small + 8192, 'c')};
    for (const std::string& p : past) {
        SCOPED_TRACE(p.substr(0, 60));
        TRawClient over(Port());
        ASSERT_TRUE(over.Send(p));
        const std::string answer = over.ReadResponse();
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 413 Request Entity To Long\r\n")) << answer;
        EXPECT_EQ(Server->ContentHeld(), 200000);
        EXPECT_TRUE(over.WaitClosed());
    }
    EXPECT_EQ(Probe.Requests.load(), 0);
    // Small bodies go through, whatever the others hold.
    {
        TRawClient stated(Port()), inChunks(Port());
        ASSERT_TRUE(stated.Send(head(small) + std::string(small, 's')));
        EXPECT_TRUE(answered(stated, small));
        ASSERT_TRUE(inChunks.Send(chunked(small, 'k') + "\r\n0\r\n\r\n"));
        EXPECT_TRUE(answered(inChunks, small));
        EXPECT_EQ(Server->ContentHeld(), 200000);
    }

    ASSERT_TRUE(first.Send(std::string(99999, 'a')));
    EXPECT_TRUE(answered(first, 100000));
    TRawClient third(Port());
    ASSERT_TRUE(third.Send(head(100000) + std::string(100000, 'd')));
    EXPECT_TRUE(answered(third, 100000));
    ASSERT_TRUE(second.Send(std::string(99999, 'b')));
    EXPECT_TRUE(answered(second, 100000));

    // A request refused after a chunk of its body gives the chunk back before its answer,
    // while it still drops what the peer sends.
    TRawClient broken(Port());
    ASSERT_TRUE(broken.Send(chunked(100000, 'e') + "\r\nzz\r\n"));
    EXPECT_TRUE(StartsWith(broken.ReadResponse(), "HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(Server->ContentHeld(), 0);
}

// What a body holds shows while its request is served, and only where bodies are bounded
// together.
TEST_F(HttpServerTest, ContentHeldCountsOnlyUnderABoundOfAllBodies) {
    auto inHandler = std::make_shared<TEvent>(false);
    auto release = std::make_shared<TEvent>(false);
    auto seen = std::make_shared<std::atomic<int64_t>>(-1);
    Handler = [seen, inHandler, release, this](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
        *seen = Server->ContentHeld();
        inHandler->SetEvent();
        release->WaitFor(kWaitMs);
    };
    for (const int64_t total : {int64_t{0}, int64_t{1} << 20}) {
        SCOPED_TRACE(total);
        Server->SetMaxContentTotal(total);
        StartServer();
        TRawClient c(Port());
        ASSERT_TRUE(c.Send(Request("keep-alive", std::string(100000, 'x'))));
        ASSERT_EQ(inHandler->WaitFor(kWaitMs), TWaitResult::wrSignaled);
        EXPECT_EQ(seen->load(), total == 0 ? 0 : 100000);
        release->SetEvent();
        EXPECT_TRUE(StartsWith(c.ReadResponse(), "HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(Server->Stop());
    }
}

// Some clients end a body with a blank line nobody counts: it is skipped, and it does not
// start the bound of a request that has not begun.
TEST_F(HttpServerTest, BlankLinesBeforeARequestAreSkipped) {
    Server->SetReadTimeout(300);
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive", "one") + "\r\n" + Request("keep-alive", "two") +
                         "\r\n\r\n"));
    EXPECT_NE(raw.ReadResponse().find("echo:one"), std::string::npos);
    EXPECT_NE(raw.ReadResponse().find("echo:two"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // idle past the timeout
    ASSERT_TRUE(raw.Send("\r"));
    ASSERT_TRUE(raw.Send("\n" + Request("keep-alive", "three")));
    EXPECT_NE(raw.ReadResponse().find("echo:three"), std::string::npos);
    EXPECT_EQ(Probe.Connects.load(), 1);
}

// Holds a connection's thread where a tap of the server calls At, once for each Arm, until
// released. Shared with the threads it holds, which may still use it once a failed test
// returned.
struct TThreadStall {
    std::atomic<bool> Armed{false};
    TEvent Stalled{false}, Release;
    void Arm() {
        Release.ResetEvent();
        Armed.store(true);
    }
    void At() {
        if (Armed.exchange(false)) {
            Stalled.SetEvent();
            Release.WaitFor(kWaitMs);
        }
    }
};

// An intercept whose tap holds a connection's thread at aStall: when it has written (an
// answer), or when it starts.
TComponentPtr<TIdServerIntercept> HoldAtSend(const std::shared_ptr<TThreadStall>& aStall) {
    TComponentPtr<TIdServerIntercept> i(new TIdServerIntercept(nullptr));
    i->OnSend = [aStall](TIdServerIntercept*, TIdPeerThread&, const std::string&) { aStall->At(); };
    return i;
}
TComponentPtr<TIdServerIntercept> HoldAtConnect(const std::shared_ptr<TThreadStall>& aStall) {
    TComponentPtr<TIdServerIntercept> i(new TIdServerIntercept(nullptr));
    i->OnConnect = [aStall](TIdServerIntercept*, TIdPeerThread&) { aStall->At(); };
    return i;
}

class HttpAdmissionTest : public THttpFixture {
protected:
    // One slot; 127.0.0.2 is refused, and its request answered 401 by the handler.
    void StartAdmitting() {
        Server->SetMaxConnections(1);
        Server->OnAdmit = [](TIdPeerThread& AThread) { return AThread.PeerIP() != "127.0.0.2"; };
        Handler = [this](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
            if (rq.RemoteIP() == "127.0.0.2") {
                rs.SetResponseNo(401);
                return;
            }
            if (rq.Body() == "block") {
                InHandler.SetEvent();
                Release.WaitFor(kWaitMs);
            }
            rs.SetContentText("served");
        };
        StartServer();
    }
    TEvent InHandler, Release;
};

TEST_F(HttpAdmissionTest, RefusedPeerNeverTakesTheSlotAndIsClosedAfterItsAnswer) {
    StartAdmitting();
    TRawClient outsider(Port(), "127.0.0.2"); // connects first and keeps quiet
    TRawClient platform(Port(), "127.0.0.1");
    ASSERT_TRUE(platform.Send(Request("keep-alive")));
    EXPECT_NE(platform.ReadResponse().find("served"), std::string::npos);
    EXPECT_EQ(Server->ConnectionCount(), 1);
    EXPECT_EQ(Probe.Connects.load(), 1); // the outsider is no connection of the server's

    ASSERT_TRUE(outsider.Send(Request("keep-alive")));
    const std::string answer = outsider.ReadResponse();
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 401 Unauthorized\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(outsider.WaitClosed());
    ASSERT_TRUE(platform.Send(Request("keep-alive")));
    EXPECT_NE(platform.ReadResponse().find("served"), std::string::npos);
}

// A refused caller's request is read under a small bound of its own for its body, and takes
// nothing of the bound of all bodies together: refused callers never keep the others out.
TEST_F(HttpAdmissionTest, RefusedCallersBodiesAreBoundedApart) {
    Server->SetMaxContentTotal(1 << 20);
    StartAdmitting();
    auto head = [](size_t aLength) {
        return "POST /gw HTTP/1.1\r\nContent-Length: " + std::to_string(aLength) + "\r\n\r\n";
    };
    TRawClient large(Port(), "127.0.0.2"), small(Port(), "127.0.0.2");
    ASSERT_TRUE(large.Send(head(1 << 20) + "x"));
    ASSERT_TRUE(small.Send(head(60000) + "x"));
    EXPECT_TRUE(StartsWith(large.ReadResponse(), "HTTP/1.1 413 Request Entity To Long\r\n"));
    TRawClient platform(Port(), "127.0.0.1");
    ASSERT_TRUE(platform.Send(Request("keep-alive", std::string(1 << 20, 'p'))));
    EXPECT_NE(platform.ReadResponse().find("served"), std::string::npos);
    EXPECT_EQ(Server->ContentHeld(), 0);
    ASSERT_TRUE(small.Send(std::string(59999, 'x')));
    EXPECT_TRUE(StartsWith(small.ReadResponse(), "HTTP/1.1 401 Unauthorized\r\n"));
}

// On a socket that takes both kinds, an IPv4 caller is known by its IPv4 address, not
// by the mapped IPv6 form (::ffff:127.0.0.2), so that a check by address holds.
TEST_F(HttpAdmissionTest, IPv4CallerOfADualStackBindingIsCheckedByItsIPv4Address) {
    // Skipped only where the system itself has no IPv6.
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "the system has no IPv6 loopback";
    Server->AddBinding("::", 0);
    StartAdmitting();
    TRawClient outsider(Port(), "127.0.0.2");
    ASSERT_TRUE(outsider.Send(Request("keep-alive")));
    EXPECT_TRUE(StartsWith(outsider.ReadResponse(), "HTTP/1.1 401 Unauthorized\r\n"));
    TRawClient platform(Port(), "127.0.0.1");
    ASSERT_TRUE(platform.Send(Request("keep-alive")));
    EXPECT_NE(platform.ReadResponse().find("served"), std::string::npos);
    std::lock_guard<std::mutex> g(Probe.Lock);
    EXPECT_EQ(Probe.Peers, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(HttpAdmissionTest, RefusedConnectionsAreFewAndBoundedInTime) {
    Server->SetReadTimeout(1000);
    StartAdmitting();
    std::vector<std::unique_ptr<TRawClient>> flood;
    for (int i = 0; i < 40; ++i)
        flood.push_back(std::make_unique<TRawClient>(Port(), "127.0.0.2"));
    TRawClient platform(Port(), "127.0.0.1");
    ASSERT_TRUE(platform.Send(Request("keep-alive")));
    EXPECT_NE(platform.ReadResponse().find("served"), std::string::npos);
    // Each refused one ends by itself: past the few at once at once, the rest within the
    // bound of their request.
    for (auto& c : flood)
        EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(Probe.Requests.load(), 1);
}

// Refused callers that keep quiet are served a few at a time; the rest are closed as soon
// as they are accepted, long before the few reach their bound (10 s without a timeout).
TEST_F(HttpAdmissionTest, RefusedConnectionsPastTheFewAreClosedAtOnce) {
    StartAdmitting();
    constexpr size_t kFew = 8;
    std::vector<std::unique_ptr<TRawClient>> flood;
    for (int i = 0; i < 20; ++i)
        flood.push_back(std::make_unique<TRawClient>(Port(), "127.0.0.2"));
    for (size_t i = kFew; i < flood.size(); ++i)
        EXPECT_TRUE(flood[i]->WaitClosed()) << i;
    for (size_t i = 0; i < kFew; ++i)
        EXPECT_TRUE(flood[i]->Quiet()) << i;
    TRawClient platform(Port(), "127.0.0.1");
    ASSERT_TRUE(platform.Send(Request("keep-alive")));
    EXPECT_NE(platform.ReadResponse().find("served"), std::string::npos);
}

TEST_F(HttpAdmissionTest, HolderWhosePeerHasGoneGivesUpItsSlot) {
    StartAdmitting();
    {
        // Its thread is busy in the handler when its peer resets the connection.
        TRawClient holder(Port());
        ASSERT_TRUE(holder.Send(Request("keep-alive", "block")));
        ASSERT_EQ(InHandler.WaitFor(kWaitMs), TWaitResult::wrSignaled);
        ASSERT_TRUE(holder.Reset());
        TRawClient next(Port());
        ASSERT_TRUE(next.Send(Request("keep-alive")));
        EXPECT_NE(next.ReadResponse().find("served"), std::string::npos);
        Release.SetEvent();
        ASSERT_TRUE(next.Close());
    }
    // A peer that reconnects as soon as the server's system has its end is let in every time,
    // also when the thread of its last connection has not yet seen the end, or has just seen
    // it and not yet given up the slot (a moment that only many repetitions meet).
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        TRawClient quick(Port());
        ASSERT_TRUE(quick.Send(Request("keep-alive")));
        EXPECT_NE(quick.ReadResponse().find("served"), std::string::npos);
        ASSERT_TRUE(quick.Close());
    }
}

// A peer that has its answer and sends its next request, ending its sending side then, waits
// for that answer: it is no peer that has gone, however a newcomer wants its slot.
TEST_F(HttpAdmissionTest, HolderThatHalfClosesAfterItsNextRequestIsServed) {
    StartAdmitting();
    TRawClient holder(Port());
    ASSERT_TRUE(holder.Send(Request("keep-alive")));
    EXPECT_NE(holder.ReadResponse().find("served"), std::string::npos);
    ASSERT_TRUE(holder.Send(Request("keep-alive", "block")));
    ASSERT_EQ(InHandler.WaitFor(kWaitMs), TWaitResult::wrSignaled);
    ASSERT_TRUE(holder.HalfClose());
    TRawClient newcomer(Port());
    EXPECT_TRUE(newcomer.WaitClosed());
    Release.SetEvent();
    EXPECT_NE(holder.ReadResponse().find("served"), std::string::npos);
}

// The same while the holder's thread has not yet read that request: it waits in the system,
// or came with the request before, in one write. The thread is held after its first answer's
// write, while that answer is still being given.
TEST_F(HttpAdmissionTest, HolderThatHalfClosesBeforeItsNextRequestIsReadIsServed) {
    auto stall = std::make_shared<TThreadStall>();
    TComponentPtr<TIdServerIntercept> intercept = HoldAtSend(stall);
    Server->SetIntercept(intercept.get());
    StartAdmitting();
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "sent with the first" : "sent after the first answer");
        stall->Arm();
        {
            TRawClient holder(Port());
            if (together) {
                ASSERT_TRUE(holder.Send(Request("keep-alive") + Request("keep-alive")));
                ASSERT_TRUE(holder.HalfClose());
                ASSERT_EQ(stall->Stalled.WaitFor(kWaitMs), TWaitResult::wrSignaled);
            } else {
                ASSERT_TRUE(holder.Send(Request("keep-alive")));
                EXPECT_NE(holder.ReadResponse().find("served"), std::string::npos);
                ASSERT_EQ(stall->Stalled.WaitFor(kWaitMs), TWaitResult::wrSignaled);
                ASSERT_TRUE(holder.Send(Request("keep-alive")));
                ASSERT_TRUE(holder.HalfClose());
            }
            TRawClient newcomer(Port());
            EXPECT_TRUE(newcomer.WaitClosed());
            stall->Release.SetEvent();
            if (together) {
                EXPECT_NE(holder.ReadResponse().find("served"), std::string::npos);
            }
            EXPECT_NE(holder.ReadResponse().find("served"), std::string::npos);
        }
        ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 0; }));
    }
    Server->Stop(); // before the intercept goes
}

// A connection counts as waiting for its first request from the moment it holds its slot,
// before its thread has begun to read: plain, where the slot is taken at the accept, and
// past a TLS handshake.
TEST_F(HttpServerTest, ConnectionWaitsForItsFirstRequestFromItsSlotOn) {
    auto seen = std::make_shared<std::atomic<int>>(-1);
    TComponentPtr<TIdServerIntercept> intercept(new TIdServerIntercept(nullptr));
    intercept->OnConnect = [seen, this](TIdServerIntercept*, TIdPeerThread&) {
        seen->store(Server->IdleConnectionCount());
    };
    Server->SetIntercept(intercept.get());
    TTlsPeerOptions tls;
    const TTlsPeerOptions* cases[] = {nullptr, &tls};
    for (const TTlsPeerOptions* c : cases) {
        SCOPED_TRACE(c != nullptr ? "TLS" : "plain");
        if (c != nullptr)
            Server->SetSSLOptions({2, Pki().ServerCert, Pki().ServerKey, ""});
        StartServer();
        seen->store(-1);
        TPeerConn peer(Port(), c);
        ASSERT_EQ(peer.Error, "");
        ASSERT_TRUE(WaitUntil([&] { return seen->load() >= 0; }));
        EXPECT_EQ(seen->load(), 1);
        EXPECT_TRUE(Server->Stop());
    }
}

// With an address's share held by connections in the middle of requests, a newcomer of that
// address finds none to take and is closed at once, while one of another address is served.
TEST_F(HttpServerTest, ShareHeldByRequestsBegunKeepsOnlyThatAddressOut) {
    Server->SetMaxConnections(4);
    Server->SetMaxConnectionsPerIP(2);
    Server->SetTakeOverIdle(true);
    StartServer();
    std::vector<std::unique_ptr<TRawClient>> begun;
    for (int i = 0; i < 2; ++i) {
        begun.push_back(std::make_unique<TRawClient>(Port(), "127.0.0.1"));
        ASSERT_TRUE(begun.back()->Send("POST /gw HTTP/1.1\r\n"));
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return Server->ConnectionCount() == 2 && Server->IdleConnectionCount() == 0; }));
    WaitTakeOverAge(MonotonicMs()); // long enough that only their requests keep them
    TRawClient same(Port(), "127.0.0.1");
    EXPECT_TRUE(same.WaitClosed());
    TRawClient other(Port(), "127.0.0.2");
    ASSERT_TRUE(other.Send(Request("keep-alive")));
    EXPECT_NE(other.ReadResponse().find("echo:x"), std::string::npos);
    for (auto& c : begun) {
        ASSERT_TRUE(c->Send("Content-Length: 1\r\nConnection: keep-alive\r\n\r\nb"));
        EXPECT_NE(c->ReadResponse().find("echo:b"), std::string::npos);
    }
}

// A newcomer that finds every slot, or its address's share of them, held takes the slot of
// the holder that has waited longest for its next request, of kTakeOverIdleMs at least (one
// of its own address when its share is full). Connections idle for less, kept ones and those
// in the middle of a request stay; with none other left, the newcomer is closed at once.
TEST_F(HttpServerTest, IdleHoldersGiveTheirSlotsToNewcomers) {
    Server->SetMaxConnections(4);
    Server->SetMaxConnectionsPerIP(2);
    Server->SetTakeOverIdle(true);
    // Shared with the handler, whose thread may still use them once a failed test returned.
    auto inHandler = std::make_shared<TEvent>(false);
    auto release = std::make_shared<TEvent>();
    PeerHandler = [inHandler, release](TIdPeerThread& AThread, TIdHTTPRequestInfo& rq) {
        if (rq.Body() == "keep")
            AThread.SetKept(true);
        if (rq.Body() == "block") {
            inHandler->SetEvent();
            release->WaitFor(kWaitMs);
        }
    };
    StartServer();
    using TClient = std::unique_ptr<TRawClient>;
    // A connection from aIP, served once; then aIdle connections wait for their next request.
    // since is a moment by which it waits.
    int64_t since = 0;
    auto idle = [&](const std::string& aIP, int aIdle, const std::string& aBody = "x") {
        auto c = std::make_unique<TRawClient>(Port(), aIP);
        EXPECT_TRUE(c->Send(Request("keep-alive", aBody)));
        EXPECT_NE(c->ReadResponse().find("echo:" + aBody), std::string::npos) << aIP;
        EXPECT_TRUE(WaitUntil([&] { return Server->IdleConnectionCount() == aIdle; })) << aIP;
        since = MonotonicMs();
        return c;
    };
    TClient kept = idle("127.0.0.2", 1, "keep");
    TClient other = idle("127.0.0.3", 2);
    TClient a1 = idle("127.0.0.1", 3);
    TClient a2 = idle("127.0.0.1", 4);

    // Every slot held, the newcomer's address its share too: of its own address the one idle
    // longest goes, though one of another address has been idle longer.
    WaitTakeOverAge(since);
    TClient a3 = idle("127.0.0.1", 4);
    EXPECT_TRUE(a1->WaitClosed());
    EXPECT_EQ(Server->ConnectionCount(), 4);

    // Of any address, the one idle longest goes, unless it is kept.
    TClient b1 = idle("127.0.0.4", 4);
    EXPECT_TRUE(other->WaitClosed());

    // Requests begun or being served stay, and so does one idle for too short a time; once
    // it has waited long enough it goes, then the next newcomer finds none to take.
    ASSERT_TRUE(a2->Send("POST /gw HTTP/1.1\r\n"));
    ASSERT_TRUE(a3->Send(Request("keep-alive", "block")));
    ASSERT_EQ(inHandler->WaitFor(kWaitMs), TWaitResult::wrSignaled);
    EXPECT_TRUE(WaitUntil([&] { return Server->IdleConnectionCount() == 2; })); // kept, b1
    WaitTakeOverAge(since);
    TClient c1 = idle("127.0.0.5", 2);
    EXPECT_TRUE(b1->WaitClosed());
    ASSERT_TRUE(c1->Send("P"));
    EXPECT_TRUE(WaitUntil([&] { return Server->IdleConnectionCount() == 1; })); // kept
    WaitTakeOverAge(MonotonicMs());
    TRawClient late(Port(), "127.0.0.6");
    EXPECT_TRUE(late.WaitClosed());
    EXPECT_EQ(Server->ConnectionCount(), 4);

    release->SetEvent();
    EXPECT_NE(a3->ReadResponse().find("echo:block"), std::string::npos);
    ASSERT_TRUE(a2->Send("Host: t\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_NE(a2->ReadResponse().find("echo:x"), std::string::npos);
    ASSERT_TRUE(c1->Send(Request("keep-alive").substr(1)));
    EXPECT_NE(c1->ReadResponse().find("echo:x"), std::string::npos);
    ASSERT_TRUE(kept->Send(Request("keep-alive")));
    EXPECT_NE(kept->ReadResponse().find("echo:x"), std::string::npos);
}

// Connections of a test that are served once each and then wait for their next request, in
// an order that the test sets apart from the order of their connects.
class TWaiters {
public:
    TWaiters(TIdHTTPServer& aServer, uint16_t aPort) : FServer(aServer), FPort(aPort) {}
    // Connections from these addresses whose first requests have begun: none waits.
    bool Begin(const std::vector<std::string>& aIPs) {
        for (const std::string& ip : aIPs) {
            FConns.push_back(std::make_unique<TRawClient>(FPort, ip));
            if (!FConns.back()->Send(FRequest.substr(0, 1)))
                return false;
        }
        return WaitUntil([&] {
            return FServer.ConnectionCount() == static_cast<int>(FConns.size()) &&
                   FServer.IdleConnectionCount() == 0;
        });
    }
    // Its request completed and answered; true once it waits, after those before it.
    bool Serve(size_t aIndex) {
        const int waiting = FServer.IdleConnectionCount();
        TRawClient& c = *FConns.at(aIndex);
        return c.Send(FRequest.substr(1)) && c.ReadResponse().find("echo:x") != std::string::npos &&
               WaitUntil([&] { return FServer.IdleConnectionCount() == waiting + 1; });
    }
    TRawClient& operator[](size_t aIndex) { return *FConns.at(aIndex); }

private:
    TIdHTTPServer& FServer;
    uint16_t FPort;
    const std::string FRequest = Request("keep-alive");
    std::vector<std::unique_ptr<TRawClient>> FConns;
};

// A newcomer takes the slot of the holder that began to wait first, whatever the order of
// the connects: by the rule of a second's wait, and by the fair part of another address.
TEST_F(HttpServerTest, TakeOverTakesTheHolderThatBeganToWaitFirst) {
    Server->SetMaxConnections(4);
    Server->SetTakeOverIdle(true);
    struct {
        const char* Rule;
        const char* Newcomers; // of the holders' own address, only the second's wait helps
        bool WaitASecond;
    } cases[] = {{"a second's wait", "127.0.0.2", true}, {"the fair part", "127.0.0.3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rule);
        StartServer();
        TWaiters holders(*Server, Port());
        ASSERT_TRUE(holders.Begin(std::vector<std::string>(4, "127.0.0.2")));
        // Connected 0, 1, 2, 3; waiting from 2, 0, 3, 1 on.
        for (const size_t i : {2, 0, 3, 1})
            ASSERT_TRUE(holders.Serve(i)) << i;
        const int64_t since = MonotonicMs(); // by which all wait
        if (c.WaitASecond)
            WaitTakeOverAge(since);
        std::vector<std::unique_ptr<TRawClient>> newcomers; // kept: their slots stay held
        for (const size_t taken : {2, 0}) {
            newcomers.push_back(std::make_unique<TRawClient>(Port(), c.Newcomers));
            ASSERT_TRUE(newcomers.back()->Send(Request("keep-alive")));
            EXPECT_NE(newcomers.back()->ReadResponse().find("echo:x"), std::string::npos);
            EXPECT_TRUE(holders[taken].WaitClosed()) << taken;
        }
        EXPECT_TRUE(holders[3].Quiet());
        EXPECT_TRUE(holders[1].Quiet());
        EXPECT_TRUE(Server->Stop());
    }
}

// When every slot is held and none has waited a second, a newcomer from an address that
// holds fewer takes the slot of the address that holds the most, while that keeps at least as
// many as the newcomer's address then holds: of addresses that hold alike, the holder that
// has waited longest. Kept holders, and those whose request has begun, stay; a newcomer of an
// address that holds as many as the others, or one fewer, is closed at once. A try so slow
// that a holder has waited a second by then (and may go by that rule) tells nothing.
TEST_F(HttpServerTest, NewcomersOfAddressesThatHoldFewerTakeTheirFairPart) {
    Server->SetMaxConnections(6);
    Server->SetMaxConnectionsPerIP(3);
    Server->SetTakeOverIdle(true);
    PeerHandler = [](TIdPeerThread& AThread, TIdHTTPRequestInfo& rq) {
        if (rq.Body() == "keep")
            AThread.SetKept(true);
    };
    bool told = false;
    for (int attempt = 0; attempt < 5 && !told; ++attempt) {
        StartServer();
        TWaiters holders(*Server, Port());
        ASSERT_TRUE(holders.Begin(
            {"127.0.0.3", "127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.1"}));
        const int64_t first = MonotonicMs(); // no wait begins before
        for (size_t i = 0; i < 6; ++i)
            ASSERT_TRUE(holders.Serve(i)) << i;
        std::vector<std::unique_ptr<TRawClient>> newcomers;
        // The newcomer's outcome: admitted (and served) or closed at once.
        auto admitted = [&](const char* aIP) {
            newcomers.push_back(std::make_unique<TRawClient>(Port(), aIP));
            TRawClient& c = *newcomers.back();
            return c.Send(Request("keep-alive")) &&
                   c.ReadResponse().find("echo:x") != std::string::npos;
        };
        // 127.0.0.2 holds the most: its oldest goes, though one of 127.0.0.3 has waited longer.
        const bool in1 = admitted("127.0.0.4");
        const bool gone2 = holders[2].WaitClosed(), quiet0 = holders[0].Quiet();
        // Two addresses hold two, the newcomer's one: taking one would leave it one.
        const bool in2 = admitted("127.0.0.1");
        // Of the two addresses that hold two, the holder that has waited longest.
        const bool in3 = admitted("127.0.0.5");
        const bool gone0 = holders[0].WaitClosed();
        // 127.0.0.2 holds two more: one kept, one in the middle of a request.
        ASSERT_TRUE(holders[3].Send(Request("keep-alive", "keep")));
        EXPECT_NE(holders[3].ReadResponse().find("echo:keep"), std::string::npos);
        ASSERT_TRUE(holders[4].Send("P"));
        ASSERT_TRUE(WaitUntil([&] { return Server->IdleConnectionCount() == 5; }));
        const bool in4 = admitted("127.0.0.6");
        if (MonotonicMs() - first < kTakeOverIdleMs) {
            told = true;
            EXPECT_TRUE(in1);
            EXPECT_TRUE(gone2);
            EXPECT_TRUE(quiet0);
            EXPECT_FALSE(in2);
            EXPECT_TRUE(in3);
            EXPECT_TRUE(gone0);
            EXPECT_FALSE(in4);
            ASSERT_TRUE(holders[4].Send(Request("keep-alive").substr(1)));
            EXPECT_NE(holders[4].ReadResponse().find("echo:x"), std::string::npos);
            for (const size_t i : {1, 3, 5})
                EXPECT_TRUE(holders[i].Quiet()) << i;
            EXPECT_EQ(Server->ConnectionCount(), 6);
        }
        EXPECT_TRUE(Server->Stop());
    }
    EXPECT_TRUE(told) << "every try came too late to tell";
}

// A holder that has waited for less than kTakeOverIdleMs keeps its slot: the newcomer is
// closed at once, whether it comes at once or after 700 ms. A try where the machine was so
// slow that the holder may have waited longer by the newcomer's decision tells nothing, and
// another is made.
TEST_F(HttpServerTest, HolderIdleForLessThanTheTimeKeepsItsSlot) {
    Server->SetMaxConnections(1);
    Server->SetTakeOverIdle(true);
    StartServer();
    for (const int after : {0, 700}) {
        SCOPED_TRACE(after);
        int told = 0;
        for (int attempt = 0; attempt < 10 && told < 2; ++attempt) {
            {
                TRawClient holder(Port());
                const int64_t before = MonotonicMs(); // its wait begins after this
                ASSERT_TRUE(holder.Send(Request("keep-alive")));
                EXPECT_NE(holder.ReadResponse().find("echo:x"), std::string::npos);
                ASSERT_TRUE(WaitUntil([&] { return Server->IdleConnectionCount() == 1; }));
                // By now it waits: the newcomer comes when it has waited that long at least
                // (time is what the rule is about; nothing else is awaited here).
                std::this_thread::sleep_for(std::chrono::milliseconds(after));
                TRawClient newcomer(Port());
                // One of the two is closed (there is one slot); the server decided by then.
                ASSERT_TRUE(WaitUntil([&] { return !newcomer.Quiet() || !holder.Quiet(); }));
                if (MonotonicMs() - before < kTakeOverIdleMs) {
                    ++told;
                    EXPECT_TRUE(newcomer.WaitClosed());
                    EXPECT_TRUE(holder.Quiet());
                    ASSERT_TRUE(holder.Send(Request("keep-alive", "again")));
                    EXPECT_NE(holder.ReadResponse().find("echo:again"), std::string::npos);
                }
            }
            ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 0; }));
        }
        EXPECT_GT(told, 0) << "every try came too late to tell";
    }
}

// A holder idle long enough is still not taken over once bytes of its next request have
// arrived: while they wait for its thread in the system, and while its thread takes them.
TEST_F(HttpServerTest, HolderWhoseRequestHasArrivedKeepsItsSlot) {
    Server->SetMaxConnections(1);
    Server->SetTakeOverIdle(true);
    // The holder's thread stops at its start or in its first read.
    auto atConnect = std::make_shared<TThreadStall>(), atRead = std::make_shared<TThreadStall>();
    TComponentPtr<TIdServerIntercept> intercept(new TIdServerIntercept(nullptr));
    intercept->OnConnect = [atConnect](TIdServerIntercept*, TIdPeerThread&) { atConnect->At(); };
    intercept->OnReceive = [atRead](TIdServerIntercept*, TIdPeerThread&, const std::string&) {
        atRead->At();
    };
    Server->SetIntercept(intercept.get());
    StartServer();
    const std::string request = Request("keep-alive");
    for (const bool unread : {true, false}) {
        for (const size_t sent : {request.size(), size_t{1}}) {
            SCOPED_TRACE(std::string(unread ? "unread " : "being read ") + std::to_string(sent));
            TThreadStall& stall = unread ? *atConnect : *atRead;
            stall.Arm();
            {
                TRawClient holder(Port());
                if (unread) {
                    ASSERT_EQ(stall.Stalled.WaitFor(kWaitMs), TWaitResult::wrSignaled);
                }
                ASSERT_TRUE(WaitUntil([&] { return Server->IdleConnectionCount() == 1; }));
                WaitTakeOverAge(MonotonicMs());
                ASSERT_TRUE(holder.Send(request.substr(0, sent)));
                if (!unread) {
                    ASSERT_EQ(stall.Stalled.WaitFor(kWaitMs), TWaitResult::wrSignaled);
                }
                TRawClient newcomer(Port());
                EXPECT_TRUE(newcomer.WaitClosed());
                stall.Release.SetEvent();
                ASSERT_TRUE(holder.Send(request.substr(sent)));
                EXPECT_NE(holder.ReadResponse().find("echo:x"), std::string::npos);
            }
            // The next row's holder finds this one gone.
            ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 0; }));
        }
    }
    Server->Stop(); // before the intercept goes
}

// A request counts as answered while its answer, or its refusal, is written: a peer that
// closes as soon as it has the answer is gone, and a newcomer gets its slot at once. The
// holder's thread is held after the answer's write.
TEST_F(HttpServerTest, PeerThatClosesWhileItsAnswerIsWrittenIsGone) {
    Server->SetMaxConnections(1);
    Server->SetMaxHeaderSize(4096);
    Server->SetMaxContentSize(1000);
    auto stall = std::make_shared<TThreadStall>();
    TComponentPtr<TIdServerIntercept> intercept = HoldAtSend(stall);
    Server->SetIntercept(intercept.get());
    StartServer();
    struct {
        std::string Request;
        const char* Status;
    } cases[] = {{Request("keep-alive"), "200"},
                 {"GARBAGE\r\n\r\n", "400"},
                 {"POST /gw HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "413"},
                 {"POST /gw HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", "431"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        stall->Arm();
        {
            TRawClient holder(Port());
            ASSERT_TRUE(holder.Send(c.Request));
            EXPECT_TRUE(StartsWith(holder.ReadResponse(), std::string("HTTP/1.1 ") + c.Status));
            ASSERT_EQ(stall->Stalled.WaitFor(kWaitMs), TWaitResult::wrSignaled);
            ASSERT_TRUE(holder.Close());
            TRawClient newcomer(Port());
            ASSERT_TRUE(newcomer.Send(Request("keep-alive")));
            EXPECT_NE(newcomer.ReadResponse().find("echo:x"), std::string::npos);
            stall->Release.SetEvent();
        }
        ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 0; }));
    }
    Server->Stop(); // before the intercept goes
}

// A peer that ends the connection before its first request has gone, though its thread has
// not yet looked: its end is no byte of a request. The holder's thread is held at its start.
TEST_F(HttpServerTest, PeerThatClosesBeforeItsFirstRequestIsGone) {
    Server->SetMaxConnections(1);
    auto stall = std::make_shared<TThreadStall>();
    TComponentPtr<TIdServerIntercept> intercept = HoldAtConnect(stall);
    Server->SetIntercept(intercept.get());
    StartServer();
    stall->Arm();
    {
        TRawClient holder(Port());
        ASSERT_EQ(stall->Stalled.WaitFor(kWaitMs), TWaitResult::wrSignaled);
        ASSERT_TRUE(holder.Close());
    }
    TRawClient newcomer(Port());
    ASSERT_TRUE(newcomer.Send(Request("keep-alive")));
    EXPECT_NE(newcomer.ReadResponse().find("echo:x"), std::string::npos);
    stall->Release.SetEvent();
    Server->Stop(); // before the intercept goes
}

// Under TLS a holder's bytes are counted as they come in records: one that has waited a
// second with nothing of its next request arrived gives its slot to a newcomer, as over plain
// TCP.
TEST_F(HttpServerTest, TlsHolderThatHasWaitedASecondGivesItsSlot) {
    Server->SetMaxConnections(1);
    Server->SetTakeOverIdle(true);
    Server->SetSSLOptions({2, Pki().ServerCert, Pki().ServerKey, ""});
    StartServer();
    TTlsPeerOptions tls;
    TPeerConn holder(Port(), &tls);
    ASSERT_EQ(holder.Error, "");
    ASSERT_TRUE(holder.Send(Request("keep-alive")));
    EXPECT_NE(holder.ReadMessage().find("echo:x"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return Server->IdleConnectionCount() == 1; }));
    WaitTakeOverAge(MonotonicMs());
    TPeerConn newcomer(Port(), &tls);
    ASSERT_EQ(newcomer.Error, "");
    ASSERT_TRUE(newcomer.Send(Request("keep-alive", "new")));
    EXPECT_NE(newcomer.ReadMessage().find("echo:new"), std::string::npos);
    EXPECT_TRUE(holder.WaitClosed());
}

// Blank lines begin no request: whether they came with the last request or arrive later, the
// connection waits still, from the time it had, and gives its slot to a newcomer once that
// is a second ago. A lone line feed begins a request: the connection is busy from it on.
TEST_F(HttpServerTest, BlankLinesLeaveTheWaitItsTimeAndALineFeedBeginsARequest) {
    Server->SetMaxConnections(1);
    Server->SetTakeOverIdle(true);
    TReceiveTap tap;
    Server->SetIntercept(tap.Intercept.get());
    StartServer();
    const std::string request = Request("keep-alive");
    struct {
        const char* Where;
        std::string WithRequest, Later;
        bool WaitsAfterTheAnswer, Waits;
    } cases[] = {{"with the request", "\r\n\r\n", "", true, true},
                 {"later", "", "\r\n", true, true},
                 {"a line feed with the request", "\n", "", false, false},
                 {"a line feed later", "", "\n", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Where);
        {
            TRawClient holder(Port());
            const size_t before = tap.Bytes.load();
            ASSERT_TRUE(holder.Send(request + c.WithRequest));
            EXPECT_NE(holder.ReadResponse().find("echo:x"), std::string::npos);
            ASSERT_TRUE(WaitUntil(
                [&] { return Server->IdleConnectionCount() == (c.WaitsAfterTheAnswer ? 1 : 0); }));
            const int64_t since = MonotonicMs(); // by which it waits, if it does
            // What comes later comes well within the second, so that a wait counted from it
            // would not be a second old when the newcomer comes (time is what the rule is
            // about here).
            std::this_thread::sleep_for(std::chrono::milliseconds(kTakeOverIdleMs / 3));
            ASSERT_TRUE(holder.Send(c.Later));
            ASSERT_TRUE(
                tap.WaitFor(before + request.size() + c.WithRequest.size() + c.Later.size()));
            WaitTakeOverAge(since);
            ASSERT_TRUE(
                WaitUntil([&] { return Server->IdleConnectionCount() == (c.Waits ? 1 : 0); }));
            TRawClient newcomer(Port());
            if (c.Waits) {
                ASSERT_TRUE(newcomer.Send(Request("keep-alive")));
                EXPECT_NE(newcomer.ReadResponse().find("echo:x"), std::string::npos);
                EXPECT_TRUE(holder.WaitClosed());
            } else {
                EXPECT_TRUE(newcomer.WaitClosed());
                EXPECT_TRUE(holder.Quiet());
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return Server->ConnectionCount() == 0; }));
    }
    Server->Stop(); // before the tap goes
}

// A chunk line, or the last chunk's line with its trailer, that has passed the bound by one
// byte is refused at once, before its end arrives.
TEST_F(HttpServerTest, UnfinishedChunkLinePastTheBoundIsRefusedAtOnce) {
    constexpr size_t kBound = 4096;
    Server->SetMaxHeaderSize(kBound);
    StartServer();
    const std::string head = "POST /gw HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Elements with room for their ends past the bound: kBound + 1 bytes of them end nothing.
    for (const TLongChunkElement& e : LongChunkElements(kBound + 3)) {
        SCOPED_TRACE(e.Where);
        TRawClient raw(Port());
        ASSERT_TRUE(raw.Send(head + e.Body.substr(0, e.Start + kBound + 1)));
        EXPECT_TRUE(StartsWith(raw.ReadResponse(), "HTTP/1.1 413 Request Entity To Long\r\n"));
    }
    EXPECT_EQ(Probe.Requests.load(), 0);
}

TEST_F(HttpServerTest, ServerFreedFromItsOwnHandler) {
    // The handler's thread goes on alone once the server is gone: the test learns from it
    // that the server was freed before it looks, and the event outlives the handler.
    auto freed = std::make_shared<TEvent>();
    Handler = [this, freed](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
        const std::shared_ptr<TEvent> keep = freed;
        Server.reset();
        rs.SetContentText("never sent");
        keep->SetEvent();
    };
    StartServer();
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(Request("keep-alive")));
    ASSERT_EQ(freed->WaitFor(kWaitMs), TWaitResult::wrSignaled);
    EXPECT_EQ(Server.get(), nullptr);
    EXPECT_EQ(raw.ReadResponse(), ""); // closed without an answer
}

} // namespace

namespace {

// Framing that two readers could take two ways is refused, and what follows it is never
// served as a request of its own.
TEST_F(HttpServerTest, AmbiguousFramingIsRefusedAndNothingBehindItIsServed) {
    StartServer();
    const std::string head = "POST /gw HTTP/1.1\r\nConnection: keep-alive\r\n";
    const std::string hidden = "POST /hidden HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    const std::string cases[] = {
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
        "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
        "Content-Length: 0\r\nContent-Length: 5\r\n\r\n",
        "Content-Length: 0, 5\r\n\r\n",
        "Content-Length: +0\r\n\r\n",
        "Content-Length : 0\r\n\r\n",
        // A coding list that does not end in chunked leaves the length unknown.
        "Transfer-Encoding: gzip\r\n\r\n",
        "Transfer-Encoding: chunked, identity\r\n\r\n",
        "Transfer-Encoding: xchunked\r\n\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        "Transfer-Encoding:\r\n chunked\r\n\r\n",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        TRawClient raw(Port());
        ASSERT_TRUE(raw.Send(head + c + hidden));
        EXPECT_TRUE(StartsWith(raw.ReadResponse(), "HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_TRUE(raw.WaitClosed());
    }
    EXPECT_EQ(Probe.Requests.load(), 0);
    // A list that ends in chunked is framed by its chunks.
    TRawClient raw(Port());
    ASSERT_TRUE(raw.Send(head + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"));
    EXPECT_NE(raw.ReadResponse().find("\r\n\r\necho:z"), std::string::npos);
}

} // namespace
