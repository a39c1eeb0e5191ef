#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"

using namespace httptest;

namespace {

class HttpTlsTest : public THttpFixture {
protected:
    void StartTlsServer(const std::string& aRoot = "") {
        TIdSSLOptions o;
        o.Method = 2;
        o.CertFile = Pki().ServerCert;
        o.KeyFile = Pki().ServerKey;
        o.RootCertFile = aRoot;
        Server->SetSSLOptions(o);
        StartServer();
    }
    // A test peer's server side, with the server certificate.
    static TTlsPeerOptions PeerServerTls() {
        TTlsPeerOptions o;
        o.CertFile = Pki().ServerCert;
        o.KeyFile = Pki().ServerKey;
        return o;
    }
    void UseClientTls(const std::string& aRoot, bool aWithCert = false) {
        TIdSSLOptions o;
        o.Method = 4;
        o.RootCertFile = aRoot;
        if (aWithCert) {
            o.CertFile = Pki().ClientCert;
            o.KeyFile = Pki().ClientKey;
        }
        Client->SetSSLOptions(o);
    }
};

TEST_F(HttpTlsTest, RightRootPassesAndTheConnectionIsKept) {
    StartTlsServer();
    UseClientTls(Pki().CaCert);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "one"), "echo:one");
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "two"), "echo:two");
    EXPECT_EQ(Probe.Connects.load(), 1);
}

TEST_F(HttpTlsTest, ExplicitConnectThenPostKeepsTheConnection) {
    // Records sent after the handshake (session tickets) must not make it look stale.
    StartTlsServer();
    UseClientTls(Pki().CaCert);
    Client->SetHost("127.0.0.1");
    Client->SetPort(Port());
    Client->Connect();
    ASSERT_TRUE(WaitUntil(Probe.ConnectSeen, [&] { return Probe.Connects == 1; }));
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "x"), "echo:x");
    EXPECT_EQ(Probe.Connects.load(), 1);
    EXPECT_EQ(ClientDisconnects.load(), 0);
}

TEST_F(HttpTlsTest, ReconnectsAfterTheServerEndedTheConnection) {
    StartTlsServer();
    UseClientTls(Pki().CaCert);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "one"), "echo:one");
    Server->TerminateConnections();
    ASSERT_TRUE(WaitUntil(Probe.DisconnectSeen, [&] { return Probe.Disconnects == 1; }));
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "two"), "echo:two");
    EXPECT_EQ(Probe.Connects.load(), 2);
}

TEST_F(HttpTlsTest, ServerThatCannotBeVerifiedFailsTheOpen) {
    StartTlsServer();
    struct {
        const char* Host;
        std::string Root;
    } cases[] = {
        {"127.0.0.1", Pki().OtherCaCert}, // wrong root
        {"127.0.0.1", ""},                // the system's store does not know the test root
        {"localhost", Pki().CaCert},      // the certificate names 127.0.0.1 only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Host) + " " + c.Root);
        UseClientTls(c.Root);
        std::string url = "https://" + std::string(c.Host) + ":" + std::to_string(Port()) + "/gw";
        try {
            Client->Post(url, "x");
            ADD_FAILURE() << "no exception";
        } catch (const ETlsError& e) {
            EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos)
                << e.Message();
        }
        EXPECT_FALSE(Client->Connected());
    }
    EXPECT_EQ(Probe.Requests.load(), 0);
}

TEST_F(HttpTlsTest, AddressWithAScopeIsStillChecked) {
    // The certificate names 127.0.0.1 only, so ::1 must fail however it is written.
    // Skipped only where the system itself has no IPv6 loopback.
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "the system has no IPv6 loopback";
    Server->AddBinding("::1", 0);
    StartTlsServer();
    UseClientTls(Pki().CaCert);
    const std::string url = "https://[::1%lo]:" + std::to_string(Port()) + "/gw";
    EXPECT_THROW(Client->Post(url, "x"), ETlsError);
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(Probe.Requests.load(), 0);
}

TEST_F(HttpTlsTest, ServerWithRootRequiresAClientCertificate) {
    StartTlsServer(Pki().CaCert);
    UseClientTls(Pki().CaCert, false);
    EXPECT_THROW(Client->Post(TlsUrl("/gw"), "x"), ETlsError);
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(Probe.Connects.load(), 0);

    UseClientTls(Pki().CaCert, true);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "x"), "echo:x");
    EXPECT_EQ(Probe.Connects.load(), 1);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TTlsPeerOptions o;
        o.MaxVersion = version;
        TPeerConn c(Port(), &o);
        EXPECT_TRUE(c.CertificateAsked());
    }
}

TEST_F(HttpTlsTest, ServerWithoutRootAsksNoClientCertificate) {
    StartTlsServer();
    UseClientTls(Pki().CaCert, true);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "x"), "echo:x");
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TTlsPeerOptions o;
        o.MaxVersion = version;
        TPeerConn c(Port(), &o);
        EXPECT_EQ(c.Error, "");
        EXPECT_FALSE(c.CertificateAsked());
    }
}

TEST_F(HttpTlsTest, PlainClientIsNotServedByATlsServer) {
    StartTlsServer();
    EXPECT_THROW(Client->Post(Url("/gw"), "x"), Exception);
    EXPECT_EQ(Probe.Requests.load(), 0);
    // The server goes on serving TLS clients.
    UseClientTls(Pki().CaCert);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "x"), "echo:x");
}

TEST_F(HttpTlsTest, UnusableServerSettingsFailTheStart) {
    struct {
        int Method;
        std::string Cert;
        std::string Key;
        std::string Root;
        std::string Text;
    } cases[] = {
        {5, Pki().ServerCert, Pki().ServerKey, "", "Unsupported SSL method 5"},
        {-1, Pki().ServerCert, Pki().ServerKey, "", "Unsupported SSL method -1"},
        {1, "", "", "", "needs a certificate"},
        {1, "/nonexistent/cert.pem", "", "", "/nonexistent/cert.pem"},
        {1, Pki().ServerCert, Pki().ClientKey, "", "does not match"},
        {1, Pki().ServerCert, Pki().ServerKey, "/nonexistent/root.pem", "/nonexistent/root.pem"},
        // At once and naming the file: nothing prompts for the pass phrase.
        {1, Pki().ClientCert, Pki().ProtectedKey, "",
         "\"" + Pki().ProtectedKey + "\" is protected by a pass phrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TIdSSLOptions o{c.Method, c.Cert, c.Key, c.Root};
        Server->SetSSLOptions(o);
        Server->AddBinding("127.0.0.1", 0);
        try {
            Server->Start();
            ADD_FAILURE() << "started";
        } catch (const ETlsConfigError& e) {
            EXPECT_NE(e.Message().find(c.Text), std::string::npos) << e.Message();
        }
        EXPECT_FALSE(Server->Active());
    }
}

TEST_F(HttpTlsTest, UnusableClientFilesFailTheOpen) {
    StartTlsServer();
    TIdSSLOptions o;
    o.Method = 1;
    o.RootCertFile = "/nonexistent/root.pem";
    Client->SetSSLOptions(o);
    EXPECT_THROW(Client->Post(TlsUrl("/gw"), "x"), ETlsConfigError);
    EXPECT_FALSE(Client->Connected());
}

} // namespace

namespace {

std::string LinesOf(const std::string& aText, std::vector<std::string>& aLines) {
    aLines.clear();
    size_t pos = 0;
    while (pos < aText.size()) {
        size_t eol = aText.find("\r\n", pos);
        eol = eol == std::string::npos ? aText.size() : eol + 2;
        aLines.push_back(aText.substr(pos, eol - pos));
        pos = eol;
    }
    return aText;
}

// One TLS record per line: every line comes in a read of its own.
TEST_F(HttpTlsTest, HeadsOfOneRecordPerLineAreReadWholeInBothDirections) {
    std::string seen;
    Handler = [&](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        seen = rq.RawHTTPCommand() + "|" + rq.RawHeaders().Text() + "|" + rq.ContentType();
        rs.SetContentText("ok");
    };
    StartTlsServer();
    TTlsPeerOptions client;
    TPeerConn c(Port(), &client);
    ASSERT_EQ(c.Error, "");
    std::vector<std::string> lines;
    LinesOf("POST /gw HTTP/1.1\r\nHost: t\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n"
            "\r\nab",
            lines);
    for (const std::string& line : lines)
        ASSERT_TRUE(c.Send(line));
    EXPECT_NE(c.ReadMessage().find("\r\n\r\nok"), std::string::npos);
    EXPECT_EQ(seen, "POST /gw HTTP/1.1|Host: t\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n"
                    "|text/xml");

    TTlsPeerOptions server = PeerServerTls();
    TPeerServer peer(
        [](TPeerConn& conn) {
            if (conn.ReadMessage().empty())
                return;
            std::vector<std::string> answer;
            LinesOf("HTTP/1.1 503 Service Unavailable\r\nServer: peer\r\nContent-Length: 0\r\n\r\n",
                    answer);
            for (const std::string& line : answer)
                if (!conn.Send(line))
                    return;
            conn.WaitClosed();
        },
        &server);
    UseClientTls(Pki().CaCert);
    try {
        Client->Post("https://127.0.0.1:" + std::to_string(peer.Port()) + "/gw", "x");
        ADD_FAILURE() << "no error";
    } catch (const EHttpError& e) {
        EXPECT_EQ(e.Message(), "HTTP/1.1 503 Service Unavailable");
    }
    EXPECT_EQ(Client->Response().RawHeaders().Text(), "Server: peer\r\nContent-Length: 0\r\n");
    Client->Disconnect();
}

TEST_F(HttpTlsTest, SessionsWithClientCertificatesAreResumed) {
    StartTlsServer(Pki().CaCert);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        TTlsPeerOptions o;
        o.MaxVersion = version;
        o.CertFile = Pki().ClientCert;
        o.KeyFile = Pki().ClientKey;
        SSL_SESSION* session = nullptr;
        {
            TPeerConn first(Port(), &o);
            ASSERT_EQ(first.Error, "");
            ASSERT_TRUE(first.Send("POST /gw HTTP/1.1\r\nContent-Length: 1\r\n\r\n1"));
            EXPECT_NE(first.ReadMessage().find("echo:1"), std::string::npos);
            session = first.TakeSession(); // a TLS 1.3 ticket came with the answer
        }
        ASSERT_NE(session, nullptr);
        o.Session = session;
        TPeerConn second(Port(), &o);
        EXPECT_EQ(second.Error, "");
        EXPECT_TRUE(second.Reused());
        EXPECT_TRUE(second.Send("POST /gw HTTP/1.1\r\nContent-Length: 1\r\n\r\n2"));
        EXPECT_NE(second.ReadMessage().find("echo:2"), std::string::npos);
        SSL_SESSION_free(session);
    }
}

// The server's side is a row of UnusableServerSettingsFailTheStart.
TEST_F(HttpTlsTest, ClientKeyWithAPassPhraseFailsAtOnceNamingTheFile) {
    StartTlsServer();
    Client->SetSSLOptions({4, Pki().ClientCert, Pki().ProtectedKey, Pki().CaCert});
    try {
        Client->Post(TlsUrl("/gw"), "x");
        ADD_FAILURE() << "posted";
    } catch (const ETlsConfigError& e) {
        EXPECT_NE(e.Message().find("\"" + Pki().ProtectedKey + "\" is protected by a pass phrase"),
                  std::string::npos)
            << e.Message();
    }
    EXPECT_EQ(Probe.Connects.load(), 0);
}

// TLS 1.2 only with forward-secret AEAD suites, the server's preference first.
TEST_F(HttpTlsTest, Tls12OffersAndAcceptsOnlyForwardSecretAeadSuites) {
    StartTlsServer();
    struct {
        std::string Offered;
        std::string Agreed; // empty: refused
    } cases[] = {
        {"ECDHE-ECDSA-AES128-SHA256", ""},
        {"ECDHE-ECDSA-AES256-SHA", ""},
        {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offered);
        TTlsPeerOptions o;
        o.MaxVersion = TLS1_2_VERSION;
        o.Ciphers = c.Offered;
        TPeerConn conn(Port(), &o);
        if (c.Agreed.empty()) {
            EXPECT_NE(conn.Error, "");
        } else {
            EXPECT_EQ(conn.Error, "");
            EXPECT_EQ(conn.Cipher(), c.Agreed);
        }
    }
    // The client side offers no other.
    TTlsPeerOptions server = PeerServerTls();
    server.MaxVersion = TLS1_2_VERSION;
    server.Ciphers = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA";
    TPeerServer cbcOnly([](TPeerConn& conn) { conn.ReadMessage(); }, &server);
    UseClientTls(Pki().CaCert);
    EXPECT_THROW(Client->Post("https://127.0.0.1:" + std::to_string(cbcOnly.Port()) + "/", "x"),
                 ETlsError);
}

// The ways a caller keeps a TLS handshake waiting: it says nothing, stops half-way, or drips
// one byte at a time.
struct TStall {
    const char* Name;
    std::string Start;
    int PaceMs;
};
const std::vector<TStall>& Stalls() {
    static const std::vector<TStall> stalls = {
        {"silent", "", 0},
        {"half-sent", kHandshakeRecordStart + std::string(100, '\x01'), 0},
        {"dripped", kHandshakeRecordStart, 100},
    };
    return stalls;
}

// A peer that stalls its handshake waits outside the one slot, and only so long.
TEST_F(HttpTlsTest, StalledHandshakeDoesNotHoldTheSlot) {
    Server->SetMaxConnections(1);
    Server->SetReadTimeout(500);
    StartTlsServer();
    TRawClient stalled(Port());
    UseClientTls(Pki().CaCert);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "x"), "echo:x");
    EXPECT_EQ(Probe.Connects.load(), 1);
    EXPECT_TRUE(stalled.WaitClosed());
}

// A handshake is bounded as a whole from the accept, however its bytes trickle in: callers
// that stall, stop half-way or drip one byte at a time are cut at the bound, and more of
// them than may wait at once keep the platform out no longer than that.
TEST_F(HttpTlsTest, HandshakesAreBoundedAsAWholeHoweverTheyTrickle) {
    Server->SetMaxConnections(1);
    Server->SetReadTimeout(1000);
    StartTlsServer();
    UseClientTls(Pki().CaCert);
    for (const TStall& c : Stalls()) {
        SCOPED_TRACE(c.Name);
        TDripper callers(Port(), 40, c.Start, c.PaceMs);
        // The platform is closed at once while the waiting handshakes are at their bound;
        // it tries again at its own pace.
        std::string answer;
        const int64_t deadline = MonotonicMs() + kWaitMs;
        while (answer.empty() && MonotonicMs() < deadline) {
            try {
                answer = Client->Post(TlsUrl("/gw"), "x");
            } catch (const ESocketError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        EXPECT_EQ(answer, "echo:x");
        EXPECT_TRUE(callers.WaitAllClosed());
        Client->Disconnect();
    }
}

// One address holds at most a quarter of the handshakes that may wait at once: callers of
// one address, however many and however they stall, are closed at once past their share and
// leave room for the platform at another address, served on its first try.
TEST_F(HttpTlsTest, HandshakesOfOneAddressLeaveRoomForOthers) {
    Server->SetReadTimeout(60000); // the callers' handshakes outlast the test
    StartTlsServer();
    UseClientTls(Pki().CaCert);
    // Each from an address of its own: the last one's callers may still count for theirs.
    int address = 2;
    for (const TStall& c : Stalls()) {
        SCOPED_TRACE(c.Name);
        TDripper callers(Port(), 40, c.Start, c.PaceMs, "127.0.0." + std::to_string(address++));
        EXPECT_TRUE(WaitUntil([&] { return callers.Open() == 8; }));
        EXPECT_EQ(Client->Post(TlsUrl("/gw"), "x"), "echo:x");
        Client->Disconnect();
    }
}

// Admitted handshakes and refused callers are bounded apart: however many handshakes of
// admitted peers stall, a refused caller still gets its 401.
TEST_F(HttpTlsTest, StalledAdmittedHandshakesNeverCostARefusedCallerIts401) {
    Server->OnAdmit = [](TIdPeerThread& AThread) { return AThread.PeerIP() != "127.0.0.2"; };
    Handler = [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        if (rq.RemoteIP() == "127.0.0.2")
            rs.SetResponseNo(401);
    };
    StartTlsServer();
    TDripper stalled(Port(), 8, "", 0, "127.0.0.1");
    TTlsPeerOptions plain;
    TPeerConn refused(Port(), &plain, "127.0.0.2");
    ASSERT_EQ(refused.Error, "");
    ASSERT_TRUE(refused.Send(RawRequest("POST", "/gw", "x")));
    const std::string answer = refused.ReadMessage();
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Unauthorized") << answer;
    EXPECT_EQ(stalled.Open(), 8);
}

TEST_F(HttpTlsTest, NewTlsSettingsMakeANewConnection) {
    StartTlsServer();
    UseClientTls(Pki().CaCert);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "one"), "echo:one");
    UseClientTls(Pki().CaCert, true);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "two"), "echo:two");
    EXPECT_EQ(Probe.Connects.load(), 2);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "three"), "echo:three");
    EXPECT_EQ(Probe.Connects.load(), 2);
}

} // namespace

namespace {

// An answer that runs to the close is whole only when the close is TLS's own: a connection
// cut without it may have lost the rest.
TEST_F(HttpTlsTest, AnswerThatRunsToTheCloseMustEndWithTheTlsClose) {
    TTlsPeerOptions server = PeerServerTls();
    std::atomic<bool> cut{true};
    TPeerServer peer(
        [&](TPeerConn& c) {
            if (c.ReadMessage().empty() || !c.Send("HTTP/1.1 200 OK\r\n\r\n<answer>part"))
                return;
            if (cut.load())
                c.Cut();
        },
        &server);
    UseClientTls(Pki().CaCert);
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/gw";
    EXPECT_THROW(Client->Post(url, "x"), EConnClosedGracefully);
    EXPECT_FALSE(Client->Connected());
    cut = false; // the peer's connection now ends with its close_notify
    EXPECT_EQ(Client->Post(url, "x"), "<answer>part");
    EXPECT_FALSE(Client->Connected());
}

} // namespace

namespace {

// Both components end a TLS connection with close_notify, so that a peer can tell the end
// from a cut.
TEST_F(HttpTlsTest, ConnectionsEndWithTheTlsClose) {
    Handler = [](TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        rs.SetContentText("ok");
        if (rq.Document() == "/close")
            rs.SetCloseConnection(true);
    };
    StartTlsServer();
    TTlsPeerOptions client;
    const std::string request = "POST /close HTTP/1.1\r\nContent-Length: 1\r\n"
                                "Connection: keep-alive\r\n\r\nx";
    {
        TPeerConn c(Port(), &client);
        ASSERT_EQ(c.Error, "");
        ASSERT_TRUE(c.Send(request));
        EXPECT_NE(c.ReadMessage().find("\r\n\r\nok"), std::string::npos);
        EXPECT_TRUE(c.WaitClosed());
        EXPECT_TRUE(c.PeerClosedCleanly());
    }
    {
        // A message that breaks the rules is refused, and the refusal ends cleanly too.
        TPeerConn c(Port(), &client);
        ASSERT_EQ(c.Error, "");
        ASSERT_TRUE(c.Send("GARBAGE\r\n\r\n"));
        EXPECT_NE(c.ReadMessage().find("400 Bad Request"), std::string::npos);
        EXPECT_TRUE(c.WaitClosed());
        EXPECT_TRUE(c.PeerClosedCleanly());
    }

    TTlsPeerOptions server = PeerServerTls();
    std::atomic<bool> clean{false};
    TEvent ended;
    TPeerServer peer(
        [&](TPeerConn& c) {
            while (!c.ReadMessage().empty())
                if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
                    break;
            clean = c.PeerClosedCleanly();
            ended.SetEvent();
        },
        &server);
    UseClientTls(Pki().CaCert);
    EXPECT_EQ(Client->Post("https://127.0.0.1:" + std::to_string(peer.Port()) + "/", "x"), "ok");
    Client->Disconnect();
    ASSERT_EQ(ended.WaitFor(kWaitMs), TWaitResult::wrSignaled);
    EXPECT_TRUE(clean.load());
}

} // namespace

namespace {

// Bytes past the answer that came in the answer's own TLS record wait inside the TLS layer
// when the reads are small: they too make the connection one that is not used again.
TEST_F(HttpTlsTest, BytesPastTheAnswerInItsRecordEndTheConnection) {
    TTlsPeerOptions server = PeerServerTls();
    std::atomic<int> connections{0};
    TPeerServer peer(
        [&](TPeerConn& c) {
            ++connections;
            while (!c.ReadMessage().empty())
                if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n"
                            "Content-Length: 4\r\n\r\nlate"))
                    return;
        },
        &server);
    UseClientTls(Pki().CaCert);
    Client->SetRecvBufferSize(8); // the answer (40 bytes) ends at the end of a read
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/";
    EXPECT_EQ(Client->Post(url, "x"), "ok");
    EXPECT_FALSE(Client->Response().KeepAlive());
    EXPECT_FALSE(Client->Connected());
    EXPECT_EQ(Client->Post(url, "y"), "ok");
    EXPECT_EQ(connections.load(), 2);
}

} // namespace
