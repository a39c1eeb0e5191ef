// The listener against callers that would hold it: outsiders, silent connections, TLS
// handshakes that trickle and large bodies, over real loopback sockets.
#include <chrono>
#include <memory>
#include <thread>

#include "ServerFixture.h"

using namespace servertest;
using httptest::TRawClient;

namespace {

// Outside a session inquire_link is answered nak 2: served by the pipeline.
const std::string NotInSession = "<err_code>2</err_code>";

class ListenerBoundsTest : public TSessionTest {
protected:
    void SetUp() override {
        TSessionTest::SetUp();
        Set("XA_IP_XA_GP", "127.0.0.1");
    }
    // The listener under TLS, each handshake bounded by aBoundMs.
    void StartTlsListener(int aBoundMs) {
        const httptest::TTestPki& pki = httptest::Pki();
        Set("GP_SSL_METHOD", "2");
        Set("GP_SSL_CRT", pki.ServerCert);
        Set("GP_SSL_KEY", pki.ServerKey);
        Form->HTTPServer().SetReadTimeout(aBoundMs);
        StartListener();
        Application->Request().SetContentType(KAVUContentType);
        Application->SetReadTimeout(kWaitMs);
        Application->SetConnectTimeout(kWaitMs);
        Application->SetSSLOptions({4, "", "", pki.CaCert});
    }
    std::string TlsUrl() const { return "https://127.0.0.1:" + std::to_string(Port()) + "/GW"; }

    std::unique_ptr<TRawClient> Served(const std::string& aIP, int aIdle);

    // The application's request connection.
    TComponentPtr<TIdHTTP> Application{new TKAVUHTTP(nullptr)};
};

TEST_F(ListenerBoundsTest, ListenerIsBoundAsItsNotesSay) {
    const TIdHTTPServer& server = Form->HTTPServer();
    EXPECT_EQ(server.MaxConnections(), 64);
    EXPECT_EQ(server.ReadTimeout(), 10000);
    EXPECT_EQ(server.FirstRequestTimeout(), 10000);
    EXPECT_EQ(server.MaxContentSize(), 4 << 20);
    EXPECT_EQ(server.MaxContentTotal(), 16 << 20);
}

// Callers outside XA_IP_XA_GP are known at their connect: as many as the listener has
// connections never hold one, each gets its 401 for its request (even once the list names
// it), and those that say nothing are closed at their bound.
TEST_F(ListenerBoundsTest, OutsidersNeverHoldTheConnections) {
    Form->HTTPServer().SetReadTimeout(2000); // the bound of a refused caller
    StartListener();
    std::vector<std::unique_ptr<TRawClient>> outsiders;
    for (int i = 0; i < kServerMaxConnections; ++i)
        outsiders.push_back(std::make_unique<TRawClient>(Port(), "127.0.0.2"));
    TRawClient allowed(Port(), "127.0.0.1");
    ASSERT_TRUE(allowed.Send(Post(InquireLink)));
    ASSERT_NE(allowed.ReadResponse().find(NotInSession), std::string::npos);
    EXPECT_EQ(Form->HTTPServer().ConnectionCount(), 1);

    // Listed now, it was not at its connect: it stays refused; a new connection is admitted.
    Set("XA_IP_XA_GP", "127.0.0.1;127.0.0.2");
    ASSERT_TRUE(outsiders.front()->Send(Post(InquireLink)));
    EXPECT_EQ(outsiders.front()->ReadResponse(),
              "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\nServer: "
              "KAVU test server 1.00\r\n\r\n");
    for (auto& o : outsiders)
        ASSERT_TRUE(o->WaitClosed());
    TRawClient listed(Port(), "127.0.0.2");
    ASSERT_TRUE(listed.Send(Post(InquireLink)));
    EXPECT_NE(listed.ReadResponse().find(NotInSession), std::string::npos);
    // The allowed caller's connection stays.
    ASSERT_TRUE(allowed.Send(Post(InquireLink)));
    EXPECT_NE(allowed.ReadResponse().find(NotInSession), std::string::npos);
}

// An allowed caller that connects and says nothing is closed at the bound of its first
// request; once served, a connection may stay idle for as long as it likes.
TEST_F(ListenerBoundsTest, AllowedCallerThatSaysNothingIsClosedAtItsBound) {
    Form->HTTPServer().SetFirstRequestTimeout(1500);
    StartListener();
    TRawClient served(Port());
    ASSERT_TRUE(served.Send(Post(InquireLink)));
    EXPECT_NE(served.ReadResponse().find(NotInSession), std::string::npos);
    // Its bound began after the served one's: once it is closed, that one is idle past it.
    TRawClient silent(Port());
    EXPECT_TRUE(silent.WaitClosed());
    ASSERT_TRUE(served.Send(Post(InquireLink)));
    EXPECT_NE(served.ReadResponse().find(NotInSession), std::string::npos);
}

// The same under the bound the listener sets itself: the silent caller is still open at half
// of it and closed once it has passed, within the bound of a wait.
TEST_F(ListenerBoundsTest, AllowedCallerThatSaysNothingIsClosedAtTheListenersOwnBound) {
    static_assert(kWaitMs <= kRequestTimeoutMs / 2);
    ASSERT_EQ(Form->HTTPServer().FirstRequestTimeout(), kRequestTimeoutMs);
    StartListener();
    const int64_t connecting = MonotonicMs();
    TRawClient silent(Port());
    // (A look that a loaded machine starts late may meet the close at its right time.)
    EXPECT_TRUE(silent.QuietFor(kWaitMs) || MonotonicMs() - connecting >= kRequestTimeoutMs)
        << "closed or answered within " << kWaitMs << " ms";
    bool closed = false;
    while (!closed && MonotonicMs() < connecting + kRequestTimeoutMs + httptest::kLongWaitMs)
        closed = silent.WaitClosed();
    EXPECT_TRUE(closed);
    EXPECT_GE(MonotonicMs() - connecting, kRequestTimeoutMs);
}

// More callers than may wait at once drip their TLS handshakes into the listener: each is
// cut at the bound of its handshake as a whole, so the application, trying again at its own
// pace, is served within it.
TEST_F(ListenerBoundsTest, DrippedHandshakesKeepTheApplicationOutOnlyUntilTheirBound) {
    StartTlsListener(1000);
    httptest::TDripper callers(Port(), 40, httptest::kHandshakeRecordStart, 100);
    std::string answer;
    const int64_t deadline = MonotonicMs() + kWaitMs;
    while (answer.empty() && MonotonicMs() < deadline) {
        try {
            answer = Application->Post(TlsUrl(), InquireLink);
        } catch (const ESocketError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_NE(answer.find(NotInSession), std::string::npos) << answer;
    EXPECT_TRUE(callers.WaitAllClosed());
    Application->Disconnect();
}

// With every caller admitted, callers of one address that drip their handshakes hold no
// more than their share of those that may wait at once: the application at another address
// is served on its first try.
TEST_F(ListenerBoundsTest, HandshakesOfOneAddressLeaveRoomForTheApplication) {
    Set("XA_IP_XA_GP", "");
    StartTlsListener(60000); // the callers' handshakes outlast the test
    httptest::TDripper callers(Port(), 40, httptest::kHandshakeRecordStart, 100, "127.0.0.2");
    ASSERT_TRUE(httptest::WaitUntil([&] { return callers.Open() == 8; }));
    EXPECT_NE(Application->Post(TlsUrl(), InquireLink).find(NotInSession), std::string::npos);
    Application->Disconnect();
}

// The bodies being read at once are bounded together: past the bound a request is answered
// 413 and closed. Messages are small: the session's own go on however much the large
// bodies hold.
TEST_F(ListenerBoundsTest, LargeBodiesAreBoundedTogether) {
    StartListener();
    auto session = OpenSession();
    const TIdHTTPServer& server = Form->HTTPServer();
    const std::string head = "POST /GW HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                             std::to_string(kMaxRequestBody) + "\r\n\r\n";
    // Bodies of the largest size begun on as many connections as the bound takes.
    std::vector<std::unique_ptr<TRawClient>> large;
    for (int64_t held = kMaxRequestBody; held <= kMaxRequestBodies; held += kMaxRequestBody) {
        large.push_back(std::make_unique<TRawClient>(Port()));
        ASSERT_TRUE(large.back()->Send(head + "<"));
        ASSERT_TRUE(Eventually([&] { return server.ContentHeld() == held; }));
    }
    TRawClient over(Port());
    ASSERT_TRUE(over.Send(head));
    const std::string answer = over.ReadResponse();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 413 Request Entity To Long");
    EXPECT_TRUE(over.WaitClosed());
    ASSERT_TRUE(session->Send(Post(InquireLink)));
    EXPECT_EQ(BodyOf(session->ReadResponse()), Wire("command=\"inq_rsp\""));
    EXPECT_TRUE(Form->SessionOpen());
}

// A caller from aIP served once; then aIdle connections wait for their next request.
std::unique_ptr<TRawClient> ListenerBoundsTest::Served(const std::string& aIP, int aIdle) {
    auto c = std::make_unique<TRawClient>(Port(), aIP);
    EXPECT_TRUE(c->Send(Post(InquireLink)));
    EXPECT_NE(c->ReadResponse().find(NotInSession), std::string::npos) << aIP;
    EXPECT_TRUE(Eventually([&] { return Form->HTTPServer().IdleConnectionCount() == aIdle; }))
        << aIP;
    return c;
}

// Callers that were served once and stay idle never keep a newcomer out: one that finds
// its address's half of the connections taken, or all of them, takes the place of the one
// idle longest (of its own address for its half), never of a connection joined to the
// session. Connections that have waited for less than kTakeOverIdleMs stay.
TEST_F(ListenerBoundsTest, IdleCallersNeverKeepANewcomerOut) {
    Set("XA_IP_XA_GP", ""); // every caller is admitted
    StartListener();
    const TIdHTTPServer& server = Form->HTTPServer();
    auto session = OpenSession("127.0.0.1");
    TRawClient joined(Port(), "127.0.0.1"); // answered "Already connected": its end would end it
    ASSERT_TRUE(joined.Send(Post(HelloRequest)));
    EXPECT_EQ(BodyOf(joined.ReadResponse()),
              Wire("command=\"hello_rsp\"", {"<err_code>4</err_code>"}));
    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int i = 0; i < kServerMaxConnections / 2; ++i)
        idle.push_back(Served("127.0.0.2", 3 + i));
    // The address's half is full, not all: its own oldest goes.
    httptest::WaitTakeOverAge(MonotonicMs());
    auto more = Served("127.0.0.2", 2 + kServerMaxConnections / 2);
    EXPECT_TRUE(idle.front()->WaitClosed());
    EXPECT_EQ(server.ConnectionCount(), 2 + kServerMaxConnections / 2);
    for (int i = 2 + kServerMaxConnections / 2; i < kServerMaxConnections; ++i)
        idle.push_back(Served("127.0.0.3", i + 1));
    // All are full: the oldest of any address goes, one for each newcomer of two addresses
    // whose halves stay free, until only the session's are left of those before. The
    // newcomers, idle only just, stay.
    httptest::WaitTakeOverAge(MonotonicMs());
    std::vector<std::unique_ptr<TRawClient>> newcomers;
    for (int i = 0; i < kServerMaxConnections - 2; ++i)
        newcomers.push_back(Served(i % 2 ? "127.0.0.4" : "127.0.0.5", kServerMaxConnections));
    for (size_t i = 1; i < idle.size(); ++i)
        EXPECT_TRUE(idle[i]->WaitClosed()) << i;
    EXPECT_TRUE(more->WaitClosed());
    for (auto& n : newcomers)
        EXPECT_TRUE(n->Quiet());
    EXPECT_TRUE(Form->SessionOpen());
    EXPECT_TRUE(joined.Quiet());
    ASSERT_TRUE(session->Send(Post(InquireLink)));
    EXPECT_EQ(BodyOf(session->ReadResponse()), Wire("command=\"inq_rsp\""));
    EXPECT_EQ(server.ConnectionCount(), kServerMaxConnections);
}

// Callers of two other addresses that hold every connection between them, each posting
// every half second, never keep the user out: its hello on a new connection takes the place
// of one of theirs, however briefly that has waited, and its session works beside them; so
// does its next session, after a by.
TEST_F(ListenerBoundsTest, BusyCallersOfOtherAddressesNeverKeepTheUserOut) {
    Set("XA_IP_XA_GP", "127.0.0.1;127.0.0.2;127.0.0.3");
    StartListener();
    const TIdHTTPServer& server = Form->HTTPServer();
    const std::string poll = Post(InquireLink);
    httptest::TPollers two(Port(), "127.0.0.2", kServerMaxConnections / 2, poll, 500);
    httptest::TPollers three(Port(), "127.0.0.3", kServerMaxConnections / 2, poll, 500);
    ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == kServerMaxConnections; }));
    for (const char* round : {"first", "after a by"}) {
        SCOPED_TRACE(round);
        auto session = OpenSession("127.0.0.1");
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(session->Send(Post(InquireLink)));
            EXPECT_EQ(BodyOf(session->ReadResponse()), Wire("command=\"inq_rsp\""));
        }
        ASSERT_TRUE(session->Send(Post(Wire("command=\"by\""))));
        EXPECT_EQ(BodyOf(session->ReadResponse()), Wire("command=\"by_rsp\""));
        EXPECT_FALSE(Form->SessionOpen());
        // The pollers take its place again before the next round.
        ASSERT_TRUE(session->Close());
        ASSERT_TRUE(Eventually([&] { return server.ConnectionCount() == kServerMaxConnections; }));
    }
}

// Once the session has ended, its connections are kept no more: idle, they give their slots
// to newcomers like any others, the oldest first.
TEST_F(ListenerBoundsTest, ConnectionsOfAnEndedSessionAreNoLongerKept) {
    Set("XA_IP_XA_GP", ""); // every caller is admitted
    StartListener();
    const TIdHTTPServer& server = Form->HTTPServer();
    TRawClient joined(Port(), "127.0.0.1"); // joins the session below
    auto session = OpenSession("127.0.0.1");
    ASSERT_TRUE(joined.Send(Post(HelloRequest)));
    EXPECT_EQ(BodyOf(joined.ReadResponse()),
              Wire("command=\"hello_rsp\"", {"<err_code>4</err_code>"}));
    // It waits from before the session's by, so that it has waited longest.
    ASSERT_TRUE(Eventually([&] { return server.IdleConnectionCount() == 2; }));
    ASSERT_TRUE(session->Send(Post(Wire("command=\"by\""))));
    EXPECT_EQ(BodyOf(session->ReadResponse()), Wire("command=\"by_rsp\""));
    ASSERT_FALSE(Form->SessionOpen());
    ASSERT_TRUE(Eventually([&] { return server.IdleConnectionCount() == 2; }));
    std::vector<std::unique_ptr<TRawClient>> callers;
    for (int i = 2; i < kServerMaxConnections; ++i)
        callers.push_back(Served("127.0.0." + std::to_string(2 + i % 3), i + 1));
    httptest::WaitTakeOverAge(MonotonicMs());
    auto first = Served("127.0.0.5", kServerMaxConnections);
    EXPECT_TRUE(joined.WaitClosed());
    auto second = Served("127.0.0.5", kServerMaxConnections);
    EXPECT_TRUE(session->WaitClosed());
    for (auto& c : callers)
        EXPECT_TRUE(c->Quiet());
}

} // namespace
