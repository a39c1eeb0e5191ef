// The data module: session age, traffic-log separators, callback lines, the link check and
// reconnect, connect requests of automation objects, the password of the settings file,
// and the program's order of start and end.
#include <algorithm>
#include <atomic>

#include "client/tests/ClientFixture.h"
#include "platform/protect/Protect.h"

using namespace clienttest;
using kavutest::Message;
using kavutest::XMLHead;

namespace {

std::string Callback(const std::string& aRoot, const std::string& aElements = "") {
    return XMLHead + "<message " + aRoot + ">\r\n" + aElements + "</message>";
}

TDateTime Seconds(double s) {
    return s / 86400.0;
}

TEST(SessionAge, TextOfEachPart) {
    const struct {
        TDateTime Age;
        const char* Text;
    } cases[] = {
        {Seconds(0.4), ""},
        {Seconds(59), "59 s"},
        {Seconds(60), "1 min "},
        {Seconds(3 * 3600 + 7), "3 h 7 s"},
        {1.0, "1 d "},
        {2.0 + Seconds(5 * 3600), "2 d 5 h "},
        {Seconds(3661), "1 h 1 min 1 s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionAgeText(c.Age), c.Text) << c.Age;
}

class DataModuleTest : public TClientTest {};

TDateTime GFixedNow = 0;
TDateTime FixedNow() {
    return GFixedNow;
}

TEST_F(DataModuleTest, Timer1ShowsTheSessionAgeInTheSecondPanel) {
    WriteFile(IniName, StandardIni());
    Start();
    EXPECT_FALSE(DM().Timer1->Enabled());
    Connect();
    EXPECT_TRUE(DM().Timer1->Enabled());
    GFixedNow = DM().ConnectTime() + Seconds(3 * 3600 + 7);
    SetNowFunction(FixedNow);
    DM().Timer1Timer(DM().Timer1);
    SetNowFunction(nullptr);
    EXPECT_EQ(KAVUForm->StatusBar().PanelText(1), "3 h 7 s");
    F().DisconnectButton->click();
    EXPECT_FALSE(DM().Timer1->Enabled());
}

TEST_F(DataModuleTest, TrafficSeparatorsAndLineBreaks) {
    WriteFile(IniName, StandardIni());
    Start();
    const std::string out(40, '>'), in(40, '<');
    // A real exchange reaches the traffic pane and file with its separator.
    Connect();
    EXPECT_NE(ReadFile(HttpLogName).find(out + "\r\nPOST /gw HTTP/1.1"), std::string::npos);
    ASSERT_TRUE(ProcessMessagesUntil(
        [&] {
            TStringList l = F().Log2->Lines();
            return l.IndexOf(out) >= 0 && l.IndexOf("POST /gw HTTP/1.1") >= 0;
        },
        kWaitMs));

    // Each entry: channel, text in, text out.
    const struct {
        char Channel;
        std::string Text, Formatted;
    } entries[] = {
        {'\x01', "plain", "plain"}, // other channels pass unchanged
        {'I', "POST /gw HTTP/1.1", out + "\r\nPOST /gw HTTP/1.1"},
        {'Q', "Host: x\r\n", "Host: x\r\n"},
        {'A', "<m/>", "<m/>\r\n"},
        {'J', "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
        {'R', "", ""}, // empty: the last channel stays 'J'
        {'B', "<r/>", "<r/>\r\n"},
        // a callback next
        {'j', "POST /cb HTTP/1.1", in + "\r\nPOST /cb HTTP/1.1"},
        {'r', "", ""},
        {'b', "<c/>", "<c/>\r\n"},
        {'i', "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
        {'q', "Server: y\r\n", "Server: y\r\n"},
        {'a', "", "\r\n"}, // a body always ends with a line break
        // two requests in a row get one separator
        {'I', "POST /gw HTTP/1.1", out + "\r\nPOST /gw HTTP/1.1"},
        {'B', "<r/>", "<r/>\r\n"},
        {'I', "POST /gw HTTP/1.1", "POST /gw HTTP/1.1"},
    };
    for (const auto& e : entries) {
        std::string text = e.Text;
        DM().KAVUClientFormatLog(&Engine(), static_cast<uint8_t>(e.Channel), text);
        EXPECT_EQ(text, e.Formatted) << "channel " << e.Channel;
    }
}

TEST_F(DataModuleTest, EachCallbackWritesItsLine) {
    WriteFile(IniName, StandardIni());
    Start();
    Connect();
    const std::string sms = "command=\"receive\" type=\"sms\"";
    const struct {
        std::string Body;
        std::string Line;
    } cases[] = {
        {Callback("command=\"error\" type=\"sms\"",
                  "<id>18446744073709551615</id><err_code>-3</err_code>"),
         "Error- Id=18446744073709551615 Type=sms Code=-3"},
        {Callback("command=\"accepted\"",
                  "<id>7</id><msisdn>+420666</msisdn><err_code>5</err_code>"),
         "Accepted- Id=7 Msisdn=+420666 Code=5"},
        {Callback("command=\"receipt\" type=\"sms\"",
                  "<id>99</id><msisdn>+420777</msisdn><submit_Date>040229235959</submit_Date>"
                  "<done_date>040301000001</done_date>"),
         "Receipt- Id=99 Msisdn=+420777 SCTS=2004-02-29 23:59:59 Delivered=2004-03-01 00:00:01"},
        {Callback(sms, "<id>42</id><msisdn>+420123</msisdn><appaddr>1234</appaddr><dcs>5</dcs>"
                       "<receive_date>040229235959</receive_date>"
                       "<content coding=\"text\">Hi there</content>"),
         "Received- Id:42 Msisdn:+420123 DCS:$05 ESM:$00 SCTS: \"2004-02-29 23:59:59\" \"Hi "
         "there\""},
        {Callback(sms, "<id>43</id><esm>171</esm><content coding=\"base64\">AAEC/w==</content>"),
         "Received- Id:43 Msisdn: DCS:$00 ESM:$AB SCTS: \"1899-12-30\" \"000102FF\""},
        {Callback("command=\"receive\" type=\"wap\"",
                  "<id>8</id><msisdn>+420555</msisdn><http-header>Accept: */*</http-header>"
                  "<content>q=1</content>"),
         "Received WAP- Id:8 Msisdn:+420555 \"q=1\""},
        {Callback("command=\"receipt\" type=\"mms\"", "<id>m-9</id><msisdn>+4201</msisdn>"),
         "Receipt MMS- Id=m-9 Msisdn=+4201"},
        {Callback("command=\"receive\" type=\"mms-xml\"",
                  "<id>m-1</id><src type=\"from\">+420111</src><dst type=\"to\">+420222</dst>"
                  "<dst type=\"to\">+420333</dst><dst type=\"cc\">+420444</dst>"
                  "<content>x</content>"),
         "Received MMS- Id:m-1 From:+420111, To: +420222;+420333, CC: +420444, BCC: "},
    };
    NewAppLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        const kavutest::TCallbackAnswer a = Platform.PostCallback(c.Body);
        EXPECT_EQ(a.Status, 200) << a.Body << a.Error;
        // The line is written before the answer goes out.
        EXPECT_EQ(NewAppLog(), std::vector<std::string>{c.Line});
        if (c.Line.rfind("Received WAP", 0) == 0) {
            EXPECT_NE(a.Body.find("<content_type>text/html</content_type>"), std::string::npos);
            EXPECT_NE(a.Body.find("&lt;head&gt;Hello&lt;/head&gt;"), std::string::npos) << a.Body;
        }
    }
    // The application pane shows them too.
    ASSERT_TRUE(ProcessMessagesUntil(
        [&] {
            TStringList l = F().Log1->Lines();
            for (int i = 0; i < l.Count(); ++i)
                if (l[i].find(cases[7].Line) != std::string::npos)
                    return true;
            return false;
        },
        kWaitMs));
}

// What the platform receives while the client runs: each request's command, when it came and
// how long the engine had been idle then.
struct TArrival {
    std::string Command;
    int64_t At = 0, Idle = 0;
};

class LinkCheckTest : public DataModuleTest {
protected:
    // Records every request from now on, forgetting the earlier ones (the hook runs in the
    // platform's thread, while the engine waits for the answer).
    void RecordArrivals() {
        {
            std::lock_guard<std::mutex> g(FArrivalLock);
            FArrivals.clear();
        }
        TKAVUClient* engine = &Engine();
        OnRequest([this, engine](const std::string& aCommand) {
            const int64_t now = MonotonicMs();
            std::lock_guard<std::mutex> g(FArrivalLock);
            FArrivals.push_back({aCommand, now, now - engine->LastActivity()});
        });
    }
    std::vector<TArrival> Arrivals() {
        std::lock_guard<std::mutex> g(FArrivalLock);
        return FArrivals;
    }
    std::vector<std::string> ArrivedCommands() {
        std::vector<std::string> r;
        for (const TArrival& a : Arrivals())
            r.push_back(a.Command);
        return r;
    }
    void TearDown() override {
        OnRequest(nullptr);
        DataModuleTest::TearDown();
    }

private:
    std::mutex FArrivalLock;
    std::vector<TArrival> FArrivals;
};

// Nothing is asked while the link has been idle for less than InquireLinkTimeout seconds;
// then one inquire_link, whose answer starts the next idle period.
TEST_F(LinkCheckTest, InquireLinkWaitsForTheIdleTime) {
    WriteFile(IniName, StandardIni("InquireLinkTimeout=1\r\n"));
    Start();
    Connect();
    RecordArrivals();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return Arrivals().size() >= 2; }, kWaitMs));
    for (const TArrival& a : Arrivals()) {
        EXPECT_EQ(a.Command, "inquire_link");
        EXPECT_GT(a.Idle, 1000);
    }
    EXPECT_TRUE(Engine().Active());
}

// The link check of an idle session: an answered inquire_link keeps the session; a failed one
// closes it, waits half a second and opens it again; a reopen that fails is retried after
// ReconnectTimeout, and its success ends the pending reconnect.
TEST_F(LinkCheckTest, FailedInquireLinkClosesWaitsAndReopens) {
    const std::string refused = Message("nak", {{"err_code", "1"}, {"err_desc", "No link"}});
    const struct {
        const char* Name;
        std::vector<std::string> Answers; // to the requests after the open, in order
        // What the platform receives, up to the next link check of the open session.
        std::vector<std::string> Commands;
    } cases[] = {
        {"answered", {Message("inq_rsp")}, {"inquire_link", "inquire_link"}},
        {"refused", {refused}, {"inquire_link", "by", "hello", "inquire_link"}},
        {"refused, reopen refused",
         {refused, Message("by_rsp", {{"err_code", "0"}}),
          Message("hello_rsp", {{"err_code", "1"}})},
         {"inquire_link", "by", "hello", "hello", "inquire_link"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(IniName, StandardIni("InquireLinkTimeout=0\r\nReconnectTimeout=1\r\n"));
        ::unlink(AppLogName.c_str());
        Restart();
        Connect();
        RecordArrivals();
        for (const std::string& a : c.Answers)
            Platform.PushMessage(a);
        ASSERT_TRUE(ProcessMessagesUntil(
            [&] { return Arrivals().size() >= c.Commands.size() && Engine().Active(); },
            3 * kWaitMs));
        std::vector<std::string> got = ArrivedCommands();
        got.resize(c.Commands.size());
        EXPECT_EQ(got, c.Commands);
        const std::vector<TArrival> a = Arrivals();
        if (c.Commands[1] == "by") {
            EXPECT_GE(a[2].At - a[1].At, 500); // the pause between the close and the reopen
        }
        const std::vector<std::string> log = AppLog();
        EXPECT_EQ(
            std::count(log.begin(), log.end(), "Cannot connect to socket. I'll try reconnect."),
            c.Commands.size() > 4 ? 1 : 0);
        // Whatever it took, the session is open and no reconnect waits any more.
        EXPECT_FALSE(DM().ReconnectPending());
        EXPECT_TRUE(DM().Timer2->Enabled());
        OnRequest(nullptr);
        Stop();
    }
}

TEST_F(DataModuleTest, LinkCheckReopensADroppedConnectionWithoutInquireLink) {
    WriteFile(IniName, StandardIni("InquireLinkTimeout=1\r\n"));
    Start();
    Connect();
    const int before = Platform.RequestCount();
    Platform.DropConnections();
    // After the idle second the next tick finds the connection gone and reopens.
    ASSERT_TRUE(ProcessMessagesUntil(
        [&] { return Platform.RequestCount() >= before + 2 && Engine().Active(); }, 3 * kWaitMs));
    const std::vector<std::string> commands = Commands();
    EXPECT_EQ(std::vector<std::string>(commands.begin() + before, commands.begin() + before + 2),
              (std::vector<std::string>{"by", "hello"}));
    EXPECT_TRUE(WaitAppLog("Connected"));
    EXPECT_TRUE(DM().Timer2->Enabled());
}

TEST_F(DataModuleTest, FailedReopenIsRetriedOnlyWithAReconnectTimeout) {
    for (const int timeout : {0, 2}) {
        SCOPED_TRACE(timeout);
        Platform.Stop();
        Platform.Start();
        WriteFile(IniName, StandardIni("InquireLinkTimeout=0\r\nReconnectTimeout=" +
                                       std::to_string(timeout) + "\r\n"));
        ::unlink(AppLogName.c_str());
        Restart();
        Connect();
        Platform.Stop(); // the platform goes away: the link check fails and so does the reopen
        ASSERT_TRUE(WaitAppLog("Cannot connect to socket. I'll try reconnect."));
        EXPECT_FALSE(Engine().Active());
        // The reopen's own error follows, on the failure channel (a line of its own).
        const std::vector<std::string> log = AppLog();
        const auto it =
            std::find(log.begin(), log.end(), "Cannot connect to socket. I'll try reconnect.");
        ASSERT_NE(it + 1, log.end());
        EXPECT_NE(it[1].find("127.0.0.1"), std::string::npos) << it[1];
        const std::string raw = ReadFile(AppLogName);
        EXPECT_NE(raw.find("reconnect.\r\n\r\n"), std::string::npos); // the channel changed
        EXPECT_EQ(DM().ReconnectPending(), timeout != 0);
        auto connects = [&] {
            int n = 0;
            for (const std::string& l : AppLog())
                n += l.rfind("Connecting to KAVU", 0) == 0;
            return n;
        };
        // Ticks at once after the failure try nothing: not before the delay, or never.
        for (int i = 0; i < 3; ++i)
            DM().Timer2Timer(DM().Timer2);
        EXPECT_EQ(connects(), 2);
        if (timeout != 0) {
            // Tried again once the delay has run out.
            EXPECT_TRUE(ProcessMessagesUntil([&] { return connects() >= 3; }, kWaitMs));
            EXPECT_TRUE(DM().ReconnectPending());
            // "&Connect" cancels the pending reconnect.
            F().ConnectButton->click();
            EXPECT_FALSE(DM().ReconnectPending());
        }
        EXPECT_TRUE(DM().Timer2->Enabled());
        Stop();
    }
}

// An automation object as the data module sees it.
struct TFakeAuto : TAutoKAVUObject {
    std::atomic<int> Changes{0};
    mutable std::atomic<int> Destroyed{0};
    void ConnectionChanged() override { ++Changes; }
    std::function<void()> Destroyer() const override {
        return [d = &Destroyed] { ++*d; };
    }
};

TEST_F(DataModuleTest, ConnectRequestsOfAutomationObjects) {
    WriteFile(IniName, StandardIni());
    EXPECT_EQ(DataModuleReady.WaitFor(0), TWaitResult::wrTimeout);
    Start();
    EXPECT_EQ(DataModuleReady.WaitFor(0), TWaitResult::wrSignaled);
    TFakeAuto a, b, c;
    // Two objects created before a tick: the first tick opens, the second uses its request up.
    DM().AddAutoObject(&a);
    DM().AddAutoObject(&b);
    EXPECT_EQ(DM().ConnectRequests(), 2);
    EXPECT_EQ(DM().AutoObjectCount(), 2);
    DM().Timer2Timer(DM().Timer2);
    EXPECT_TRUE(Engine().Active());
    EXPECT_EQ(DM().ConnectRequests(), 1);
    EXPECT_EQ(a.Changes, 1);
    EXPECT_EQ(b.Changes, 1);
    DM().Timer2Timer(DM().Timer2);
    EXPECT_EQ(DM().ConnectRequests(), 0);
    // One created while the session is open also changes nothing.
    DM().AddAutoObject(&c);
    DM().Timer2Timer(DM().Timer2);
    EXPECT_EQ(DM().ConnectRequests(), 0);
    EXPECT_EQ(Commands(), std::vector<std::string>{"hello"});
    EXPECT_TRUE(DM().Timer2->Enabled());

    DM().RemoveAutoObject(&b);
    F().DisconnectButton->click();
    EXPECT_EQ(a.Changes, 2);
    EXPECT_EQ(b.Changes, 1);
    // The objects still listed are destroyed with the data module, once each.
    Stop();
    EXPECT_EQ(a.Destroyed, 1);
    EXPECT_EQ(b.Destroyed, 0);
    EXPECT_EQ(c.Destroyed, 1);
    EXPECT_EQ(DataModuleReady.WaitFor(0), TWaitResult::wrTimeout);
}

// Every open reads the timeouts of section "KAVU-Client" (names in any letter case); a
// timeout of the engine that the file lacks, or gives no number for, keeps the value it had
// before this open, while the link check and reconnect times fall back to 60 s.
TEST_F(DataModuleTest, BeforeOpenAppliesTheTimeoutsOfItsSection) {
    WriteFile(IniName, "[KAVU]\r\nGP_IP_XA_GP=" + Platform.Address() + "\r\n");
    Start();
    const int connectTimeout = Engine().HttpClient().ConnectTimeout();
    struct TTimes {
        int Read, Connection, Connect, Reconnect, InquireLink;
    };
    const struct {
        std::vector<std::string> Lines; // of section "KAVU-Client"
        TTimes Times;
    } opens[] = {
        // The first open without the keys: the values the components were made with.
        {{}, {5000, 3000, connectTimeout, 60, 60}},
        {{"HTTPReadTimeout=1234", "GPHTTPConnectionTimeout=2345", "HTTPConnectTimeout=3456",
          "ReconnectTimeout=5", "InquireLinkTimeout=7"},
         {1234, 2345, 3456, 5, 7}},
        {{}, {1234, 2345, 3456, 60, 60}},
        {{"httpreadtimeout=0x10", "GpHttpConnectionTimeout=-1", "HttpConnectTimeout=77",
          "RECONNECTTIMEOUT=0", "inquirelinktimeout=1"},
         {16, -1, 77, 0, 1}},
        {{"HTTPReadTimeout=abc", "GPHTTPConnectionTimeout=", "HTTPConnectTimeout=9x",
          "ReconnectTimeout=x", "InquireLinkTimeout="},
         {16, -1, 77, 60, 60}},
    };
    for (const auto& o : opens) {
        SCOPED_TRACE(o.Lines.empty() ? "no keys" : o.Lines[0]);
        TMemIniFile& ini = ClientSettings();
        ini.EraseSection(SectionClient);
        for (const std::string& l : o.Lines)
            ini.WriteString(SectionClient, l.substr(0, l.find('=')), l.substr(l.find('=') + 1));
        DM().KAVUClientBeforeOpen(&Engine());
        const TTimes& t = o.Times;
        EXPECT_EQ(Engine().HTTPReadTimeout(), t.Read);
        EXPECT_EQ(Engine().HttpClient().ReadTimeout(), t.Read);
        EXPECT_EQ(Engine().GPHTTPConnectionTimeout(), t.Connection);
        EXPECT_EQ(Engine().HttpClient().ConnectTimeout(), t.Connect);
        EXPECT_EQ(DM().ReconnectTimeout(), t.Reconnect);
        EXPECT_EQ(DM().InquireLinkTimeout(), t.InquireLink);
    }
}

TEST_F(DataModuleTest, PasswordOfTheSettingsReachesTheEnginePlain) {
    const std::string protectedValue = ProtectPassword("s3cret");
    const struct {
        std::string Stored;
        std::string Sent;
    } cases[] = {{protectedValue, "s3cret"}, {"plain pw", "plain pw"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Stored);
        WriteFile(IniName, StandardIni("", "PassWord=" + c.Stored + "\r\n"));
        Restart();
        const int before = Platform.RequestCount();
        Connect();
        EXPECT_EQ(Engine().Params().Values("PASSWORD"), c.Sent);
        const std::string hello = Platform.Request(before).Body;
        EXPECT_NE(hello.find("<password>" + c.Sent + "</password>"), std::string::npos) << hello;
        // The traffic log never shows it.
        EXPECT_EQ(ReadFile(HttpLogName).find(c.Sent), std::string::npos);
        Stop();
    }
}

TEST_F(DataModuleTest, APasswordThatCannotBeTurnedBackFailsTheOpen) {
    std::string damaged = ProtectPassword("s3cret");
    damaged[damaged.size() - 5] ^= 1;
    WriteFile(IniName, StandardIni("", "Password=" + damaged + "\r\n"));
    Start();
    NewAppLog();
    F().ConnectButton->click();
    EXPECT_FALSE(Engine().Active());
    const std::vector<std::string> log = NewAppLog();
    ASSERT_EQ(log.size(), 2u);
    // It names the setting and the key file, says why, and what to do.
    const std::string named = "The setting \"Password\" of section \"KAVU\" cannot be used with "
                              "the key file \"" +
                              ProtectKeyFileName() + "\". ";
    const std::string advice = ". Enter the password again in the settings dialog.";
    EXPECT_EQ(log[0].rfind(named, 0), 0u) << log[0];
    ASSERT_GT(log[0].size(), named.size() + advice.size()) << log[0];
    EXPECT_EQ(log[0].substr(log[0].size() - advice.size()), advice) << log[0];
    EXPECT_EQ(log[1], "Failed");
    EXPECT_EQ(Platform.RequestCount(), 0);
}

TEST_F(DataModuleTest, MissingPlatformAddressFailsTheOpenWithTheEnginesMessage) {
    WriteFile(IniName, "[KAVU-Client]\r\nLogFile=" + AppLogName + "\r\n[KAVU]\r\nUser=app\r\n");
    Start();
    NewAppLog();
    F().ConnectButton->click();
    EXPECT_EQ(NewAppLog(),
              (std::vector<std::string>{"Connecting to KAVU ", "No host defined", "Failed"}));
}

TEST_F(DataModuleTest, ShutdownClosesTheSessionBeforeTheWindowGoes) {
    WriteFile(IniName, StandardIni());
    Start();
    Connect();
    std::atomic<bool> formGone{false};
    std::atomic<int> byWithWindow{-1};
    QObject::connect(KAVUForm, &QObject::destroyed, [&] { formGone = true; });
    OnRequest([&](const std::string& aCommand) {
        if (aCommand == "by")
            byWithWindow = formGone ? 0 : 1;
    });
    Stop();
    OnRequest(nullptr);
    EXPECT_EQ(byWithWindow, 1);
    EXPECT_TRUE(formGone);
    EXPECT_EQ(KAVUDM, nullptr);
    EXPECT_EQ(KAVUForm, nullptr);
    EXPECT_EQ(IniFile, nullptr);
}

} // namespace
