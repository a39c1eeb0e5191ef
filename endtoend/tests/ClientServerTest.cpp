// The client program and the test server in one process, both reading the one settings
// object of the process: connect from the client's window, every request button answered by
// the test server, every test button of the server logged by the client, disconnect; once
// over plain HTTP and once over TLS in both directions.
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QPushButton>

#include <gtest/gtest.h>

#include "client/KAVUClnt.h"
#include "client/KAVUClntF.h"
#include "client/dm_KAVU.h"
#include "endtoend/tests/BothPrograms.h"
#include "framework/AuxProj.h"
#include "framework/term/Terminal.h"
#include "framework/term/tests/PaneSupport.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"
#include "platform/gui/QtText.h"
#include "platform/http/tests/TestSupport.h"
#include "platform/protect/Protect.h"
#include "platform/protect/tests/TestConfigHome.h"
#include "protocol/tests/FakePlatform.h"
#include "testserver/KAVUServerFrm.h"
#include "ui_KAVUClntF.h"

namespace {

using panetest::LinesOf;

constexpr int kWaitMs = 10000; // upper bound of every wait

// ---------------------------------------------------------------------------
// Log texts

// A log line against its expected text, in which "{time}" stands for a date-time text.
bool LineMatches(const std::string& aLine, const std::string& aExpected) {
    static const std::string mark = "{time}";
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    for (size_t pos = 0;;) {
        const size_t next = aExpected.find(mark, pos);
        pattern += std::regex_replace(aExpected.substr(pos, next - pos), special, R"(\$&)");
        if (next == std::string::npos)
            break;
        pattern += R"(\d{4}-\d\d-\d\d( \d\d:\d\d:\d\d)?)";
        pos = next + mark.size();
    }
    return std::regex_match(aLine, std::regex(pattern));
}

using endtoend::Shown;

// ---------------------------------------------------------------------------

class ClientServerTest : public endtoend::TBothProgramsTest,
                         public ::testing::WithParamInterface<bool> {
protected:
    bool Tls() const { return GetParam(); }

    void SetUp() override {
        WriteSettings();
        StartBoth(Dir + "/KAVU.INI");
    }

    // One file for both programs. The password is stored protected, as the client's settings
    // dialog writes it. Each end connects from a loopback address of its own, which the
    // other end's caller check names.
    void WriteSettings() {
        std::string kavu = "GP_IP_XA_GP=127.0.0.1:0\r\n"
                           "GP_PATH=/gw\r\n"
                           "XA_IP_XA_GP=127.0.0.3:0\r\n"
                           "GP_IP_GP_XA=127.0.0.2:0\r\n"
                           "XA_IP_GP_XA=127.0.0.1:0\r\n"
                           "XA_PATH=/cb\r\n"
                           "User=app\r\n"
                           "Password=" +
                           ProtectPassword("secret") +
                           "\r\n"
                           "APP_ADDR=1234\r\n";
        if (Tls()) {
            // Both ends run on this host and the settings name one certificate for both roles.
            const httptest::TTestPki& pki = httptest::Pki();
            for (const std::string side : {"GP", "XA"})
                kavu += side + "_SSL_METHOD=4\r\n" + side + "_SSL_CRT=" + pki.HostCert + "\r\n" +
                        side + "_SSL_KEY=" + pki.HostKey + "\r\n" + side +
                        "_SSL_ROOT_CRT=" + pki.CaCert + "\r\n";
        }
        std::ofstream(Dir + "/KAVU.INI", std::ios::binary)
            << "[KAVU-Client]\r\nLogFile=" << AppLogName()
            << "\r\nGPHTTPConnectionTimeout=" << kWaitMs << "\r\nHTTPReadTimeout=" << kWaitMs
            << "\r\n[KAVU]\r\n"
            << kavu;
    }

    std::string AppLogName() const { return Dir + "/app.log"; }
    // The client's application log, each entry without its time stamp.
    std::vector<std::string> AppLog() const { return endtoend::AppLogEntries(AppLogName()); }
    // The entries written since the last call match aExpected, one for one.
    ::testing::AssertionResult AppLogShows(const std::vector<std::string>& aExpected) {
        ProcessMessagesUntil([&] { return AppLog().size() >= FSeen + aExpected.size(); }, kWaitMs);
        const std::vector<std::string> all = AppLog();
        const std::vector<std::string> added(all.begin() + static_cast<ptrdiff_t>(FSeen),
                                             all.end());
        FSeen = all.size();
        bool ok = added.size() == aExpected.size();
        for (size_t i = 0; ok && i < added.size(); ++i)
            ok = LineMatches(added[i], aExpected[i]);
        if (ok)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the application log got:" << Shown(added) << "\nexpected:" << Shown(aExpected);
    }
    // The lower pane of the server shows aExpected after the lines it had before (at most
    // kWaitMs).
    ::testing::AssertionResult ServerPaneShows(const std::vector<std::string>& aExpected) {
        auto added = [&] {
            const std::vector<std::string> l = LinesOf(*Server->Log2);
            return std::vector<std::string>(
                l.begin() + static_cast<ptrdiff_t>(std::min(FPaneSeen, l.size())), l.end());
        };
        const bool ok = ProcessMessagesUntil([&] { return added() == aExpected; }, kWaitMs);
        const std::vector<std::string> got = added();
        FPaneSeen += got.size();
        if (ok)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the server's lower pane got:" << Shown(got);
    }

    // The settings, the log and the protection key in one temporary folder.
    TTestConfigHome Home;
    const std::string Dir = Home.Dir();

private:
    size_t FSeen = 0, FPaneSeen = 0;
};

TEST_P(ClientServerTest, EveryRequestAndEveryCallbackFromConnectToDisconnect) {
    Ui::TKAVUForm& f = KAVUForm->Form();
    const std::string listener = IniFile->ReadString("KAVU", "GP_IP_XA_GP", "");

    f.ConnectButton->click();
    ASSERT_TRUE(KAVUDM->KAVUClient->Active()) << Shown(AppLog());
    EXPECT_TRUE(Server->SessionOpen());
    EXPECT_TRUE(AppLogShows({"Connecting to KAVU " + listener, "Connected",
                             "Protocol version: KAVU TEST SERVER 0.99"}));
    EXPECT_TRUE(ServerPaneShows(
        {"Connecting \"callback\" to " + IniFile->ReadString("KAVU", "XA_IP_GP_XA", ""),
         "\"Callback\" connected"}));
    EXPECT_TRUE(ProcessMessagesUntil(
        [&] {
            const std::vector<std::string> l = LinesOf(*Server->Log);
            return !l.empty() && l[0] == "Request from \"127.0.0.3\"";
        },
        kWaitMs))
        << Shown(LinesOf(*Server->Log));

    // The test server serves no display, and an MMS XML carries no appaddr: both are refused.
    const struct {
        const char* Name;
        std::function<void()> Inputs;
        QPushButton* Button;
        std::vector<std::string> Log;
    } requests[] = {
        {"SMS text",
         [&] {
             f.MSISDN->setText("+420111");
             f.MsgEdit->setText("Hello");
         },
         f.Button3,
         {"Send \"+420111\" \"Hello\""}},
        {"SMS binary",
         [&] {
             f.MSISDN->setText("+420222");
             f.Binary->setChecked(true);
             f.MsgHexEdit->setText("0a0B");
         },
         f.Button3,
         {"Send \"+420222\" \"0A0B\""}},
        {"SMS with delivery report and validity",
         [&] {
             f.MSISDN->setText("+420333");
             f.Binary->setChecked(false);
             f.MsgEdit->setText("Later");
             f.DeliveryReport->setChecked(true);
             f.VP->setValue(24);
         },
         f.Button3,
         {"Send \"+420333\" \"Later\""}},
        {"MMS XML",
         [&] {
             f.MSISDN->setText("+420111");
             f.MMSText->setPlainText(QStr("<mms/>"));
         },
         f.Button12,
         {"Send MMS \"+420111\"", "Invalid message (3)", "Failed"}},
        {"check conn.", nullptr, f.Button4, {"Connected"}},
        {"credit",
         [&] { f.EventBill->setText("ev1"); },
         f.Button10,
         {"Display credits: \"+420111\"/\"ev1\"", "Error parsing received message (1)", "Failed"}},
        {"add nick", [&] { f.Nick->setText("Bob"); }, f.Button2, {"Add nick \"+420111\"/\"Bob\""}},
        {"retrieve nicks",
         nullptr,
         f.Button7,
         {"Get nicks \"+420111\"", "Retrieved nicks: ", "  Bob"}},
        {"modify nick",
         [&] { f.Nick2->setText("Al"); },
         f.Button5,
         {"Rename nick \"+420111\"/\"Bob\" -> \"Al\""}},
        {"set score",
         [&] {
             f.Nick->setText("Al");
             f.Score->setValue(5);
         },
         f.Button8,
         {"Change score \"+420111\"/\"Al\": +5", "Current score: Nick=5, Game=5, Total=5"}},
        {"get score",
         nullptr,
         f.Button9,
         {"Get score \"+420111\"/\"Al\"", "Current score: Nick=5, Game=5, Total=5"}},
        {"delete nick", nullptr, f.Button6, {"Delete nick \"+420111\"/\"Al\""}},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.Name);
        if (r.Inputs)
            r.Inputs();
        r.Button->click();
        EXPECT_TRUE(AppLogShows(r.Log));
    }
    EXPECT_TRUE(ProcessMessagesUntil(
        [&] { return Server->NumSentAndNick->text() == "#received SMS: 3  #nicks: 0"; }, kWaitMs))
        << StrOf(Server->NumSentAndNick->text());

    // Error, Accepted and Receipt take the queued SMS in the order they were sent.
    const struct {
        QPushButton* Button;
        std::vector<std::string> Log;   // the client's callback line
        std::vector<std::string> Shown; // the server's lower pane
    } callbacks[] = {
        {Server->Button4,
         {"Received- Id:1 Msisdn:+420123456789 DCS:$00 ESM:$00 SCTS: \"{time}\" \"RECEIVE test "
          "message\""},
         {"receive ", "rcv_rsp"}},
        {Server->Button3,
         {"Received- Id:2 Msisdn:+420123456789 DCS:$F5 ESM:$00 SCTS: \"{time}\" "
          "\"000102030405060708090A0B0C0D0E0F\""},
         {"receive ", "rcv_rsp"}},
        {Server->Button5,
         {"Received WAP- Id:1 Msisdn:+420123456789 "
          "\"/game/default.aspx?a=login%5Fform&amp;ff=1&amp;r=k3pw7\""},
         {"receive ", "rcv_rsp", "Content type: text/html", "<head>Hello</head>"}},
        {Server->Button6, {}, {"inquire_link ", "inq_rsp"}},
        {Server->Button7, {"Error- Id=1 Type=sms Code=0"}, {"error id=1", "err_rsp"}},
        {Server->Button8,
         {"Accepted- Id=2 Msisdn=+420222 Code=0"},
         {"accepted id=2 msisdn=\"+420222\"", "acc_rsp"}},
        {Server->Button9,
         {"Receipt- Id=3 Msisdn=+420333 SCTS={time} Delivered={time}"},
         {"receipt id=3 msisdn=\"+420333\"", "rec_rsp"}},
    };
    for (const auto& c : callbacks) {
        SCOPED_TRACE(StrOf(c.Button->text()));
        c.Button->click();
        EXPECT_TRUE(ServerPaneShows(c.Shown));
        EXPECT_TRUE(AppLogShows(c.Log));
    }

    f.DisconnectButton->click();
    EXPECT_FALSE(KAVUDM->KAVUClient->Active());
    EXPECT_TRUE(AppLogShows({"Disconnected"}));
    EXPECT_TRUE(ServerPaneShows({"Disconnecting \"callback\"", "\"Callback\" disconnected"}));
    EXPECT_FALSE(Server->SessionOpen());
}

INSTANTIATE_TEST_SUITE_P(Transport, ClientServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& aInfo) {
                             return aInfo.param ? "Tls" : "Plain";
                         });

} // namespace
