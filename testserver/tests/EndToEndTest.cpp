// The protocol library's session engine against the real window: every request of a session,
// then every test button's message through the engine's callback server, over plain HTTP
// and over TLS in both directions.
#include <mutex>

#include "ServerFixture.h"
#include "framework/AuxStr.h"
#include "protocol/KAVUClient.h"
#include "protocol/tests/FakePlatform.h"

using namespace servertest;
using httptest::Pki;

namespace {

class TEndToEnd : public TServerTest {
protected:
    virtual bool Tls() const = 0;

    // SetUp writes each setting twice: Set configures the window's server and Param configures the
    // engine. The values pair up, so the path, user, password and application address match and
    // the hello passes.
    void SetUp() override {
        TServerTest::SetUp();
        Set("GP_PATH", "/gw");
        Set("User", "app");
        Set("Password", "secret");
        Set("XA_PATH", "/cb");
        Set("APP_ADDR", "1234");
        Param("GP_PATH", "/gw");
        // Port 0 leaves the port of the engine's callback server open here. The address actually
        // used reaches the server's XA_IP_GP_XA through PublishCallbackPort below.
        Param("XA_IP_GP_XA", "127.0.0.1:0");
        Param("XA_PATH", "/cb");
        Param("USER", "app");
        Param("PASSWORD", "secret");
        Param("APP_ADDR", "1234");
        if (Tls()) {
            // Each side presents a certificate and checks the other's against the root.
            const auto& pki = Pki();
            for (const char* side : {"GP", "XA"}) {
                // The listening end of each connection presents the server certificate and the
                // connecting end the client one. On the GP side the window listens (ServerCert via
                // Set) and the engine connects (ClientCert via Param). On the XA side the roles
                // swap.
                const bool listens = std::string(side) == "GP";
                // Both ends of a side get the same method value, and both check against the one
                // CaCert root.
                Set(std::string(side) + "_SSL_METHOD", "4");
                Set(std::string(side) + "_SSL_CRT", listens ? pki.ServerCert : pki.ClientCert);
                Set(std::string(side) + "_SSL_KEY", listens ? pki.ServerKey : pki.ClientKey);
                Set(std::string(side) + "_SSL_ROOT_CRT", pki.CaCert);
                Param(std::string(side) + "_SSL_METHOD", "4");
                Param(std::string(side) + "_SSL_CRT", listens ? pki.ClientCert : pki.ServerCert);
                Param(std::string(side) + "_SSL_KEY", listens ? pki.ClientKey : pki.ServerKey);
                Param(std::string(side) + "_SSL_ROOT_CRT", pki.CaCert);
            }
        }
        StartListener();
        // Port() is read only after StartListener has run, so the engine is pointed at the port
        // the listener actually holds.
        Param("GP_IP_XA_GP", "127.0.0.1:" + std::to_string(Port()));

        TKAVUClient& c = *Client;
        // Every engine wait is bounded by kWaitMs, so a request left unanswered ends the test
        // within that bound instead of blocking it.
        c.SetHTTPReadTimeout(kWaitMs);
        c.HttpClient().SetConnectTimeout(kWaitMs);
        c.SetGPHTTPConnectionTimeout(kWaitMs);
        // The engine's callback server listens once the open is busy: the server's hello
        // then connects back to its port.
        kavutest::PublishCallbackPort(c, [this](const std::string& a) { Set("XA_IP_GP_XA", a); });
        // Each handler turns its callback into one line in FEvents. The content is hex-encoded, so
        // binary bytes 0x00..0x0F compare as the text "000102…0F" in the expected list.
        c.OnReceive = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId, const std::string& aPhn,
                             const std::string& aAppPhn, uint8_t aDCS, uint8_t, bool aBinary,
                             const std::string& aContent, TDateTime) {
            Record("receive " + IdToStr(aId) + " " + aPhn + " app=" + aAppPhn +
                   " dcs=" + std::to_string(aDCS) + (aBinary ? " binary " : " text ") +
                   StrToHexStr(aContent));
        };
        // The WAP reply is fixed. The callback pane must later show its content type "text/html"
        // and body "<p>hi</p>".
        c.OnReceiveWAP = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId,
                                const std::string& aPhn, const std::string&,
                                const std::string& aContent, std::string& aRespContentType,
                                bool& aBinary, std::string& aRespContent) {
            Record("wap " + IdToStr(aId) + " " + aPhn + " " + aContent);
            aRespContentType = "text/html";
            aBinary = true;
            aRespContent = "<p>hi</p>";
        };
        // Error, accepted and receipt lines carry the id the server gives the SMS. This ties them
        // to the ids 1, 2 and 3 returned by the sends in the test.
        c.OnError = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId, const std::string& aType,
                           int32_t aErrCode) {
            Record("error " + IdToStr(aId) + " " + aType + " " + std::to_string(aErrCode));
        };
        c.OnAccepted = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId, const std::string& aPhn,
                              int32_t aErrCode) {
            Record("accepted " + IdToStr(aId) + " " + aPhn + " " + std::to_string(aErrCode));
        };
        c.OnReceipt = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId, const std::string& aPhn,
                             TDateTime,
                             TDateTime) { Record("receipt " + IdToStr(aId) + " " + aPhn); };
    }
    void TearDown() override {
        // The handlers use this fixture: the session ends while it is whole.
        Client->Close();
        TServerTest::TearDown();
    }

    // Engine-side counterpart of the base fixture's Set: it writes the named parameter of Client.
    void Param(const std::string& aName, const std::string& aValue) {
        Client->Params().SetValue(aName, aValue);
    }
    // Record runs on the engine's peer threads, while TakeEvents runs on the test thread, so both
    // take FLock.
    void Record(const std::string& aEvent) {
        std::lock_guard<std::mutex> g(FLock);
        FEvents.push_back(aEvent);
    }
    std::vector<std::string> TakeEvents() {
        std::lock_guard<std::mutex> g(FLock);
        std::vector<std::string> r;
        // Swapping hands back everything recorded so far and leaves FEvents empty, so a later take
        // sees only newer events.
        r.swap(FEvents);
        return r;
    }
    // Each call sends the text "hi" with default options; only the phone number and the MMS flag
    // vary. The returned id is the server's, numbered 1, 2, 3 in order of sending.
    TMessageId Sms(const std::string& aPhn, bool aMMS = false) {
        return Client->SendSMS(aPhn, "", "hi", false, "", "", "", 0, 0, 0, 0, 0, aMMS);
    }

    std::mutex FLock;
    std::vector<std::string> FEvents;
    // Built with the fixture, before SetUp, so SetUp can configure it. It is closed in TearDown
    // before the fixture goes.
    TComponentPtr<TKAVUClient> Client{new TKAVUClient(nullptr)};
};

class EndToEndTest : public TEndToEnd, public ::testing::WithParamInterface<bool> {
protected:
    // The bool parameter picks the transport; the suite below runs each test once as Plain and
    // once as Tls.
    bool Tls() const override { return GetParam(); }
};

class EndToEndTlsTest : public TEndToEnd {
protected:
    bool Tls() const override { return true; }
};

TEST_P(EndToEndTest, EveryRequestAndEveryTestMessage) {
    Client->Open();
    ASSERT_TRUE(Client->Active());
    EXPECT_TRUE(Form->SessionOpen());

    EXPECT_EQ(Sms("+420111"), 1);
    EXPECT_EQ(Sms("+420222"), 2);
    EXPECT_EQ(Sms("+420333"), 3);
    int32_t code = 0;
    try {
        Sms("+420444", true); // MMS ids do not fit the platform's 32 bits
        ADD_FAILURE() << "the MMS was accepted";
    } catch (const EKAVUError& e) {
        code = e.ErrorCode;
    }
    EXPECT_EQ(code, 1);
    Client->AddNick("+420111", "Bob");
    int32_t nick = 0, game = 0, total = 0;
    // The first score of a new nick makes all three totals equal the points given: 5, 5, 5.
    Client->Score("+420111", "Bob", "sms", true, 5, nick, game, total);
    EXPECT_EQ(nick, 5);
    EXPECT_EQ(game, 5);
    EXPECT_EQ(total, 5);
    TStringList nicks;
    Client->RetrieveNicks("+420111", &nicks);
    ASSERT_EQ(nicks.Count(), 1);
    EXPECT_EQ(nicks[0], "Bob");
    int32_t credit = 0, free = 0;
    EXPECT_THROW(Client->DisplayCredit("+420111", "", credit, free), EKAVUError);
    EXPECT_TRUE(Client->InquireLink());
    // Polled, because the window's label counts the three SMS and the one nick only after it has
    // handled them.
    EXPECT_TRUE(Eventually([&] { return Label() == "#received SMS: 3  #nicks: 1"; })) << Label();
    EXPECT_TRUE(Form->Button7->isEnabled());

    // Seven clicks send seven messages through the callback connection. Six come back as recorded
    // events, in click order. The inquire_link shows only in the pane, since no handler records
    // it.
    Form->Button4->click();
    Form->Button3->click();
    Form->Button5->click();
    Form->Button6->click();
    Form->Button7->click();
    Form->Button8->click();
    Form->Button9->click();
    EXPECT_EQ(
        TakeEvents(),
        (std::vector<std::string>{
            "receive 1 +420123456789 app=1234 dcs=0 text " + StrToHexStr("RECEIVE test message"),
            "receive 2 +420123456789 app=1234 dcs=245 binary 000102030405060708090A0B0C0D0E0F",
            "wap 1 +420123456789 /game/default.aspx?a=login%5Fform&amp;ff=1&amp;r=k3pw7",
            "error 1 sms 0", "accepted 2 +420222 0", "receipt 3 +420333"}));
    // Handling the received messages clears the SMS count and disables Button7, while the nick
    // count stays at 1.
    EXPECT_EQ(Label(), "#received SMS: 0  #nicks: 1");
    EXPECT_FALSE(Form->Button7->isEnabled());

    Client->Close();
    EXPECT_FALSE(Form->SessionOpen());
    // The server's stored XA_IP_GP_XA is the address PublishCallbackPort gave it, so the pane must
    // name the same target.
    const std::string target = Ini.ReadString("KAVU", "XA_IP_GP_XA", "");
    // Every callback message in the pane is followed by its response line, between the connect and
    // the disconnect of the callback connection.
    EXPECT_TRUE(PaneShows(*Form->Log2, {"Connecting \"callback\" to " + target,
                                        "\"Callback\" connected",
                                        "receive ",
                                        "rcv_rsp",
                                        "receive ",
                                        "rcv_rsp",
                                        "receive ",
                                        "rcv_rsp",
                                        "Content type: text/html",
                                        "<p>hi</p>",
                                        "inquire_link ",
                                        "inq_rsp",
                                        "error id=1",
                                        "err_rsp",
                                        "accepted id=2 msisdn=\"+420222\"",
                                        "acc_rsp",
                                        "receipt id=3 msisdn=\"+420333\"",
                                        "rec_rsp",
                                        "Disconnecting \"callback\"",
                                        "\"Callback\" disconnected"}));
}

TEST_F(EndToEndTlsTest, AWrongRootFailsTheOpen) {
    // Each pass gives one side a root that did not sign the other end's certificate. The open must
    // fail and leave no session. Both roots are then restored, so the next pass fails only because
    // of its own side.
    for (const char* side : {"server's callback connection", "engine's request connection"}) {
        SCOPED_TRACE(side);
        if (std::string(side).starts_with("server"))
            Set("XA_SSL_ROOT_CRT", Pki().OtherCaCert);
        else
            Param("GP_SSL_ROOT_CRT", Pki().OtherCaCert);
        EXPECT_THROW(Client->Open(), Exception);
        EXPECT_FALSE(Client->Active());
        EXPECT_FALSE(Form->SessionOpen());
        Set("XA_SSL_ROOT_CRT", Pki().CaCert);
        Param("GP_SSL_ROOT_CRT", Pki().CaCert);
    }
    // With the right roots again the session opens.
    Client->Open();
    EXPECT_TRUE(Client->Active());
}

// The name generator gives readable test names instead of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Transport, EndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                             return aInfo.param ? "Tls" : "Plain";
                         });

} // namespace
