/*
 * Runs the HTTP client against two kinds of server: the fixture's, where Handler builds each
 * answer and Probe counts connects, disconnects, requests and peers; and hand-written peers (a raw
 * loopback listener or a TPeerServer) that send exact bytes. Each test checks the answer or the
 * exception, and also whether the client kept or dropped its connection, through Connected, the
 * Probe counts and ClientDisconnects. Handlers and peers run on threads other than the test's, so
 * what they share is atomic, mutex-guarded or held by shared pointers, and their blocking waits
 * are bounded by kWaitMs. Every test that sets Handler does so before StartServer.
 */
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

using namespace httptest;

namespace {

// Adds nothing to the fixture: Client, Handler, Probe, Server and the helpers used below all come
// from it.
class HttpClientTest : public THttpFixture {};

TEST_F(HttpClientTest, KeepAliveReusesOneConnection) {
    StartServer();
    // Three keep-alive posts; a single connect seen by Probe proves one socket served all three
    // answers.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Client->Post(Url("/gw"), "m" + std::to_string(i)), "echo:m" + std::to_string(i));
    EXPECT_EQ(Probe.Connects.load(), 1);
    EXPECT_TRUE(Client->Connected());
    EXPECT_EQ(ClientDisconnects.load(), 0);
}

TEST_F(HttpClientTest, StreamPostSendsTheWholeSourceAndAppendsTheAnswer) {
    StartServer();
    TMemoryStream source("<a/>");
    // Position 4 is the end of the 4-byte "<a/>", so the full echo shows Post rewinds the source
    // before sending it.
    source.SetPosition(4); // posted from its start all the same
    TMemoryStream answer;
    Client->Post(Url("/gw"), source, answer);
    EXPECT_EQ(answer.DataString(), "echo:<a/>");
    // 9 is the 5 bytes of "echo:" plus the 4 bytes of "<a/>".
    EXPECT_EQ(Client->Response().ContentLength(), 9);
}

TEST_F(HttpClientTest, ReconnectsAfterThePeerClosedTheIdleConnection) {
    StartServer();
    EXPECT_EQ(Client->Post(Url("/gw"), "one"), "echo:one");
    // Waiting for Probe's disconnect makes sure the server side is really closed before the next
    // post, so the client must find the stale socket and open a second one (2 connects, 1 client
    // disconnect).
    Server->TerminateConnections();
    ASSERT_TRUE(WaitUntil(Probe.DisconnectSeen, [&] { return Probe.Disconnects == 1; }));
    EXPECT_EQ(Client->Post(Url("/gw"), "two"), "echo:two");
    EXPECT_EQ(Probe.Connects.load(), 2);
    EXPECT_EQ(ClientDisconnects.load(), 1);
}

TEST_F(HttpClientTest, CheckConnectedClosesAConnectionThePeerEnded) {
    StartServer();
    // No connection exists before the first post, so there is nothing to check.
    EXPECT_FALSE(Client->CheckConnected());
    EXPECT_EQ(Client->Post(Url("/gw"), "one"), "echo:one");
    EXPECT_TRUE(Client->CheckConnected());
    EXPECT_EQ(ClientDisconnects.load(), 0);
    Server->TerminateConnections();
    ASSERT_TRUE(WaitUntil(Probe.DisconnectSeen, [&] { return Probe.Disconnects == 1; }));
    EXPECT_TRUE(Client->Connected()); // nothing has looked at the socket yet
    // Unlike Connected, CheckConnected looks at the socket, finds the peer's close and
    // disconnects, which is the one disconnect counted below.
    EXPECT_FALSE(Client->CheckConnected());
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(ClientDisconnects.load(), 1);
}

TEST_F(HttpClientTest, ConnectionCloseAnswerEndsTheConnection) {
    // Asks the server to close after answering; the client must then report no keep-alive, drop
    // the socket, and open a new one for the next post.
    Handler = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& rs) {
        rs.SetContentText("bye");
        rs.SetCloseConnection(true);
    };
    StartServer();
    EXPECT_EQ(Client->Post(Url("/gw"), "x"), "bye");
    EXPECT_FALSE(Client->Response().KeepAlive());
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(Client->Post(Url("/gw"), "y"), "bye");
    EXPECT_EQ(Probe.Connects.load(), 2);
}

TEST_F(HttpClientTest, LateAnswerIsNeverTakenForTheNextRequest) {
    TEvent release;
    // The slow request blocks its handler until release is set or kWaitMs passes, far past the
    // client's 200 ms read timeout.
    Handler = [&](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        if (rq.Body() == "slow") {
            release.WaitFor(kWaitMs);
            rs.SetContentText("late answer");
        } else {
            rs.SetContentText("own answer");
        }
    };
    StartServer();
    Client->SetReadTimeout(200);
    EXPECT_THROW(Client->Post(Url("/gw"), "slow"), EReadTimeout);
    // The timed-out connection must be dropped, because the late answer will still arrive on that
    // socket.
    EXPECT_FALSE(Client->Connected());
    release.SetEvent();
    // The late answer has been written (or refused) before the next request goes out.
    ASSERT_TRUE(WaitUntil(Probe.DisconnectSeen, [&] { return Probe.Disconnects == 1; }));
    // The next answer may take longer than 200 ms on a loaded machine.
    Client->SetReadTimeout(kWaitMs);
    // Getting "own answer" on a second connection shows the late answer was never read as this
    // reply.
    EXPECT_EQ(Client->Post(Url("/gw"), "fast"), "own answer");
    EXPECT_EQ(Probe.Connects.load(), 2);
}

TEST_F(HttpClientTest, StatusesOutside2xxFailWithTheStatusLineAndRedirectsAreNotFollowed) {
    Handler = [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        // The status comes from the path: "/302" gives substr(1) "302" and then code 302.
        int code = std::stoi(rq.Document().substr(1));
        rs.SetResponseNo(code);
        // A Location header makes 302 a real redirect, so a single counted request proves the
        // client did not follow it.
        if (code == 302)
            rs.CustomHeaders().Add("Location: /elsewhere");
        if (code == 500)
            rs.SetContentText("broken");
    };
    StartServer();
    struct {
        int Code;
        const char* StatusLine;
        // Only 204 succeeds; 300 fails as well, so every status outside 2xx throws EHttpError
        // carrying the code and the exact status line.
        bool Fails;
    } cases[] = {{204, "HTTP/1.1 204 No Content", false},
                 {300, "HTTP/1.1 300 Multiple Choices", true},
                 {302, "HTTP/1.1 302 Found", true},
                 {404, "HTTP/1.1 404 Not Found", true},
                 {500, "HTTP/1.1 500 Internal Server Error", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        int before = Probe.Requests;
        std::string body;
        try {
            body = Client->Post(Url("/" + std::to_string(c.Code)), "x");
            EXPECT_FALSE(c.Fails);
        } catch (const EHttpError& e) {
            EXPECT_TRUE(c.Fails);
            EXPECT_EQ(e.ErrorCode(), c.Code);
            EXPECT_EQ(e.Message(), c.StatusLine);
        }
        EXPECT_EQ(Probe.Requests - before, 1); // nothing followed
        EXPECT_EQ(Client->Response().ResponseCode(), c.Code);
        EXPECT_EQ(Client->Response().ResponseText(), c.StatusLine);
        if (c.Code == 204) {
            // A 204 answer carries no body: the client sees Content-Length 0 and returns an empty
            // string.
            EXPECT_EQ(Client->Response().RawHeaders().Values("content-length"), "0");
            EXPECT_EQ(body, "");
        }
    }
}

TEST_F(HttpClientTest, HeaderLinesOfBothSidesAreExposedExactly) {
    std::string requestLine, command, document, query, remoteIP, typeByAnyCase, sentHeader;
    std::vector<std::string> received;
    // Records what the server parsed so the test can compare it with what the client sent.
    Handler = [&](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        requestLine = rq.RawHTTPCommand();
        command = rq.Command();
        document = rq.Document();
        query = rq.QueryParams();
        remoteIP = rq.RemoteIP();
        typeByAnyCase = rq.Header("cONTENT-tYPE");
        received = rq.RawHeaders().Lines();
        rs.SetContentType("text/xml");
        rs.SetContentText("<r/>");
        rs.WriteHeader(); // written by the handler, before the body
        sentHeader = rs.HeaderText();
    };
    StartServer();
    // The escaped blank and the query check both the raw request line and the server's decoded
    // document and query.
    EXPECT_EQ(Client->Post(Url("/gw/a%20b?x=1"), "<a/>"), "<r/>");

    const std::string port = std::to_string(Port());
    // Exact spelling and order of the client's header lines; Content-Length 4 is the size of
    // "<a/>". The client's stored lines and the lines the server received must both equal this
    // list, so nothing is added, dropped or reordered in transit.
    const std::vector<std::string> expected = {
        "Host: 127.0.0.1:" + port, "Content-Type: text/xml charset=utf-8",
        "Content-Length: 4",       "Accept: text/xml",
        "Accept-Charset: utf-8",   "User-Agent: Test agent",
        "Connection: keep-alive"};
    EXPECT_EQ(Client->Request().RawHeaders().Lines(), expected);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(Client->RequestLine(), "POST /gw/a%20b?x=1 HTTP/1.1");
    EXPECT_EQ(requestLine, Client->RequestLine());
    EXPECT_EQ(command, "POST");
    EXPECT_EQ(document, "/gw/a b");
    EXPECT_EQ(query, "x=1");
    EXPECT_EQ(remoteIP, "127.0.0.1");
    // The header lookup ignores case: "cONTENT-tYPE" finds Content-Type.
    EXPECT_EQ(typeByAnyCase, "text/xml charset=utf-8");

    EXPECT_EQ(sentHeader, "HTTP/1.1 200 OK\r\n"
                          "Connection: keep-alive\r\n"
                          "Content-Type: text/xml\r\n"
                          "Content-Length: 4\r\n"
                          "Server: Test server 1.0\r\n"
                          "\r\n");
    const TIdHTTPResponse& r = Client->Response();
    // Status line, CRLF, the raw header text and a blank line rebuild the sent head byte for byte,
    // so the client keeps every line and its order.
    EXPECT_EQ(r.ResponseText() + "\r\n" + r.RawHeaders().Text() + "\r\n", sentHeader);
    EXPECT_EQ(r.ContentType(), "text/xml");
}

TEST_F(HttpClientTest, RequestHeaderLinesStayWhenThePostFails) {
    StartServer();
    std::string url = Url("/gw");
    // The URL is built while the server still runs; the post to the stopped server must fail on
    // the socket.
    ASSERT_TRUE(Server->Stop());
    EXPECT_THROW(Client->Post(url, "abc"), ESocketError);
    // Even though the post failed, the request was fully built: Content-Length 3 for "abc" and the
    // request line stay readable.
    EXPECT_EQ(Client->Request().RawHeaders().Values("Content-Length"), "3");
    EXPECT_EQ(Client->RequestLine(), "POST /gw HTTP/1.1");
    EXPECT_FALSE(Client->Connected());
}

// A request header object that forces one header, as a program's own descendant may.
class TForcedKeepAliveRequest : public TIdHTTPRequest {
public:
    void SetHeaders() override {
        // Writes the base headers first, then overwrites Connection, so a value such as "close"
        // set on the request is replaced.
        TIdHTTPRequest::SetHeaders();
        RawHeaders().SetValue("Connection", "keep-alive");
    }
};

TEST_F(HttpClientTest, DescendantRequestObjectWritesTheHeaders) {
    std::vector<std::string> received;
    Handler = [&](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo&) {
        received = rq.RawHeaders().Lines();
    };
    StartServer();
    // The client takes ownership of the new request object.
    Client->SetRequest(std::make_unique<TForcedKeepAliveRequest>());
    Client->Request().SetUserAgent("Other agent");
    Client->Request().SetConnection("close");
    Client->Post(Url("/gw"), "x");
    // Only Host, the length of "x", the agent set here and the forced Connection are sent; the
    // Content-Type and Accept lines of the earlier test do not appear with this fresh object.
    const std::vector<std::string> expected = {"Host: 127.0.0.1:" + std::to_string(Port()),
                                               "Content-Length: 1", "User-Agent: Other agent",
                                               "Connection: keep-alive"};
    EXPECT_EQ(received, expected);
}

TEST_F(HttpClientTest, DisconnectFromAnotherThreadEndsABlockedExchange) {
    // Shared with the handler, whose thread may still use them once this test has returned.
    auto inHandler = std::make_shared<TEvent>();
    auto release = std::make_shared<TEvent>();
    // Captures copies of the shared pointers, so the events stay alive for the server thread.
    Handler = [inHandler, release](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        if (rq.Body() == "block") {
            inHandler->SetEvent();
            release->WaitFor(kWaitMs);
        }
        rs.SetContentText("done");
    };
    StartServer();
    Client->SetReadTimeout(0); // only the disconnect can end the wait
    // Disconnects only once the handler shows the request has arrived, so the client is blocked
    // reading when the disconnect happens.
    std::thread other([&] {
        if (inHandler->WaitFor(kWaitMs) == TWaitResult::wrSignaled)
            Client->Disconnect();
    });
    EXPECT_THROW(Client->Post(Url("/gw"), "block"), ESocketError);
    // Joined before release, so the handler is still blocking while the disconnect ends the
    // exchange.
    other.join();
    release->SetEvent();
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(ClientDisconnects.load(), 1);
    // After a disconnect from another thread, the client can still connect and post.
    EXPECT_EQ(Client->Post(Url("/gw"), "next"), "done");
}

TEST_F(HttpClientTest, DisconnectBetweenTwoConnectionsOfAnExchangeStillEndsIt) {
    auto release = std::make_shared<TEvent>(); // shared with the handler's thread
    Handler = [release](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        if (rq.Body() == "block")
            release->WaitFor(kWaitMs);
        rs.SetContentText("done");
    };
    StartServer();
    EXPECT_EQ(Client->Post(Url("/gw"), "one"), "done");
    // Makes the first connection stale, so the next post must drop it and open another.
    Server->TerminateConnections();
    ASSERT_TRUE(WaitUntil(Probe.DisconnectSeen, [&] { return Probe.Disconnects == 1; }));
    // The exchange drops the stale connection; another thread disconnects before the new
    // one is open.
    Client->OnDisconnected = [&](TObject*) { std::thread([&] { Client->Disconnect(); }).join(); };
    Client->SetReadTimeout(0); // only the disconnect can end the wait
    EXPECT_THROW(Client->Post(Url("/gw"), "block"), ESocketError);
    release->SetEvent();
    EXPECT_FALSE(Client->Connected());
    // Cleared so that later disconnects do not start another thread that disconnects again.
    Client->OnDisconnected = nullptr;
    EXPECT_EQ(Client->Post(Url("/gw"), "next"), "done");
}

TEST_F(HttpClientTest, HandlerExceptionsAnswer500OrDropTheConnection) {
    // An ordinary exception should become a 500 answer that ends the connection; a socket error
    // should make the server drop the connection without answering.
    Handler = [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        if (rq.Document() == "/throw")
            throw std::runtime_error("handler failed");
        if (rq.Document() == "/drop")
            throw ESocketError("gone");
        rs.SetContentText("fine");
    };
    StartServer();
    try {
        Client->Post(Url("/throw"), "x");
        ADD_FAILURE() << "no exception";
    } catch (const EHttpError& e) {
        EXPECT_EQ(e.ErrorCode(), 500);
    }
    EXPECT_FALSE(Client->Response().KeepAlive());
    // The dropped connection appears to the client as a graceful close.
    EXPECT_THROW(Client->Post(Url("/drop"), "x"), EConnClosedGracefully);
    // A fresh connection still serves ordinary requests after both failures.
    EXPECT_EQ(Client->Post(Url("/ok"), "x"), "fine");
}

TEST_F(HttpClientTest, ConnectOpensToHostAndPortAndAPostReusesIt) {
    StartServer();
    Client->SetHost("127.0.0.1");
    Client->SetPort(Port());
    int connected = 0;
    Client->OnConnected = [&](TObject*) { ++connected; };
    // Connects ahead of any request, to the host and port set just above.
    Client->Connect();
    EXPECT_TRUE(Client->Connected());
    // The server thread sees the connect asynchronously, hence the wait before reading the count.
    ASSERT_TRUE(WaitUntil(Probe.ConnectSeen, [&] { return Probe.Connects == 1; }));
    EXPECT_EQ(Client->Post(Url("/gw"), "x"), "echo:x");
    // One connect and one OnConnected call show that the post reused the connection Connect
    // opened.
    EXPECT_EQ(Probe.Connects.load(), 1);
    EXPECT_EQ(connected, 1);
    Client->Disconnect();
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(ClientDisconnects.load(), 1);
}

TEST_F(HttpClientTest, ConnectsFromTheBoundLocalAddress) {
    StartServer();
    Client->SetBoundIP("127.0.0.2");
    EXPECT_EQ(Client->Post(Url("/gw"), "x"), "echo:x");
    // Peers is filled by the server thread; reading it needs Probe's lock.
    std::lock_guard<std::mutex> g(Probe.Lock);
    ASSERT_EQ(Probe.Peers.size(), 1u);
    EXPECT_EQ(Probe.Peers[0], "127.0.0.2");
}

TEST_F(HttpClientTest, UnusableSettingsAreRefusedClearly) {
    // Both method values are out of range and must be refused when they are set.
    for (int method : {-1, 5}) {
        TIdSSLOptions o;
        o.Method = method;
        EXPECT_THROW(Client->SetSSLOptions(o), ETlsConfigError);
    }
    EXPECT_THROW(Client->Post("https://127.0.0.1:1/gw", "x"), ETlsConfigError);
    // A blank or control character would change the request line or the Host header.
    for (const char* url : {"127.0.0.1/gw", "ftp://127.0.0.1/", "http://:80/", "http://h:99999/",
                            "http://127.0.0.1:1/a b", "http://127.0.0.1:1/a\r\nX-Injected: 1",
                            "http://127.0.0.1\r\nX-Injected: 1/", "http://127.0.0.1:1/\x7f"})
        EXPECT_THROW(Client->Post(url, "x"), EHttpError) << url;
}

} // namespace

namespace {

// A listening socket on 127.0.0.1 at a port the system chooses; -1 on failure.
int LoopbackListener(int aBacklog, uint16_t& aPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Port 0 lets bind choose one; getsockname then reads the chosen port back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, aBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    aPort = ntohs(a.sin_port);
    return fd;
}

TEST_F(HttpClientTest, AnswerThatNeverEndsItsChunkLineOrTrailerFails) {
    // Each 8000-byte line is far over the 1024-byte limit set below: first a chunk-size line with
    // an extension that never ends, then a trailer line after the last chunk that never ends.
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(8000, 'a'),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(8000, 'a'),
    };
    for (const std::string& answer : answers) {
        uint16_t port = 0;
        const int fd = LoopbackListener(1, port);
        ASSERT_GE(fd, 0);
        // Answers once, then holds the connection until the client closes it.
        std::thread peer([fd, &answer] {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            // Bounds each recv by kWaitMs in whole seconds, so the peer thread cannot wait
            // forever.
            timeval tv{kWaitMs / 1000, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            ::recv(c, buf, sizeof buf, 0);
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Holds the connection until the client closes it (recv returns 0) or the wait fails,
            // so the join below returns only after the client has let go.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
        Client->SetMaxHeaderSize(1024);
        EXPECT_THROW(Client->Post("http://127.0.0.1:" + std::to_string(port) + "/", "x"),
                     EHttpError);
        // An oversized line leaves the framing unknown, so the connection must not be kept.
        EXPECT_FALSE(Client->Connected());
        peer.join();
        ::close(fd);
    }
}

// A listener whose accept queue is full drops further connection attempts unanswered.
TEST_F(HttpClientTest, ConnectTimeoutEndsAnUnansweredConnect) {
    uint16_t port = 0;
    // Backlog 0 gives the smallest accept queue.
    const int fd = LoopbackListener(0, port);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Connects that do not wait fill the queue whatever its real length.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(f, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    auto closeAll = [&] {
        for (int f : fillers)
            ::close(f);
        ::close(fd);
    };
    Client->SetConnectTimeout(200);
    const int64_t t0 = MonotonicMs();
    try {
        Client->Post("http://127.0.0.1:" + std::to_string(port) + "/", "x");
        ADD_FAILURE() << "answered";
    } catch (const EConnectTimeout&) {
        // Finishing well within kWaitMs shows the 200 ms connect timeout ended the wait.
        EXPECT_LT(MonotonicMs() - t0, kWaitMs);
    } catch (const ESocketError& e) {
        // Any other socket error, such as a refused connect, does not count as the timeout being
        // tested.
        ADD_FAILURE() << "not a connect timeout: " << e.Message();
    }
    closeAll();
}

} // namespace

namespace {

// The bytes the client has read.
struct TClientTap : TReadCount {
    TComponentPtr<TIdConnectionIntercept> Intercept{new TIdConnectionIntercept(nullptr)};
    TClientTap() {
        // Counts every byte the client reads, so a peer can wait until its first part has been
        // consumed.
        Intercept->OnReceive = [this](TIdConnectionIntercept*, const std::string& aData) {
            Add(aData.size());
        };
    }
};

// A 503 answer with a 4-byte body, "busy", matching its Content-Length.
const std::string kBusyAnswer = "HTTP/1.1 503 Service Unavailable\r\nServer: peer\r\n"
                                "Content-Type: text/plain\r\nContent-Length: 4\r\n\r\nbusy";

TEST_F(HttpClientTest, AnswerHeadInPiecesIsReadWhole) {
    TClientTap tap;
    Client->SetIntercept(tap.Intercept.get());
    std::atomic<size_t> split{1};
    TPeerServer peer([&](TPeerConn& c) {
        while (!c.ReadMessage().empty()) {
            const size_t before = tap.Bytes.load();
            const size_t at = split.load();
            // Sends at bytes, waits until the client has read them, then sends the rest, so the
            // head reaches the client in exactly two reads split at offset at.
            if (!c.Send(kBusyAnswer.substr(0, at)) || !tap.WaitFor(before + at) ||
                !c.Send(kBusyAnswer.substr(at)))
                return;
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/gw";
    // Tries every split, from after the first byte to before the last, on one kept-alive
    // connection.
    for (size_t at = 1; at < kBusyAnswer.size(); ++at) {
        SCOPED_TRACE(at);
        split = at;
        try {
            Client->Post(url, "x");
            ADD_FAILURE() << "no error";
        } catch (const EHttpError& e) {
            EXPECT_EQ(e.ErrorCode(), 503);
            EXPECT_EQ(e.Message(), "HTTP/1.1 503 Service Unavailable");
        }
        const TIdHTTPResponse& r = Client->Response();
        EXPECT_EQ(r.ResponseText(), "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(r.RawHeaders().Text(),
                  "Server: peer\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n");
        EXPECT_EQ(r.ContentLength(), 4);
    }
    Client->Disconnect(); // ends the peer's connection
}

// A chunk line, or the last chunk with its trailer, has the head's bound, whatever reads it
// comes in.
TEST_F(HttpClientTest, AnswerChunkLinesAreBoundedAlikeWhateverTheirReads) {
    // Equal to the limit named in the expected error message below.
    constexpr size_t kBound = 4096;
    TClientTap tap;
    Client->SetIntercept(tap.Intercept.get());
    Client->SetMaxHeaderSize(static_cast<int>(kBound));
    std::mutex lock;
    std::string answer; // under lock, with split
    size_t split = 0;
    TPeerServer peer([&](TPeerConn& c) {
        while (!c.ReadMessage().empty()) {
            std::string a;
            size_t at;
            {
                std::lock_guard<std::mutex> g(lock);
                a = answer;
                at = split;
            }
            const size_t before = tap.Bytes.load();
            // When at is the whole answer, it goes in one send with no second part.
            if (!c.Send(a.substr(0, at)) ||
                (at < a.size() && (!tap.WaitFor(before + at) || !c.Send(a.substr(at)))))
                return;
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/gw";
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One chunk line exactly at the limit must be read; one byte over must fail.
    for (const size_t size : {kBound, kBound + 1}) {
        for (const TLongChunkElement& e : LongChunkElements(size)) {
            for (const size_t at : e.Splits()) {
                SCOPED_TRACE(std::to_string(size) + " " + e.Where + " " + std::to_string(at));
                {
                    std::lock_guard<std::mutex> g(lock);
                    answer = head + e.Body;
                    // The split offsets apply to the chunk body, so they are shifted past the
                    // head.
                    split = head.size() + at;
                }
                std::string got;
                try {
                    got = Client->Post(url, "x");
                } catch (const EHttpError& ex) {
                    got = ex.Message();
                }
                if (size <= kBound) {
                    EXPECT_EQ(got, e.Data);
                    continue;
                }
                EXPECT_EQ(got, "HTTP answer has a chunk line or trailer larger than 4096 bytes");
                // An oversized chunk line ends the connection as well as the answer.
                EXPECT_FALSE(Client->Connected());
            }
        }
    }
    Client->Disconnect(); // ends the peer's connection
}

// The whole answer is bounded from the end of the request, however it trickles.
TEST_F(HttpClientTest, AnswerIsBoundedAsAWhole) {
    TPeerServer peer([](TPeerConn& c) {
        if (c.ReadMessage().empty())
            return;
        // 40 bytes of head plus 100 of body, sent one per 35 ms: about 4.9 s in all. Each byte
        // comes well inside 300 ms, so only a bound on the whole answer can stop it.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
        // The peer's pace, not a synchronisation: the whole answer would take 5 s.
        for (char ch : answer) {
            if (!c.Send(std::string(1, ch)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(35));
        }
    });
    Client->SetReadTimeout(300);
    const int64_t t0 = MonotonicMs();
    EXPECT_THROW(Client->Post("http://127.0.0.1:" + std::to_string(peer.Port()) + "/", "x"),
                 EReadTimeout);
    // Ending well before 2000 ms shows the 300 ms ran from the end of the request, not from each
    // read.
    EXPECT_LT(MonotonicMs() - t0, 2000);
    EXPECT_FALSE(Client->Connected());
}

TEST_F(HttpClientTest, InterimAnswersAreNotFinalAndBytesPastTheAnswerEndTheConnection) {
    std::atomic<int> connections{0};
    TPeerServer peer([&](TPeerConn& c) {
        ++connections;
        while (!c.ReadMessage().empty())
            if (!c.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"))
                return;
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/";
    EXPECT_EQ(Client->Post(url, "x"), "ok");
    EXPECT_EQ(Client->Response().ResponseCode(), 200);
    EXPECT_EQ(Client->Response().ResponseText(), "HTTP/1.1 200 OK");
    // The bytes nobody asked for might be taken for the next answer: not reused.
    EXPECT_FALSE(Client->Response().KeepAlive());
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(Client->Post(url, "y"), "ok");
    // The extra bytes forced a second connection for the second post.
    EXPECT_EQ(connections.load(), 2);
}

} // namespace

namespace {

// Content-Length after a coding list: one reader takes the length, another reads to the
// close. Neither is taken, and the connection is not used again.
TEST_F(HttpClientTest, AnswerWithBothACodingAndALengthFails) {
    TPeerServer peer([](TPeerConn& c) {
        if (!c.ReadMessage().empty() &&
            c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok"))
            c.WaitClosed();
    });
    try {
        Client->Post("http://127.0.0.1:" + std::to_string(peer.Port()) + "/", "x");
        ADD_FAILURE() << "answered";
    } catch (const EHttpError& e) {
        // Code 0: the failure is the answer's framing, not a status.
        EXPECT_EQ(e.ErrorCode(), 0);
        EXPECT_NE(e.Message().find("Invalid HTTP answer"), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(Client->Connected());
}

} // namespace

namespace {

// An answer is framed by its length, its chunks or the end of the connection.
TEST_F(HttpClientTest, AnswersAreReadWhateverTheirFraming) {
    const struct {
        const char* Path;
        std::string Answer;
        bool KeptAlive;
    } cases[] = {
        {"/length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<a/>\n", true},
        {"/chunks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n<a/\r\n2\r\n>\n\r\n"
         "0\r\nX-Trailer: t\r\n\r\n",
         true},
        {"/close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<a/>\n", false},
        {"/old", "HTTP/1.0 200 OK\r\n\r\n<a/>\n", false},
    };
    TPeerServer peer([&](TPeerConn& c) {
        for (std::string rq; !(rq = c.ReadMessage()).empty();) {
            for (const auto& k : cases)
                if (rq.compare(0, 6 + std::strlen(k.Path), std::string("POST ") + k.Path + " ") ==
                    0) {
                    c.Send(k.Answer);
                    // Closing the connection is what ends the body of the answers framed by close.
                    if (!k.KeptAlive)
                        return;
                }
        }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Path);
        EXPECT_EQ(Client->Post(url + k.Path, "x"), "<a/>\n");
        EXPECT_EQ(Client->Response().KeepAlive(), k.KeptAlive);
        // The answers framed by close leave the client disconnected, so the case after them needs
        // a new connection, which the peer accepts.
        EXPECT_EQ(Client->Connected(), k.KeptAlive);
    }
}

} // namespace
