/*
 * Exercises the KAVU engine client under gtest. The first tests build a bare TKAVUClient to check
 * its construction defaults, setting pass-through, forced keep-alive headers, id counters and
 * nested busy sections. The TEngineTest fixture tests then drive Open, Transact, InquireLink and
 * Close against a scripted platform. Before each call, a test queues the answers the engine is
 * expected to consume, in the order it should post its requests. The tests then check the recorded
 * requests, the logged traffic, the Busy notifications, AfterCloseCount, and the error text and
 * code that ErrorOf reports. A TLS fixture sets certificates for both the outgoing requests and
 * the callback server before each of its tests.
 */
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "platform/http/tests/TestSupport.h"
#include "protocol/tests/EngineFixture.h"

using namespace kavutest;

namespace {

// 2^32 = 4294967296; the first idMMS id is expected to be one above it.
constexpr uint64_t k2p32 = 4294967296ull;

// Checks the state of a freshly built engine: the named HTTP client and server, the server
// allowing one keep-alive connection, the request defaults, zero timeouts and counters, and an
// inactive session.
TEST(KAVUClientConstruction, ComponentsAreSetUpForThePlatform) {
    TComponentPtr<TKAVUClient> c(new TKAVUClient(nullptr));
    EXPECT_EQ(c->HttpClient().Name(), "HttpClient");
    EXPECT_EQ(c->HttpServer().Name(), "HttpServer");
    EXPECT_EQ(c->HttpServer().MaxConnections(), 1);
    EXPECT_TRUE(c->HttpServer().KeepAlive());
    EXPECT_EQ(c->HttpServer().ServerSoftware(), "KAVU component library 1.00");
    TIdHTTPRequest& rq = c->HttpClient().Request();
    EXPECT_EQ(rq.ContentType(), "text/xml charset=utf-8");
    EXPECT_EQ(rq.Accept(), "text/xml");
    EXPECT_EQ(rq.AcceptCharset(), "utf-8");
    EXPECT_EQ(rq.UserAgent(), "KAVU component library 1.00");
    EXPECT_EQ(c->HttpClient().MaxLineLength(), 16384);
    EXPECT_EQ(c->HttpClient().RecvBufferSize(), 32768);
    EXPECT_TRUE(c->HttpClient().ProtocolVersion() == TIdHTTPProtocolVersion::pv1_1);
    // The client's request object must be the TKAVUHTTPRequest subclass, whose SetHeaders forces
    // the keep-alive Connection header checked in RequestHeadersEndWithKeepAlive.
    EXPECT_NE(dynamic_cast<TKAVUHTTPRequest*>(&rq), nullptr);
    EXPECT_EQ(c->HTTPReadTimeout(), 0);
    EXPECT_EQ(c->GPHTTPConnectionTimeout(), 0);
    EXPECT_EQ(c->LastActivity(), 0);
    // The loop reads indices 0 to 3; IdCountersWrapAndCheckTheirIndex shows that index 5 throws
    // EListError.
    for (uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(c->GetIdCounter(i), 0u);
    // With every counter at zero, idMMS starts at 4294967296 + 1 = 4294967297, while idScore,
    // idNick and idDisplay start at 1 in the wrap test.
    EXPECT_EQ(c->NextId(idMMS), k2p32 + 1);
    EXPECT_FALSE(c->Active());
}

// Setters must reach the embedded HTTP components as well as the engine's own getters.
TEST(KAVUClientConstruction, SettingsPassThrough) {
    TComponentPtr<TKAVUClient> c(new TKAVUClient(nullptr));
    c->SetHTTPReadTimeout(1234);
    EXPECT_EQ(c->HTTPReadTimeout(), 1234);
    // The read timeout is forwarded to the HTTP client, not just stored.
    EXPECT_EQ(c->HttpClient().ReadTimeout(), 1234);
    TStringList p;
    p.Add("GP_IP_XA_GP=1.2.3.4:5");
    p.Add("User=me");
    // OLD=x is added first so the next check proves that SetParams replaces the list rather than
    // appending to it.
    c->Params().Add("OLD=x");
    c->SetParams(p);
    EXPECT_EQ(c->Params().Text(), p.Text());
    // The lookup uses "USER" against "User=me", so name matching in Params ignores case.
    EXPECT_EQ(c->Params().Values("USER"), "me");

    TComponentPtr<TIdServerIntercept> si(new TIdServerIntercept(nullptr));
    TComponentPtr<TIdConnectionIntercept> ci(new TIdConnectionIntercept(nullptr));
    c->SetServerIntercept(si.get());
    c->SetClientIntercept(ci.get());
    EXPECT_EQ(c->ServerIntercept(), si.get());
    EXPECT_EQ(c->HttpServer().Intercept(), si.get());
    EXPECT_EQ(c->ClientIntercept(), ci.get());
    // Destroying the intercepts must clear the engine's references, so its getters return nullptr
    // instead of a pointer to a freed component.
    si.reset();
    ci.reset();
    EXPECT_EQ(c->ServerIntercept(), nullptr);
    EXPECT_EQ(c->ClientIntercept(), nullptr);
}

// Neither a Connection value of "close" nor a custom "Connection: upgrade" header may survive
// SetHeaders; exactly one Connection header with keep-alive remains.
TEST(KAVUClientConstruction, RequestHeadersEndWithKeepAlive) {
    TKAVUHTTPRequest rq;
    rq.SetConnection("close");
    rq.SetContentType("text/xml charset=utf-8");
    rq.CustomHeaders().Add("Connection: upgrade");
    rq.SetHeaders();
    EXPECT_EQ(rq.RawHeaders().Values("Connection"), "keep-alive");
    // Names are compared with SameText, so a duplicate in any letter case would still be counted.
    int n = 0;
    for (int i = 0; i < rq.RawHeaders().Count(); ++i)
        n += SameText(rq.RawHeaders().Names(i), "Connection");
    EXPECT_EQ(n, 1);
}

// Each counter wraps on its own and an index outside the counters throws EListError from all three
// accessors.
TEST(KAVUClientConstruction, IdCountersWrapAndCheckTheirIndex) {
    TComponentPtr<TKAVUClient> c(new TKAVUClient(nullptr));
    c->SetIdCounter(idScore, UINT64_MAX);
    // UINT64_MAX + 1 wraps to 0, then the next call gives 1; the other counters are untouched and
    // start at 1.
    EXPECT_EQ(c->NextId(idScore), 0u);
    EXPECT_EQ(c->NextId(idScore), 1u);
    EXPECT_EQ(c->NextId(idNick), 1u);
    EXPECT_EQ(c->NextId(idDisplay), 1u);
    EXPECT_THROW(c->NextId(5), EListError);
    EXPECT_THROW(c->GetIdCounter(5), EListError);
    EXPECT_THROW(c->SetIdCounter(200, 1), EListError);
}

// Only the outermost BeginBusy and EndBusy fire OnBusyChanged, with the engine as Sender.
TEST(KAVUClientConstruction, BusySectionsNest) {
    TComponentPtr<TKAVUClient> c(new TKAVUClient(nullptr));
    std::vector<bool> seen;
    c->OnBusyChanged = [&](TKAVUClient* Sender, bool aBusy) {
        EXPECT_EQ(Sender, c.get());
        seen.push_back(aBusy);
    };
    c->BeginBusy();
    c->BeginBusy();
    c->EndBusy();
    c->EndBusy();
    c->EndBusy(); // nothing left to end
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    // This BeginBusy fires true again, so the unmatched EndBusy left the depth at zero rather than
    // below it.
    c->BeginBusy();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

// ---------------------------------------------------------------------------

using KAVUClientTest = TEngineTest;

// Open posts hello and starts the callback server holding the platform's connection; Close posts
// by and shuts down both sides.
TEST_F(KAVUClientTest, OpenPostsHelloAndCloseSendsBy) {
    int afterOpen = 0;
    Client->AfterOpen = [&](TConnection*) { ++afterOpen; };
    Open();
    EXPECT_TRUE(Client->Active());
    EXPECT_EQ(afterOpen, 1);
    EXPECT_TRUE(Client->HttpServer().Active());
    EXPECT_EQ(Client->HttpServer().ConnectionCount(), 1);
    EXPECT_EQ(Client->Params().Values("VERSION"), "2.1");
    // The whole open runs inside one busy section, so only a single true/false pair is seen.
    EXPECT_EQ(Busy, (std::vector<bool>{true, false}));

    TRecordedRequest hello = Platform.Request(0);
    EXPECT_EQ(hello.Line, "POST /gw HTTP/1.1");
    EXPECT_EQ(hello.Headers.Values("Host"), Platform.Address());
    EXPECT_EQ(hello.Headers.Values("Content-Type"), "text/xml charset=utf-8");
    EXPECT_EQ(hello.Headers.Values("Content-Length"), std::to_string(hello.Body.size()));
    EXPECT_EQ(hello.Headers.Values("Accept"), "text/xml");
    EXPECT_EQ(hello.Headers.Values("Accept-Charset"), "utf-8");
    EXPECT_EQ(hello.Headers.Values("User-Agent"), "KAVU component library 1.00");
    EXPECT_EQ(hello.Headers.Values("Connection"), "keep-alive");
    // No cookie or authorization header is sent; the hello body carries the login.
    EXPECT_EQ(hello.Headers.IndexOfName("Cookie"), -1);
    EXPECT_EQ(hello.Headers.IndexOfName("Authorization"), -1);

    // Cleared so that Close's own busy pair is checked on its own.
    Busy.clear();
    Client->Close();
    EXPECT_FALSE(Client->Active());
    EXPECT_EQ(AfterCloseCount, 1);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
    EXPECT_FALSE(Client->HttpServer().Active());
    EXPECT_FALSE(Client->HttpClient().Connected());
    EXPECT_EQ(Busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(Platform.Connects(), 1); // hello and by on one kept connection
}

// One Transact writes six log entries, in this order: request line, request headers, request body,
// status line, response headers and response body.
TEST_F(KAVUClientTest, OneExchangeIsLoggedOnItsChannels) {
    Open();
    ClearTraffic();
    WaitPastMs(Client->LastActivity()); // the open's stamp is not the exchange's
    // Taken after WaitPastMs, so a stamp at or after this value can only come from the exchange
    // below.
    const int64_t before = MonotonicMs();
    TKAVUXML msg;
    msg.Command = "inquire_link";
    // Captured before Transact, because Transact overwrites msg with the answer (its Command
    // becomes inq_rsp).
    const std::string request = msg.Data();
    Client->Transact(msg, true);
    EXPECT_EQ(msg.Command, "inq_rsp");
    EXPECT_GE(Client->LastActivity(), before);

    auto t = Traffic();
    // ASSERT rather than EXPECT, because the checks below index entries 0 to 5.
    ASSERT_EQ(Channels(), "IQAJRB");
    EXPECT_EQ(t[0].Text, "POST /gw HTTP/1.1");
    EXPECT_NE(t[1].Text.find("Content-Type: text/xml charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(t[1].Text.find("Connection: keep-alive\r\n"), std::string::npos);
    // The logged header block keeps its trailing CRLF.
    EXPECT_EQ(t[1].Text.substr(t[1].Text.size() - 2), "\r\n");
    EXPECT_EQ(t[2].Text, request);
    EXPECT_EQ(t[3].Text, "HTTP/1.1 200 OK");
    EXPECT_NE(t[4].Text.find("Server: Fake platform\r\n"), std::string::npos);
    EXPECT_EQ(t[5].Text, Message("inq_rsp"));
    EXPECT_EQ(Platform.Requests().back().Body, request);
}

TEST_F(KAVUClientTest, PasswordIsMaskedInTheLogOnly) {
    StartPlatform();
    // The password holds XML special characters and a backslash, so the wire form is escaped and
    // must unescape back to the exact value.
    const std::string password = "Pw<&\"x\\y";
    SetParam("PASSWORD", password);
    Client->Open();
    TKAVUXML wire;
    ParseBody(Platform.Request(0).Body, wire);
    EXPECT_EQ(TKAVUXML::Unescape(wire.Values("password")), password);

    auto t = Traffic();
    ASSERT_GE(t.size(), 3u);
    ASSERT_EQ(t[2].Channel, 'A');
    const std::string& logged = t[2].Text;
    // Only the logged request body is checked for the *** mask; the wire body above carries the
    // real password.
    EXPECT_NE(logged.find("<password>***</password>"), std::string::npos) << logged;
    EXPECT_NE(logged.find("<name>app</name>"), std::string::npos);
    // Neither a fragment of the password, nor its escaped form, nor the whole value may appear in
    // any log entry on any channel.
    for (const std::string& part : {std::string("Pw"), std::string("&lt;&amp;"), password})
        for (const TLogEntry& e : t)
            EXPECT_EQ(e.Text.find(part), std::string::npos) << e.Channel << " " << e.Text;
}

// Each value fails to give a usable host and port: an empty value, a blank host, port 70000 (above
// 65535) and a non-numeric port.
TEST_F(KAVUClientTest, OpenWithoutHostFails) {
    StartPlatform();
    for (const char* value : {"", " : 80", "127.0.0.1:70000", "127.0.0.1:web"}) {
        SCOPED_TRACE(value);
        SetParam("GP_IP_XA_GP", value);
        int32_t code = 0;
        EXPECT_EQ(ErrorOf([&] { Client->Open(); }, &code), "No host defined");
        EXPECT_EQ(code, -1);
        EXPECT_FALSE(Client->Active());
        EXPECT_FALSE(Client->HttpServer().Active());
    }
    // The host check comes before any request is posted.
    EXPECT_EQ(Platform.RequestCount(), 0);
}

// A missing host on a later request fails only that request; the session stays open.
TEST_F(KAVUClientTest, RequestWithoutHostFailsAndKeepsTheSession) {
    Open();
    Client->Params().SetValue("GP_IP_XA_GP", "");
    TKAVUXML msg;
    msg.Command = "inquire_link";
    EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }), "No host defined");
    EXPECT_TRUE(Client->Active());
}

// Surrounding spaces are trimmed and only the entry before ';' is used, so the two requests
// recorded are hello and inquire_link, with nothing sent to 127.0.0.9.
TEST_F(KAVUClientTest, RequestsGoToTheFirstEntryOnly) {
    StartPlatform();
    SetParam("GP_IP_XA_GP", " " + Platform.Address() + " ;127.0.0.9:1");
    Client->Open();
    EXPECT_TRUE(Client->InquireLink());
    EXPECT_EQ(Platform.RequestCount(), 2);
}

// With this scripted hello answer, the open is undone after login: by is sent, the code is -1,
// AfterOpen never fires and the callback server is stopped.
TEST_F(KAVUClientTest, ChildSessionAtOpenSendsByAndFails) {
    StartPlatform();
    int afterOpen = 0;
    Client->AfterOpen = [&](TConnection*) { ++afterOpen; };
    Platform.PushMessage(Message("hello_rsp", {{"err_code", "0"}, {"ver", "3"}}));
    Platform.PushMessage(Message("by_rsp"));
    int32_t code = 0;
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }, &code), "Main session already exists");
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(Client->Active());
    EXPECT_EQ(afterOpen, 0);
    EXPECT_FALSE(Client->HttpServer().Active());
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
}

// err_code 1 maps to "Bad name or password" and becomes the error code; no by follows because the
// login failed.
TEST_F(KAVUClientTest, RefusedHelloFailsTheOpenWithoutBy) {
    StartPlatform();
    Platform.PushMessage(Message("hello_rsp", {{"err_code", "1"}}));
    int32_t code = 0;
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }, &code), "Bad name or password");
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(Client->Active());
    EXPECT_FALSE(Client->HttpServer().Active());
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello"}));
}

// With no callback connection, Open fails once the 300 ms wait has passed.
TEST_F(KAVUClientTest, NoCallbackConnectionWithinTheTimeout) {
    StartPlatform();
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbNone;
    Client->SetGPHTTPConnectionTimeout(300);
    const int64_t t0 = MonotonicMs();
    int32_t code = 0;
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }, &code),
              "Connection from game platform was not established");
    EXPECT_GT(MonotonicMs() - t0, 300);
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(Client->Active());
    EXPECT_FALSE(Client->HttpServer().Active());
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello"})); // a failed open sends no by
}

TEST_F(KAVUClientTest, TimeoutZeroWaitsForTheLatePlatform) {
    StartPlatform();
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbNone;
    Client->SetGPHTTPConnectionTimeout(0);
    // The thread waits for the hello to arrive, then connects back 200 ms later, so Open must
    // still be waiting at that point.
    std::thread late([&] {
        if (Platform.WaitRequests(1)) {
            // A platform that takes its time (no synchronisation depends on it).
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Platform.ConnectCallback();
        }
    });
    const int64_t t0 = MonotonicMs();
    EXPECT_NO_THROW(Client->Open());
    // Joined before the checks, so the callback connection has been made.
    late.join();
    EXPECT_TRUE(Client->Active());
    EXPECT_GE(MonotonicMs() - t0, 200);
}

TEST_F(KAVUClientTest, ConnectionBeforeTheHelloAnswerEndsTheWaitAtOnce) {
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbBeforeAnswer;
    // Set before the listener's threads start.
    Platform.OnHello = [this] {
        // The engine counts the connection once its server has taken it.
        Client->HttpServer().WaitForConnection(kWaitMs);
    };
    StartPlatform();
    Client->SetGPHTTPConnectionTimeout(-1); // after the first check
    // The connection was taken before the hello answer arrived, so the open succeeds without the
    // negative timeout coming into play.
    EXPECT_NO_THROW(Client->Open());
    EXPECT_TRUE(Client->Active());
}

// Invalid entries in XA_IP_GP_XA are skipped: ":5" has no IP and 70000 is out of range. Port 0
// lets the system choose, so every active binding reports a non-zero port.
TEST_F(KAVUClientTest, CallbackBindingsComeFromTheList) {
    StartPlatform();
    struct {
        std::string List;
        std::vector<std::string> IPs;
    } cases[] = {
        {"127.0.0.1:0; :5 ;127.0.0.3:70000;127.0.0.2:0", {"127.0.0.1", "127.0.0.2"}},
        {"", {"0.0.0.0"}}, // every address, a port the system chooses
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.List);
        SetParam("XA_IP_GP_XA", c.List);
        Client->Open();
        std::vector<std::string> ips;
        for (const TIdSocketHandle& b : Client->HttpServer().ActiveBindings()) {
            ips.push_back(b.IP);
            EXPECT_NE(b.Port, 0);
        }
        EXPECT_EQ(ips, c.IPs);
        EXPECT_EQ(Client->HttpServer().BindingCount(), static_cast<int>(c.IPs.size()));
        // Closed between cases so the next Open binds again from the new list.
        Client->Close();
    }
}

// XA_IP_XA_GP sets the local address that outgoing requests leave from.
TEST_F(KAVUClientTest, RequestsLeaveFromTheLocalAddress) {
    StartPlatform();
    SetParam("XA_IP_XA_GP", "127.0.0.5");
    Client->Open();
    EXPECT_EQ(Platform.Request(0).PeerIP, "127.0.0.5");
}

// The callback server is bound to an address the platform already holds, so it cannot start. The
// open fails with ESocketError before hello is posted.
TEST_F(KAVUClientTest, CallbackServerThatCannotStartFailsTheOpen) {
    StartPlatform();
    // The platform's own listener holds the port.
    SetParam("XA_IP_GP_XA", Platform.Address());
    EXPECT_THROW(Client->Open(), ESocketError);
    EXPECT_FALSE(Client->Active());
    EXPECT_EQ(Platform.RequestCount(), 0);
}

// The active check comes before any sending, logging or busy section.
TEST_F(KAVUClientTest, InactiveEngineSendsNothing) {
    StartPlatform();
    TKAVUXML msg;
    msg.Command = "inquire_link";
    EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }), "Connection is inactive");
    EXPECT_EQ(Platform.RequestCount(), 0);
    EXPECT_TRUE(Traffic().empty());
    EXPECT_TRUE(Busy.empty());
}

// 204 with an empty body counts as success and leaves msg unchanged. 302 and 500 fail with the
// status line as the error text, log only the three request entries and keep the old LastActivity.
// The session stays active in all three cases.
TEST_F(KAVUClientTest, StatusesOtherThan200) {
    Open();
    struct {
        int Status;
        std::string Error;
        std::string Channels;
    } cases[] = {
        {204, "", "IQAJRB"},
        {302, "HTTP/1.1 302 Found", "IQA"},
        {500, "HTTP/1.1 500 Internal Server Error", "IQA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        ClearTraffic();
        // Only 204 gets an empty body; the others carry an inq_rsp body that the engine must not
        // accept.
        Platform.PushStatus(c.Status, c.Status == 204 ? "" : Message("inq_rsp"));
        TKAVUXML msg;
        msg.Command = "inquire_link";
        const int64_t stampBefore = Client->LastActivity();
        WaitPastMs(stampBefore); // a stamp of this exchange differs from it
        const int64_t sent = MonotonicMs();
        EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }), c.Error);
        EXPECT_EQ(msg.Command, "inquire_link"); // still the request
        EXPECT_EQ(Channels(), c.Channels);
        if (c.Error.empty()) {
            EXPECT_EQ(Traffic().back().Text, ""); // an empty answer body is still logged
            EXPECT_GE(Client->LastActivity(), sent);
        } else {
            EXPECT_EQ(Client->LastActivity(), stampBefore);
        }
        EXPECT_TRUE(Client->Active());
    }
}

// The nak message is the trimmed description followed by the code in parentheses, or "Error code:
// " plus the code when the description is blank. A non-numeric or empty code gives error code -1.
// For example, " Bad thing " with code 7 gives "Bad thing (7)".
TEST_F(KAVUClientTest, NakIsAnError) {
    Open();
    struct {
        std::string Code, Desc, Message;
        int32_t ErrorCode;
    } cases[] = {
        {"7", " Bad thing ", "Bad thing (7)", 7},
        {"x", "", "Error code: x", -1},
        {"5", "   ", "Error code: 5", 5},
        {"", "Odd", "Odd ()", -1},
        {"3", "a\\b", "a\\b (3)", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        Platform.PushMessage(Message("nak", {{"err_code", c.Code}, {"err_desc", c.Desc}}));
        TKAVUXML msg;
        msg.Command = "inquire_link";
        int32_t code = 0;
        EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }, &code), c.Message);
        EXPECT_EQ(code, c.ErrorCode);
        EXPECT_TRUE(Client->Active());
    }
}

// A single nak 2 makes the engine log in again and post the request once more, without closing or
// firing AfterClose.
TEST_F(KAVUClientTest, NakTwoOnceLogsInAgainAndRepostsTheSameBody) {
    Open();
    ClearTraffic();
    Platform.PushMessage(Message("nak", {{"err_code", "2"}, {"err_desc", "Session lost"}}));
    Platform.PushMessage(Message("hello_rsp", {{"err_code", "0"}, {"id", "500"}}));
    Platform.PushMessage(Message("inq_rsp", {{"id", "second"}}));
    TKAVUXML msg;
    msg.Command = "inquire_link";
    Client->Transact(msg, true);
    EXPECT_EQ(msg.Command, "inq_rsp");
    EXPECT_EQ(msg.Values("id"), "second");
    EXPECT_TRUE(Client->Active());
    EXPECT_EQ(AfterCloseCount, 0);
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{"hello", "inquire_link", "hello", "inquire_link"}));
    auto r = Platform.Requests();
    // The reposted body is byte-for-byte the body of the first attempt.
    EXPECT_EQ(r[1].Body, r[3].Body);
    EXPECT_EQ(Channels(), "IQAJRBIQAJRBIQAJRB");
    // The id 500 from the relogin's hello_rsp ends up in the idSMS counter.
    EXPECT_EQ(Client->GetIdCounter(idSMS), 500u);
}

// A second nak 2 after a relogin is not retried: the engine posts by, closes, and reports the
// second nak's description and code. The first nak's "x" is never shown.
TEST_F(KAVUClientTest, NakTwoTwiceClosesTheEngine) {
    struct {
        std::string Desc, Message;
    } cases[] = {{"  Session lost ", "Session lost (2)"}, {" ", "Error code: 2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        Open();
        const int closesBefore = AfterCloseCount;
        const int requestsBefore = Platform.RequestCount();
        Platform.PushMessage(Message("nak", {{"err_code", "2"}, {"err_desc", "x"}}));
        Platform.PushMessage(Message("hello_rsp", {{"err_code", "0"}, {"id", "1"}}));
        Platform.PushMessage(Message("nak", {{"err_code", "2"}, {"err_desc", c.Desc}}));
        TKAVUXML msg;
        msg.Command = "inquire_link";
        int32_t code = 0;
        EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }, &code), c.Message);
        EXPECT_EQ(code, 2);
        EXPECT_FALSE(Client->Active());
        EXPECT_EQ(AfterCloseCount, closesBefore + 1);
        auto cmds = Commands();
        // Only the commands from this case are compared; earlier cases' requests are skipped.
        EXPECT_EQ(std::vector<std::string>(cmds.begin() + requestsBefore, cmds.end()),
                  (std::vector<std::string>{"inquire_link", "hello", "inquire_link", "by"}));
    }
}

// The first relogin hello answer carries no id, and the engine answers it with by and a second
// hello. A second answer with an id lets the request go on, while an empty id fails with by and an
// inactive engine.
TEST_F(KAVUClientTest, ReloginWithChildSessions) {
    struct {
        bool SecondHasId;
        std::string Error;
        std::vector<std::string> Commands;
    } cases[] = {
        {true, "", {"inquire_link", "hello", "by", "hello", "inquire_link"}},
        {false,
         "Error when reconnecting, child session opened",
         {"inquire_link", "hello", "by", "hello", "by"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        Open();
        const int requestsBefore = Platform.RequestCount();
        Platform.PushMessage(Message("nak", {{"err_code", "2"}}));
        Platform.PushMessage(Message("hello_rsp", {{"err_code", "0"}}));
        Platform.PushMessage(Message("by_rsp"));
        Platform.PushMessage(Message("hello_rsp", {{"id", c.SecondHasId ? "7" : ""}}));
        TKAVUXML msg;
        msg.Command = "inquire_link";
        EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }), c.Error);
        EXPECT_EQ(Client->Active(), c.Error.empty());
        auto cmds = Commands();
        EXPECT_EQ(std::vector<std::string>(cmds.begin() + requestsBefore, cmds.end()), c.Commands);
        // Closed so the next case opens a new session.
        if (Client->Active())
            Client->Close();
    }
}

// The re-login's own hello runs nested: a nak 2 to it is its answer, which its command check
// refuses; it never logs in again.
TEST_F(KAVUClientTest, NakTwoToTheReloginsHelloClosesTheEngine) {
    Open();
    const int requestsBefore = Platform.RequestCount();
    Platform.PushMessage(Message("nak", {{"err_code", "2"}}));
    Platform.PushMessage(Message("nak", {{"err_code", "2"}, {"err_desc", "Session lost"}}));
    TKAVUXML msg;
    msg.Command = "inquire_link";
    int32_t code = 0;
    EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }, &code),
              "Expected command \"hello_rsp\" but received \"nak\".");
    // The code is -1 because the failure comes from the command check, not from the nak's own
    // code.
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(Client->Active());
    EXPECT_EQ(AfterCloseCount, 1);
    auto cmds = Commands();
    EXPECT_EQ(std::vector<std::string>(cmds.begin() + requestsBefore, cmds.end()),
              (std::vector<std::string>{"inquire_link", "hello", "by"}));
}

// A relogin refused with err_code 4 closes the engine with that error and a final by.
TEST_F(KAVUClientTest, FailedReloginClosesTheEngine) {
    Open();
    Platform.PushMessage(Message("nak", {{"err_code", "2"}}));
    Platform.PushMessage(Message("hello_rsp", {{"err_code", "4"}}));
    TKAVUXML msg;
    msg.Command = "inquire_link";
    EXPECT_EQ(ErrorOf([&] { Client->Transact(msg, true); }), "Number of connections exceeded");
    EXPECT_FALSE(Client->Active());
    EXPECT_EQ(AfterCloseCount, 1);
    EXPECT_EQ(Commands().back(), "by");
}

// The platform closes the kept connection between requests, either by dropping it or by answering
// with CloseConnection; each time, the next request must connect again rather than fail.
TEST_F(KAVUClientTest, PeerClosingBetweenRequestsGetsANewConnection) {
    Open();
    EXPECT_TRUE(Client->InquireLink());
    Platform.DropConnections();
    // Waits until the drop has happened, so the next request cannot race the old socket.
    ASSERT_TRUE(Platform.WaitDisconnects(1));
    EXPECT_TRUE(Client->InquireLink());
    EXPECT_EQ(Platform.Connects(), 2);

    TScriptedAnswer closing{200, Message("inq_rsp")};
    closing.CloseConnection = true;
    Platform.Push(closing);
    EXPECT_TRUE(Client->InquireLink());
    EXPECT_TRUE(Client->InquireLink());
    EXPECT_EQ(Platform.Connects(), 3);
}

// An answer delayed 1500 ms past a 200 ms read timeout raises EReadTimeout. LastActivity is
// unchanged and only the request entries are logged.
TEST_F(KAVUClientTest, SlowAnswerPastTheReadTimeoutDoesNotAnswerTheNextRequest) {
    Open();
    Client->SetHTTPReadTimeout(200);
    TScriptedAnswer slow{200, Message("inq_rsp", {{"id", "first"}})};
    slow.DelayMs = 1500;
    Platform.Push(slow);
    Platform.PushMessage(Message("inq_rsp", {{"id", "second"}}));
    const int64_t stamp = Client->LastActivity();
    TKAVUXML msg;
    msg.Command = "inquire_link";
    EXPECT_THROW(Client->Transact(msg, true), EReadTimeout);
    EXPECT_EQ(Client->LastActivity(), stamp);
    EXPECT_EQ(Channels().substr(Channels().size() - 3), "IQA");

    // Under the usual limit, which a loaded machine keeps, the late answer still never
    // answers the next request.
    Client->SetHTTPReadTimeout(kWaitMs);
    TKAVUXML next;
    next.Command = "inquire_link";
    Client->Transact(next, true);
    // The next request gets its own answer, "second", not the late "first", so the timed-out
    // connection is not read again.
    EXPECT_EQ(next.Values("id"), "second");
    EXPECT_TRUE(Client->Active());
}

// Destroying an open engine still posts by but fires neither BeforeClose nor AfterClose.
TEST_F(KAVUClientTest, DestroyingAnOpenEngineSendsByWithoutCloseEvents) {
    Open();
    int beforeClose = 0;
    Client->BeforeClose = [&](TConnection*) { ++beforeClose; };
    Client.reset();
    EXPECT_EQ(beforeClose, 0);
    EXPECT_EQ(AfterCloseCount, 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
}

// After an explicit Close, destruction posts no second by.
TEST_F(KAVUClientTest, DestroyingAClosedEngineSendsNothing) {
    Open();
    Client->Close();
    Client.reset();
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "by"}));
}

// Both keys are cleared before each case, so only one bad value is tested at a time. A blank value
// is refused while a cleared one is accepted.
TEST_F(KAVUClientTest, SslMethodOutsideTheRangeFailsTheOpen) {
    StartPlatform();
    for (const char* key : {"GP_SSL_METHOD", "XA_SSL_METHOD"}) {
        for (const char* value : {"5", "-1", "abc", " "}) {
            SCOPED_TRACE(std::string(key) + "=" + value);
            SetParam("GP_SSL_METHOD", "");
            SetParam("XA_SSL_METHOD", "");
            SetParam(key, value);
            EXPECT_NE(ErrorOf([&] { Client->Open(); }).find("Unsupported SSL method"),
                      std::string::npos);
            EXPECT_FALSE(Client->Active());
            EXPECT_FALSE(Client->HttpServer().Active());
        }
    }
    EXPECT_EQ(Platform.RequestCount(), 0);
}

// ---------------------------------------------------------------------------
// TLS in both directions, with certificates made by the tests.

class KAVUClientTlsTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        const httptest::TTestPki& pki = httptest::Pki();
        // Each side asks for the other's certificate.
        Platform.ListenerSSL = {2, pki.ServerCert, pki.ServerKey, pki.CaCert};
        Platform.CallbackSSL = {4, pki.ClientCert, pki.ClientKey, pki.CaCert};
        StartPlatform();
        SetParam("GP_SSL_METHOD", "2");
        SetParam("GP_SSL_CRT", pki.ClientCert);
        SetParam("GP_SSL_KEY", pki.ClientKey);
        SetParam("GP_SSL_ROOT_CRT", pki.CaCert);
        SetParam("XA_SSL_METHOD", "4");
        SetParam("XA_SSL_CRT", pki.ServerCert);
        SetParam("XA_SSL_KEY", pki.ServerKey);
        SetParam("XA_SSL_ROOT_CRT", pki.CaCert);
        // Bounds the wait for the callback connection, which here includes a TLS handshake.
        Client->SetGPHTTPConnectionTimeout(2000);
    }
};

// With matching roots, the open, a request, a TLS callback and the close all succeed over one
// outgoing connection.
TEST_F(KAVUClientTlsTest, RightRootsPass) {
    Client->Open();
    EXPECT_TRUE(Client->Active());
    EXPECT_TRUE(Client->InquireLink());
    EXPECT_EQ(Platform.Connects(), 1);
    // The engine's server may take the connection before the platform's connect returns.
    EXPECT_TRUE(Platform.WaitCallbackConnects(1));
    EXPECT_EQ(Platform.CallbackConnects(), 1);
    // The callback server answers over TLS (what it answers is its own business).
    TCallbackAnswer a = Platform.PostCallback(Message("inquire_link"));
    EXPECT_NE(a.Status, 0) << a.Error;
    Client->Close();
    EXPECT_EQ(Commands(), (std::vector<std::string>{"hello", "inquire_link", "by"}));
}

// A root that did not sign the platform's certificate fails the TLS handshake, so no request is
// recorded and the callback server is stopped again.
TEST_F(KAVUClientTlsTest, WrongRootOfThePlatformFailsTheOpen) {
    SetParam("GP_SSL_ROOT_CRT", httptest::Pki().OtherCaCert);
    EXPECT_THROW(Client->Open(), ETlsError);
    EXPECT_FALSE(Client->Active());
    EXPECT_FALSE(Client->HttpServer().Active());
    EXPECT_EQ(Platform.RequestCount(), 0);
}

// Without a client certificate, the platform's listener refuses the handshake, which surfaces as
// ESocketError.
TEST_F(KAVUClientTlsTest, PlatformRefusesAnEngineWithoutItsCertificate) {
    SetParam("GP_SSL_CRT", "");
    SetParam("GP_SSL_KEY", "");
    EXPECT_THROW(Client->Open(), ESocketError);
    EXPECT_FALSE(Client->Active());
}

TEST_F(KAVUClientTlsTest, EveryOpenReadsTheRootFileAgain) {
    // Other builds may run this test at the same time.
    const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) /
                                       ("kavu-engine-root-" + std::to_string(::getpid()) + ".pem");
    // The root file is overwritten in place at the same path, so only a fresh read at Open can see
    // the change.
    const auto copy = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(httptest::Pki().CaCert, root, copy);
    SetParam("GP_SSL_ROOT_CRT", root.string());
    Client->Open();
    EXPECT_TRUE(Client->Active());
    Client->Close();
    // The file replaced in place, as a renewed root would be.
    std::filesystem::copy_file(httptest::Pki().OtherCaCert, root, copy);
    EXPECT_THROW(Client->Open(), ETlsError);
    EXPECT_FALSE(Client->Active());
    std::filesystem::remove(root);
}

// When the callback root did not sign the platform's certificate, the callback handshake fails.
// Open then reports it as a missing connection after the 500 ms wait.
TEST_F(KAVUClientTlsTest, PlatformNotSignedByTheCallbackRootFailsTheOpen) {
    SetParam("XA_SSL_ROOT_CRT", httptest::Pki().OtherCaCert);
    Client->SetGPHTTPConnectionTimeout(500);
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }),
              "Connection from game platform was not established");
    EXPECT_FALSE(Client->Active());
}

} // namespace

namespace {

// A peer that connects to the callback server and stalls its TLS handshake waits outside the
// one slot: the platform gets in behind it.
TEST_F(KAVUClientTlsTest, StalledHandshakeDoesNotKeepThePlatformOut) {
    std::unique_ptr<httptest::TRawClient> stalled;
    Platform.OnHello = [&] {
        // Opens a raw connection to the callback server's port, taken from after the last ':' of
        // its address, and sends nothing on it.
        const std::string a = CallbackAddress();
        stalled = std::make_unique<httptest::TRawClient>(
            static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    };
    Client->SetHTTPReadTimeout(1000); // also the bound of the stalled handshake
    Client->Open();
    EXPECT_TRUE(Client->Active());
    // The platform's own callback is answered even while the stalled peer is still connected.
    EXPECT_EQ(Platform.PostCallback(Message("inquire_link")).Status, 200);
    ASSERT_NE(stalled, nullptr);
    EXPECT_TRUE(stalled->WaitClosed()); // within HTTPReadTimeout
}

} // namespace
