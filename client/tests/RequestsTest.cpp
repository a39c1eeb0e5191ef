// The request buttons against the scripted platform: the request lines, the bytes sent,
// the result lines, refusals and the input checks.
#include <QTest>

#include "client/tests/ClientFixture.h"
#include "protocol/KAVUDates.h"
#include "protocol/KAVUXML.h"

using namespace clienttest;
using guitest::TBoxCapture;
using kavutest::Message;

namespace {

// Holds the instant that the test's clock returns. It is a function-local static, so a lambda with
// no captures, like the one handed to SetNowFunction, can still read it.
TDateTime& GFixedNowValue() {
    static TDateTime value = 0;
    return value;
}

// Every request test starts from the same state: a settings file that carries the application
// address, a started and connected client, an application log whose connect entries are already
// consumed, and a count of the requests sent so far. As a result, each test sees only what its own
// clicks produce.
class RequestsTest : public TClientTest {
protected:
    // The order matters. The settings file must exist before Start reads it, and NewAppLog runs
    // after Connect so that a test's first NewAppLog returns only its own entries. FSent is taken
    // last so that the connect traffic is never counted as a request.
    void SetUp() override {
        TClientTest::SetUp();
        // The tests expect 1234 back as appaddr in a transmit and as the src address of an MMS.
        WriteFile(IniName, StandardIni("", "APP_ADDR=1234\r\n"));
        Start();
        Connect();
        NewAppLog();
        FSent = Platform.RequestCount();
    }
    // The message of the one request sent since the last call.
    TKAVUXML& Sent() {
        // Sent expects exactly one new request. If there are none, or more than one, the EXPECT
        // fails, but FSent still moves to the current count, so the next call judges only later
        // requests. With no requests at all, an empty body is parsed. Each call overwrites the
        // single shared FMsg, so the previous reference then shows the new message.
        const auto all = Platform.Requests();
        EXPECT_EQ(static_cast<int>(all.size()), FSent + 1);
        FSent = static_cast<int>(all.size());
        FMsg.SetData(all.empty() ? std::string() : all.back().Body);
        return FMsg;
    }
    // This is the number of requests that arrived after the last Sent() or SetUp. A click that was
    // stopped by an input check must leave it at 0.
    int NothingSent() const { return Platform.RequestCount() - FSent; }
    // The id the engine takes next from counter aIndex, for answers that must echo it.
    std::string NextId(uint8_t aIndex) { return IdToStr(Engine().GetIdCounter(aIndex) + 1); }

    // The application log's entries from byte aOffset of its file on, each without its time
    // stamp; an empty entry is an empty line.
    std::vector<std::string> EntriesSince(size_t aOffset) const {
        // Callers record the file's size before acting, so only entries written afterwards are
        // split. std::string::substr throws std::out_of_range if aOffset is past the end.
        const std::string text = ReadFile(AppLogName).substr(aOffset);
        std::vector<std::string> r;
        // Only text that ends in CRLF counts as an entry, so an unterminated tail is ignored.
        for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos;
             pos = end + 2) {
            const std::string line = text.substr(pos, end - pos);
            // Everything up to and including the first ')' is dropped as the time stamp. A line
            // with no ')' is kept whole, which is why a blank entry comes back as "".
            const size_t p = line.find(')');
            r.push_back(p == std::string::npos ? line : line.substr(p + 1));
        }
        return r;
    }

    // FSent is the number of platform requests already accounted for. FMsg is the parse of the
    // latest one, which the MMS address check reads after its loop ends.
    int FSent = 0;
    TKAVUXML FMsg;
};

// The cases run in order on one form, and each keeps whatever the earlier cases set. Case three
// therefore unchecks Binary and clears the class that was left at index 2, while case four
// inherits the "x" text, the delivery report and VP 24. Only the wire elements listed for a case
// are compared.
TEST_F(RequestsTest, TransmitSendsTheSmsAsTheInputsSay) {
    // With a fixed instant, the expiration that case three derives from VP 24 is always the same
    // digits. The instant sits late in the evening, so adding 24 hours also rolls the day field
    // over.
    GFixedNowValue() = EncodeDate(2024, 2, 28) + EncodeTime(23, 30, 15, 250);
    SetNowFunction([] { return GFixedNowValue(); });
    Ui::TKAVUForm& f = F();
    // The leading space is kept: both the log line and the msisdn element carry " 420777"
    // untrimmed.
    f.MSISDN->setText(" 420777");
    const struct {
        const char* Name;
        std::function<void()> Inputs;
        std::string Line;
        std::vector<std::pair<std::string, std::string>> Wire; // element, value ("<none>")
    } cases[] = {
        {"text, class 2, no expiration",
         [&] {
             f.MsgEdit->setText("Hi");
             // Class index 2 of a text message is expected on the wire as dcs 242. The other cases
             // pin the values that a binary message and an unselected class give.
             f.DCS->setCurrentIndex(2);
         },
         "Send \" 420777\" \"Hi\"",
         {{"msisdn", " 420777"},
          {"appaddr", "1234"},
          {"dcs", "242"},
          {"expiration", "-"},
          {"content", "Hi"},
          {"flags", "0"}}},
        {"binary hex digits of either case",
         [&] {
             f.Binary->setChecked(true);
             // Hex digits in either case are accepted. The log shows them in upper case, and
             // content carries the two bytes 0x0A 0x0B in base64, "Cgs=".
             f.MsgHexEdit->setText("0a0B");
         },
         "Send \" 420777\" \"0A0B\"",
         {{"dcs", "245"}, {"content", "Cgs="}}},
        {"no class chosen, delivery report, VP 24",
         [&] {
             f.Binary->setChecked(false);
             f.MsgEdit->setText("x");
             // An index of -1 leaves no class selected, which is a case distinct from index 0.
             f.DCS->setCurrentIndex(-1);
             f.DeliveryReport->setChecked(true);
             // With the delivery report checked, flags becomes 2, and VP 24 turns the expiration
             // from "-" into a stamp 24 hours after the fixed instant.
             f.VP->setValue(24);
         },
         "Send \" 420777\" \"x\"",
         {{"dcs", "239"}, {"flags", "2"}, {"expiration", "240229233015250"}}},
        {"billing key cut to 255",
         [&] {
             // 300 characters are typed, and only the first 255 are expected in billkey, so the
             // client cuts the key rather than refusing it.
             f.Billing->setText(QString(300, 'k'));
             f.EventBill->setText("ev");
         },
         "Send \" 420777\" \"x\"",
         {{"billkey", std::string(255, 'k')}, {"evbill-id", "ev"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Inputs();
        // A snd_rsp with err_code 0 is a success, so the only log entry expected is the request
        // line.
        Platform.PushMessage(Message("snd_rsp", {{"err_code", "0"}}));
        f.Button3->click();
        EXPECT_EQ(NewAppLog(), std::vector<std::string>{c.Line});
        TKAVUXML& m = Sent();
        EXPECT_EQ(m.Command, "send");
        EXPECT_EQ(m.TypeValue, "sms");
        for (const auto& [name, value] : c.Wire)
            EXPECT_EQ(m.IndexOfName(name) < 0 ? "<none>" : m.Values(name), value) << name;
    }
    // This restores the real clock for the tests that follow. No ASSERT can leave the test early,
    // so the reset is always reached.
    SetNowFunction(nullptr);
}

// One form is shared by every case, so the score cases build on each other: ScoreAbs, once
// checked, stays checked, and Score still holds 5 when "get score" runs. Nick2 is read only by the
// rename.
TEST_F(RequestsTest, AccountButtonsLogTheirRequestsAndResults) {
    Ui::TKAVUForm& f = F();
    f.MSISDN->setText("420");
    f.Nick->setText("Ann");
    f.Nick2->setText("Bob");
    f.EventBill->setText("ev");
    const std::string nickList = "<nick_list><nick>A</nick><nick>B</nick></nick_list>";
    const struct {
        const char* Name;
        std::function<void()> Inputs;
        QPushButton* Button;
        // Answer is a function rather than a string, so NextId reads the counter just before the
        // click, after earlier cases have advanced it.
        std::function<std::string()> Answer;
        std::vector<std::string> Log;
        std::string Sent; // command and the elements that matter
    } cases[] = {
        {"credit",
         nullptr,
         f.Button10,
         [] {
             // dsp_rsp's credit and free values come back in the second log line.
             return Message("dsp_rsp", {{"credit", "120"}, {"free", "3"}});
         },
         {"Display credits: \"420\"/\"ev\"", "Credits: 120, free events: 3"},
         "display msisdn=420 evbill-id=ev"},
        {"add nick",
         nullptr,
         f.Button2,
         [&] {
             // The answer echoes the next nick id, so that it pairs with the request that this
             // click sends.
             return Message("nick_rsp", {{"id", NextId(idNick)}, {"err_code", "0"}});
         },
         {"Add nick \"420\"/\"Ann\""},
         "nick msisdn=420 nick=Ann"},
        {"modify nick",
         nullptr,
         f.Button5,
         [&] {
             return Message("nick_rsp", {{"id", NextId(idNick)}, {"err_code", "0"}});
         },
         {"Rename nick \"420\"/\"Ann\" -> \"Bob\""},
         "nick msisdn=420 old_nick=Ann new_nick=Bob"},
        {"delete nick",
         nullptr,
         f.Button6,
         [&] {
             return Message("nick_rsp", {{"id", NextId(idNick)}, {"err_code", "0"}});
         },
         {"Delete nick \"420\"/\"Ann\""},
         "nick msisdn=420 nick=Ann"},
        {"retrieve nicks",
         nullptr,
         f.Button7,
         [&] {
             // This answer is written out in full to carry the nested nick_list. The retrieve
             // request itself must carry no nick element.
             return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<message command=\"nick_rsp\">"
                    "<id>" +
                    NextId(idNick) + "</id><err_code>0</err_code>" + nickList + "</message>";
         },
         {"Get nicks \"420\"", "Retrieved nicks: ", "  A", "  B"},
         "nick msisdn=420 nick=<none>"},
        {"retrieve no nicks",
         nullptr,
         f.Button7,
         [&] {
             // Without a nick_list, only the header "Retrieved nicks: " is logged. This request is
             // checked only for its command and msisdn.
             return Message("nick_rsp", {{"id", NextId(idNick)}, {"err_code", "0"}});
         },
         {"Get nicks \"420\"", "Retrieved nicks: "},
         "nick msisdn=420"},
        {"set score relative",
         [&] { f.Score->setValue(5); },
         f.Button8,
         [] {
             // A positive relative score is logged and sent with a '+', as "+5". The three scores
             // of the answer are echoed in the log.
             return Message("sco_rsp",
                            {{"score_nick", "10"}, {"score_game", "20"}, {"score_total", "30"}});
         },
         {"Change score \"420\"/\"Ann\": +5", "Current score: Nick=10, Game=20, Total=30"},
         "score msisdn=420 nick=Ann type=sms score_balance=+5"},
        {"set score relative negative",
         [&] { f.Score->setValue(-5); },
         f.Button8,
         [] { return Message("sco_rsp"); },
         {"Change score \"420\"/\"Ann\": -5", "Current score: Nick=0, Game=0, Total=0"},
         "score score_balance=-5"},
        {"set score absolute",
         [&] {
             // With ScoreAbs checked, the same 5 is logged and sent without a sign. Like the case
             // before, it gets an sco_rsp with no scores, which logs each one as 0.
             f.Score->setValue(5);
             f.ScoreAbs->setChecked(true);
         },
         f.Button8,
         [] { return Message("sco_rsp"); },
         {"Change score \"420\"/\"Ann\": 5", "Current score: Nick=0, Game=0, Total=0"},
         "score score_balance=5"},
        {"get score ignores the value",
         nullptr,
         f.Button9,
         [] {
             // The get-score button sends no score_balance, even though the field still holds 5
             // from the earlier cases. Scores missing from the answer are logged as 0.
             return Message("sco_rsp", {{"score_total", "7"}});
         },
         {"Get score \"420\"/\"Ann\"", "Current score: Nick=0, Game=0, Total=7"},
         "score msisdn=420 nick=Ann score_balance=<none>"},
        {"send mms",
         [&] {
             // The memo holds non-ASCII characters. The check after the loop looks for them in the
             // raw request body.
             f.MMSText->setPlainText(QStr("<mms>\xE9\xA0</mms>"));
             // billkey comes from here, and evbill-id is still the "ev" set at the start.
             // billmsisdn must be absent from the MMS.
             f.Billing->setText("bk-9");
         },
         f.Button12,
         [] {
             return Message("snd_rsp", {{"err_code", "0"}, {"message-id", "mid-7"}});
         },
         {"Send MMS \"420\"", "MessageId: mid-7"},
         "send src=1234 dst=420 billkey=bk-9 evbill-id=ev billmsisdn=<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cases with no Inputs change nothing on the form.
        if (c.Inputs)
            c.Inputs();
        Platform.PushMessage(c.Answer());
        c.Button->click();
        EXPECT_EQ(NewAppLog(), c.Log);
        TKAVUXML& m = Sent();
        std::string sent = m.Command;
        std::istringstream want(c.Sent);
        std::string word;
        want >> word;
        EXPECT_EQ(m.Command, word);
        while (want >> word) {
            const size_t eq = word.find('=');
            const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
            // Values are unescaped before they are compared, so the expected strings hold plain
            // text.
            EXPECT_EQ(m.IndexOfName(name) < 0 ? "<none>" : TKAVUXML::Unescape(m.Values(name)),
                      value)
                << name;
        }
    }
    // The MMS: the number is its one recipient, the sender the application's address.
    std::vector<std::string> addresses;
    // After the loop, FMsg still holds the MMS, which is the last case. Each src or dst element
    // adds its name, its type attribute and its value, so an extra address would break the
    // comparison.
    for (int i = 0; i < FMsg.Count(); ++i)
        if (FMsg.Names(i) == "src" || FMsg.Names(i) == "dst")
            addresses.push_back(FMsg.Names(i) + " " + FMsg.AttributeList(i)->Values("type") + " " +
                                FMsg.ValueFromIndex(i));
    EXPECT_EQ(addresses, (std::vector<std::string>{"src from 1234", "dst to 420"}));
    // The memo's text went out as the characters it shows.
    const auto all = Platform.Requests();
    EXPECT_NE(all.back().Body.find("<mms>\xC3\xA9\xC2\xA0</mms>"), std::string::npos)
        << all.back().Body;
}

// A refusal, whether an err_code in the answer or an HTTP error status, logs the request line,
// then the reason, then "Failed". The credit line shows an empty event id because this test never
// sets EventBill.
TEST_F(RequestsTest, ARefusedRequestLogsItsErrorAndFailed) {
    F().MSISDN->setText("420");
    F().Nick->setText("Ann");
    // err_code 2 is expected to log the text "Nick name already used".
    Platform.PushMessage(Message("nick_rsp", {{"id", NextId(idNick)}, {"err_code", "2"}}));
    F().Button2->click();
    EXPECT_EQ(NewAppLog(), (std::vector<std::string>{"Add nick \"420\"/\"Ann\"",
                                                     "Nick name already used", "Failed"}));
    // PushStatus queues an HTTP error status instead of a message, and its status line becomes the
    // logged reason.
    Platform.PushStatus(500);
    F().Button10->click();
    EXPECT_EQ(NewAppLog(),
              (std::vector<std::string>{"Display credits: \"420\"/\"\"",
                                        "HTTP/1.1 500 Internal Server Error", "Failed"}));
    // The next request works as before.
    Platform.PushMessage(Message("nick_rsp", {{"id", NextId(idNick)}, {"err_code", "0"}}));
    F().Button2->click();
    EXPECT_EQ(NewAppLog(), std::vector<std::string>{"Add nick \"420\"/\"Ann\""});
    // Neither failure closed the session.
    EXPECT_TRUE(Engine().Active());
}

// Each case sets all three fields, so no case inherits text from the one before. Blanks alone
// count as empty. When several fields are empty, only one box appears, naming the field that is
// checked first: "modify, both nicks empty" reports only the nick.
TEST_F(RequestsTest, InputChecksStopBeforeAnythingIsLoggedOrSent) {
    Ui::TKAVUForm& f = F();
    const struct {
        const char* Name;
        std::string Number, Nick, Nick2;
        QPushButton* Button;
        const char* Box;
    } cases[] = {
        {"transmit, empty number", "", "", "", f.Button3, "Phone number is empty"},
        {"credit, blanks only", "   ", "", "", f.Button10, "Phone number is empty"},
        {"send mms", "", "", "", f.Button12, "Phone number is empty"},
        {"add nick, no nick", "420", " ", "", f.Button2, "Nick is empty"},
        {"modify, both nicks empty", "420", "", "", f.Button5, "Nick is empty"},
        {"modify, no new nick", "420", "Ann", "  ", f.Button5, "New nick is empty"},
        {"delete, no nick", "420", "", "", f.Button6, "Nick is empty"},
        {"retrieve, no nick", "420", "", "", f.Button7, "Nick is empty"},
        {"set score, no nick", "420", "", "", f.Button8, "Nick is empty"},
        {"get score, no number", "", "Ann", "", f.Button9, "Phone number is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        f.MSISDN->setText(QStr(c.Number));
        f.Nick->setText(QStr(c.Nick));
        f.Nick2->setText(QStr(c.Nick2));
        // The test expects exactly one box per rejected click, holding the check's message.
        TBoxCapture box;
        // Timer2 is disabled before the click, so that the check after the click would notice if a
        // rejected click had turned it on.
        DM().Timer2->SetEnabled(false);
        c.Button->click();
        EXPECT_EQ(box.Take(), std::vector<std::string>{c.Box});
        EXPECT_TRUE(NewAppLog().empty());
        EXPECT_EQ(NothingSent(), 0);
        EXPECT_FALSE(DM().Timer2->Enabled()); // not touched
    }
    // A tab is text: it passes the check.
    f.MSISDN->setText("\t");
    // An empty dsp_rsp is enough here, since the test checks only the first log line.
    Platform.PushMessage(Message("dsp_rsp"));
    f.Button10->click();
    EXPECT_EQ(NewAppLog().front(), "Display credits: \"\t\"/\"\"");
}

TEST_F(RequestsTest, TransmitAndCheckGiveTimer2BackItsState) {
    Ui::TKAVUForm& f = F();
    f.MSISDN->setText("420");
    f.MsgEdit->setText("m");
    // The transmit and check buttons each leave Timer2 in the state it had before the click, for
    // both starting states and even after a failed send.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        DM().Timer2->SetEnabled(enabled);
        // The 500 is consumed by the send, so the check that follows logs "Connected".
        Platform.PushStatus(500); // a failed send
        f.Button3->click();
        EXPECT_EQ(DM().Timer2->Enabled(), enabled);
        f.Button4->click();
        EXPECT_EQ(DM().Timer2->Enabled(), enabled);
    }
    // Each round logs the send, its status line, "Failed" and then "Connected" from the check.
    EXPECT_EQ(NewAppLog(), (std::vector<std::string>{
                               "Send \"420\" \"m\"", "HTTP/1.1 500 Internal Server Error", "Failed",
                               "Connected", "Send \"420\" \"m\"",
                               "HTTP/1.1 500 Internal Server Error", "Failed", "Connected"}));
    // "Check conn." on a lost link.
    Platform.PushStatus(500);
    f.Button4->click();
    EXPECT_EQ(NewAppLog(), std::vector<std::string>{"Disconnected"});
}

// A spin box emptied by the operator, or left holding a lone "-", is read as 0. The sent value,
// the logged value and the field's text after the click are all 0.
TEST_F(RequestsTest, AnEmptiedNumberFieldCountsAsZero) {
    Ui::TKAVUForm& f = F();
    f.MSISDN->setText("420");
    f.MsgEdit->setText("m");
    f.Nick->setText("Ann");
    // The operator selects the field's text and deletes it, or leaves a lone sign.
    auto retype = [](QSpinBox* aBox, int aHeld, const char* aTyped) {
        // The field first gets a nonzero value, so the deletion that follows visibly empties it.
        aBox->setValue(aHeld);
        // The keys go to the spin box's inner line edit, because that is where its text is edited.
        // An ASSERT failing inside this lambda returns only from the lambda.
        QLineEdit* edit = aBox->findChild<QLineEdit*>();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, aTyped);
        ASSERT_EQ(StrOf(edit->text()), aTyped);
    };
    const struct {
        const char* Name;
        QSpinBox* Box;
        int Held;
        const char* Typed;
        QPushButton* Button;
        std::string Answer;
        std::vector<std::string> Log;
        std::pair<std::string, std::string> Wire;
    } cases[] = {
        {"VP emptied: no expiration",
         f.VP,
         15,
         "",
         f.Button3,
         Message("snd_rsp", {{"err_code", "0"}}),
         {"Send \"420\" \"m\""},
         {"expiration", "-"}},
        {"score emptied",
         f.Score,
         7,
         "",
         f.Button8,
         Message("sco_rsp"),
         {"Change score \"420\"/\"Ann\": 0", "Current score: Nick=0, Game=0, Total=0"},
         {"score_balance", "<none>"}},
        {"score left as a lone sign",
         f.Score,
         -5,
         "-",
         f.Button8,
         Message("sco_rsp"),
         {"Change score \"420\"/\"Ann\": 0", "Current score: Nick=0, Game=0, Total=0"},
         {"score_balance", "<none>"}},
    };
    // A VP of 0 means no expiration, "-". A score of 0 is logged as ": 0", and no score_balance
    // element is sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        retype(c.Box, c.Held, c.Typed);
        Platform.PushMessage(c.Answer);
        c.Button->click();
        EXPECT_EQ(NewAppLog(), c.Log);
        TKAVUXML& m = Sent();
        EXPECT_EQ(m.IndexOfName(c.Wire.first) < 0 ? "<none>" : m.Values(c.Wire.first),
                  c.Wire.second);
        // What was sent is what the field shows now.
        EXPECT_EQ(StrOf(c.Box->text()), "0");
    }
    // "Save" stores what the fields show as well.
    retype(f.VP, 24, "");
    retype(f.Score, 9, "");
    // Button1 saves. The emptied VP and Score are stored as the 0 they now show.
    f.Button1->click();
    // Both the in-memory settings and the file's text are checked. The file's lines must end in a
    // bare LF.
    EXPECT_EQ(IniFile->ReadString(SectionSave, "VP.Hours", "<none>"), "0");
    EXPECT_EQ(IniFile->ReadString(SectionSave, "Score", "<none>"), "0");
    const std::string saved = ReadFile(IniName);
    EXPECT_NE(saved.find("\nVP.Hours=0\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nScore=0\n"), std::string::npos) << saved;
}

// The connect handler throws an exception with no message. When this happens during a connect, the
// log gets an empty entry before "Failed"; during a send, no empty entry appears. The log file is
// read directly from the recorded size, so blank entries stay visible.
TEST_F(RequestsTest, OnlyConnectLogsAnEmptyMessage) {
    // A transport failure without a message: the request connection's connect event raises
    // one. It is set while the session is closed, as nothing else posts then.
    F().DisconnectButton->click();
    // The handler is set on the engine's own HTTP client, which the request connection uses.
    TIdHTTP& http = Engine().HttpClient();
    http.OnConnected = [](TObject*) { throw Exception(""); };
    size_t logged = ReadFile(AppLogName).size();
    F().ConnectButton->click();
    EXPECT_FALSE(Engine().Active());
    std::vector<std::string> entries = EntriesSince(logged);
    ASSERT_EQ(entries.size(), 3u);
    // rfind at position 0 tests for a prefix, because the port that follows can differ.
    EXPECT_EQ(entries[0].rfind("Connecting to KAVU 127.0.0.1:", 0), 0u) << entries[0];
    EXPECT_EQ(entries[1], "");
    EXPECT_EQ(entries[2], "Failed");

    // The handler is cleared first, or Connect itself would fail.
    http.OnConnected = nullptr;
    Connect();
    // Dropping the link forces the send to connect again, which fires OnConnected.
    http.Disconnect(); // the next request connects anew
    http.OnConnected = [](TObject*) { throw Exception(""); };
    F().MSISDN->setText("420");
    F().MsgEdit->setText("m");
    logged = ReadFile(AppLogName).size();
    F().Button3->click();
    EXPECT_EQ(EntriesSince(logged), (std::vector<std::string>{"Send \"420\" \"m\"", "Failed"}));
    // The handler is cleared so that nothing after the test runs the throwing handler.
    http.OnConnected = nullptr;
}

// A nak answering the connect gives three entries: the connecting line, the reason and "Failed".
// The session stays closed, and the connect button is usable again.
TEST_F(RequestsTest, AFailedConnectLogsItsMessageAndFailed) {
    F().DisconnectButton->click();
    Platform.PushMessage(Message("nak", {{"err_code", "1"}}));
    NewAppLog();
    F().ConnectButton->click();
    EXPECT_FALSE(Engine().Active());
    const std::vector<std::string> log = NewAppLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("Connecting to KAVU 127.0.0.1:", 0), 0u);
    EXPECT_EQ(log[2], "Failed");
    EXPECT_TRUE(F().ConnectButton->isEnabled());
}

} // namespace
