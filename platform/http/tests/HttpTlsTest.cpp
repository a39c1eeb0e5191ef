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
    Server->AddBinding("::1", 0);
    try {
        StartTlsServer();
    } catch (const ESocketError& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.Message();
    }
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
}

TEST_F(HttpTlsTest, ServerWithoutRootAsksNoClientCertificate) {
    StartTlsServer();
    UseClientTls(Pki().CaCert, true);
    EXPECT_EQ(Client->Post(TlsUrl("/gw"), "x"), "echo:x");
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
        const char* Text;
    } cases[] = {
        {5, Pki().ServerCert, Pki().ServerKey, "", "Unsupported SSL method 5"},
        {-1, Pki().ServerCert, Pki().ServerKey, "", "Unsupported SSL method -1"},
        {1, "", "", "", "needs a certificate"},
        {1, "/nonexistent/cert.pem", "", "", "/nonexistent/cert.pem"},
        {1, Pki().ServerCert, Pki().ClientKey, "", "does not match"},
        {1, Pki().ServerCert, Pki().ServerKey, "/nonexistent/root.pem", "/nonexistent/root.pem"},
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
