#include <chrono>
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

TEST_F(HttpServerTest, StartedRequestMustArriveWholeInTimeWhileIdleConnectionsStay) {
    Server->SetRequestTimeout(300);
    StartServer();
    TRawClient idle(Port());
    ASSERT_TRUE(idle.Send(Request("keep-alive")));
    ASSERT_FALSE(idle.ReadResponse().empty());

    // The header and part of the body, then nothing.
    TRawClient stalled(Port());
    ASSERT_TRUE(stalled.Send("POST /gw HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(stalled.WaitClosed());

    // One byte at a time: each wait is short, the whole request too slow.
    TRawClient trickle(Port());
    const std::string slow = Request("keep-alive", std::string(200, 'x'));
    const int64_t deadline = MonotonicMs() + kWaitMs;
    for (size_t i = 0; i < slow.size() && MonotonicMs() < deadline; ++i) {
        if (!trickle.Send(slow.substr(i, 1)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // pacing, not a wait
    }
    EXPECT_TRUE(trickle.WaitClosed());

    // The idle connection outlived the bound and still serves.
    ASSERT_TRUE(idle.Send(Request("keep-alive", "later")));
    EXPECT_NE(idle.ReadResponse().find("echo:later"), std::string::npos);
    EXPECT_EQ(Probe.Requests.load(), 2);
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

} // namespace
