// The window: its form, the switches, the counters and the pane buttons, and the test
// messages as a stand-in for the application's callback server receives them.
#include <chrono>
#include <future>

#include <QSplitter>

#include "ServerFixture.h"
#include "platform/core/DateTime.h"
#include "protocol/KAVURoutines.h"

using namespace servertest;

namespace {

// Fixed clock that SetUp installs, so the receive_date of every post is the same on every run; the
// expected receive_date strings carry no milliseconds even though this instant has some.
TDateTime FixedNow() {
    return EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 1, 250);
}

// Turns a widget list into object names, so a focus-chain mismatch prints readable names instead
// of pointers.
std::vector<std::string> Names(const std::vector<QWidget*>& aWidgets) {
    std::vector<std::string> r;
    for (QWidget* w : aWidgets)
        r.push_back(w->objectName().toStdString());
    return r;
}

class WindowTest : public TServerTest {
protected:
    // A session whose callback target is the stand-in.
    void Hello() {
        Set("User", "app");
        Set("Password", "secret");
        Set("XA_IP_GP_XA", Target.Address());
        Set("XA_PATH", "/cb");
        Request(Wire("command=\"hello\"", {"<name>app</name>", "<password>secret</password>"}));
        // ASSERT_TRUE in a void helper leaves only this helper, so a caller goes on after a failed
        // hello; its later expectations then fail on their own.
        ASSERT_TRUE(Form->SessionOpen());
    }
    void Request(const std::string& aBody) {
        TKAVUXML msg;
        msg.SetData(aBody);
        std::string summary, outcome;
        Form->HandleMessage(msg, summary, outcome);
    }
    // Each call queues one entry. The label count and the three queue buttons follow these
    // entries.
    void SendSms(const std::string& aId, const std::string& aMsisdn) {
        Request(Wire("command=\"send\" type=\"sms\"",
                     {"<id>" + aId + "</id>", "<msisdn>" + aMsisdn + "</msisdn>",
                      "<content coding=\"text\">x</content>"}));
    }
    // The lower pane after the connection lines of the hello.
    ::testing::AssertionResult PostsShow(const std::vector<std::string>& aLines) {
        // The first two lower-pane lines belong to the hello's connection and are skipped.
        return PaneShows(*Form->Log2, aLines, 2);
    }

    void SetUp() override {
        TServerTest::SetUp();
        // Installed after the base SetUp, but before any message is handled, so every post sees
        // the fixed clock.
        SetNowFunction(&FixedNow);
    }
    void TearDown() override {
        // Cleared before the base TearDown, so the fixed clock does not carry over into a later
        // test.
        SetNowFunction(nullptr);
        TServerTest::TearDown();
    }

    TCallbackTarget Target;
};

TEST_F(WindowTest, FormAsItsResourceBuildsIt) {
    Form->show();
    EXPECT_EQ(Form->windowTitle().toStdString(), "KAVU server");
    EXPECT_EQ(Form->width(), 870);
    EXPECT_EQ(Form->height(), 640);
    EXPECT_EQ(Form->Panel1->height(), 57);
    // Caption and geometry of each panel control, as x, y, width and height relative to Panel1.
    const struct {
        QWidget* Control;
        const char* Caption;
        int X, Y, W, H;
    } controls[] = {
        {Form->Enabled, "&Active", 8, 8, 110, 17},
        {Form->Dump, "&Dump all", 8, 24, 110, 17},
        {Form->Hello2, "Simul.2nd HELLO", 8, 40, 140, 17},
        {Form->Button1, "&Clear log", 120, 8, 85, 25},
        {Form->Button2, "Clear &out", 210, 8, 85, 25},
        {Form->Button4, "Receive-SMS", 316, 8, 85, 25},
        {Form->Button3, "Receive BIN", 316, 32, 85, 25},
        {Form->Button5, "Receive-WAP", 406, 8, 85, 25},
        {Form->Button6, "Inquire_Link", 496, 8, 85, 25},
        {Form->Button7, "Error", 586, 8, 85, 25},
        {Form->Button8, "Accepted", 676, 8, 85, 25},
        {Form->Button9, "Receipt", 766, 8, 85, 25},
    };
    for (const auto& c : controls) {
        // Tags each failure in the loop with the control's caption.
        SCOPED_TRACE(c.Caption);
        EXPECT_EQ(c.Control->parentWidget(), Form->Panel1);
        EXPECT_EQ(c.Control->property("text").toString().toStdString(), c.Caption);
        EXPECT_EQ(c.Control->geometry(), QRect(c.X, c.Y, c.W, c.H));
    }
    EXPECT_EQ(Form->NumSentAndNick->pos(), QPoint(586, 40));
    EXPECT_EQ(Form->Button3->property("tag").toInt(), 1);
    EXPECT_EQ(Form->Button4->property("tag").toInt(), 0);

    // Tab order along the panel's rows.
    std::vector<QWidget*> chain = {Form->Enabled};
    // Eleven steps from Enabled give 12 entries. The chain runs along the first row left to right,
    // then takes Dump, Button3 and Hello2 from the lower rows.
    while (chain.size() < 12)
        chain.push_back(chain.back()->nextInFocusChain());
    EXPECT_EQ(Names(chain), (std::vector<std::string>{"Enabled", "Button1", "Button2", "Button4",
                                                      "Button5", "Button6", "Button7", "Button8",
                                                      "Button9", "Dump", "Button3", "Hello2"}));

    // The panes below the panel, the lower one 205 high, keeping 100 lines each.
    EXPECT_EQ(Form->Splitter1->orientation(), Qt::Vertical);
    EXPECT_EQ(Form->Splitter1->handleWidth(), 3);
    EXPECT_EQ(Form->Splitter1->widget(0), Form->Log);
    EXPECT_EQ(Form->Splitter1->widget(1), Form->Log2);
    EXPECT_EQ(Form->Log2->height(), 205);
    EXPECT_EQ(Form->Log->MaxLines(), 100);
    EXPECT_EQ(Form->Log2->MaxLines(), 100);

    // A request must be whole and a callback post answered within 10 s.
    static_assert(kRequestTimeoutMs == 10000 && kCallbackTimeoutMs == 10000);
    // The static_assert pins the constants at compile time; these lines check that the live server
    // and client were given those same values.
    EXPECT_EQ(Form->HTTPServer().ReadTimeout(), kRequestTimeoutMs);
    EXPECT_EQ(Form->HTTPClient().ReadTimeout(), kCallbackTimeoutMs);
    EXPECT_EQ(Form->HTTPClient().ConnectTimeout(), kCallbackTimeoutMs);

    // At start: no listener, nothing queued.
    EXPECT_FALSE(Form->Enabled->isChecked());
    EXPECT_FALSE(Form->HTTPServer().Active());
    EXPECT_EQ(Label(), "#received SMS: 0  #nicks: 0");
    // With nothing queued, Error, Accepted and Receipt stay disabled.
    for (QPushButton* b : {Form->Button7, Form->Button8, Form->Button9})
        EXPECT_FALSE(b->isEnabled());
}

// The switches may start with "-" or "/" in either case, and "-Auto" and "-Dump" act as A and D;
// without a prefix they are ignored. The boxes are ticked only at show, not at construction.
TEST_F(WindowTest, SwitchesTickTheBoxesAtTheFirstShowing) {
    // A bindable address, so that the cases with the A switch can really start listening.
    Set("GP_IP_XA_GP", "127.0.0.1:0");
    const struct {
        std::vector<std::string> Params;
        bool Active, DumpAll;
    } cases[] = {
        {{"-A", "-D"}, true, true}, {{"/a", "/d"}, true, true}, {{"-Auto"}, true, false},
        {{"-Dump"}, false, true},   {{"A", "D"}, false, false}, {{}, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> params = {"KAVUServer"};
        params.insert(params.end(), c.Params.begin(), c.Params.end());
        SCOPED_TRACE(params.size() > 1 ? params[1] : "none");
        SetParams(params);
        // A new form for each case, because the switches take effect at its first showing. The
        // replaced form is destroyed together with its listener.
        Form = std::make_unique<TForm1>();
        EXPECT_FALSE(Form->Enabled->isChecked());
        Form->show();
        EXPECT_EQ(Form->Enabled->isChecked(), c.Active);
        EXPECT_EQ(Form->HTTPServer().Active(), c.Active);
        EXPECT_EQ(Form->Dump->isChecked(), c.DumpAll);
    }
}

TEST_F(WindowTest, AFailedStartUnderTheSwitchStillOpensTheWindow) {
    // An unparsable binding makes the automatic start fail.
    Set("GP_IP_XA_GP", "no-address");
    SetParams({"KAVUServer", "-A", "-D"});
    Form = std::make_unique<TForm1>();
    // Collects the message boxes shown while it lives, so the failure can be checked as text.
    TBoxCapture boxes;
    Form->show();
    EXPECT_TRUE(Form->isVisible());
    EXPECT_EQ(boxes.Take(),
              std::vector<std::string>{"Cannot listen on \"no-address\": not an IP address"});
    // The failed start leaves Active unticked, while the D switch still ticks Dump on its own.
    EXPECT_FALSE(Form->Enabled->isChecked());
    EXPECT_TRUE(Form->Dump->isChecked());
}

TEST_F(WindowTest, ClearButtonsEmptyOnlyTheirPane) {
    Form->Log->AddLine("upper");
    Form->Log2->AddLine("lower");
    // PaneShows waits until events are handled, since an added line may appear only after that.
    // The clicks below are checked at once, because clearing needs no event loop.
    ASSERT_TRUE(PaneShows(*Form->Log, {"upper"}));
    ASSERT_TRUE(PaneShows(*Form->Log2, {"lower"}));
    Form->Button1->click();
    EXPECT_TRUE(LinesOf(*Form->Log).empty());
    EXPECT_EQ(LinesOf(*Form->Log2), std::vector<std::string>{"lower"});
    Form->Button2->click();
    EXPECT_TRUE(LinesOf(*Form->Log2).empty());
}

TEST_F(WindowTest, ATestMessageBeforeAnyHelloFails) {
    Form->Button6->click();
    // Without a hello there is no callback address, so the URL has an empty host and port 0.
    EXPECT_TRUE(PaneShows(*Form->Log2, {"inquire_link ", "Invalid URL \"http://:0\""}));
}

TEST_F(WindowTest, EachButtonPostsItsMessage) {
    // With APP_ADDR set, the posts carry an appaddr element; once it is emptied, the element is
    // left out.
    Set("APP_ADDR", "1234");
    Hello();
    // The same rcv_rsp answer serves all three receive posts.
    Target.SetAnswer(200, Wire("command=\"rcv_rsp\" type=\"sms\"", {"<id>1</id>"}));
    Form->Button4->click();
    Form->Button3->click();
    Set("APP_ADDR", "");
    Form->Button4->click();
    Target.SetAnswer(200, Wire("command=\"inq_rsp\""));
    Form->Button6->click();
    const auto sms = [](const char* aId, const char* aAppAddr, const char* aDcs,
                        const char* aContent) {
        std::vector<std::string> e = {std::string("<id>") + aId + "</id>"};
        // An empty C string stands for "no appaddr element".
        if (*aAppAddr)
            e.push_back(std::string("<appaddr>") + aAppAddr + "</appaddr>");
        e.insert(e.end(), {"<esm>0</esm>", "<msisdn>+420123456789</msisdn>",
                           "<receive_date>240229134501</receive_date>",
                           std::string("<dcs>") + aDcs + "</dcs>", aContent});
        return Wire("command=\"receive\" type=\"sms\"", e);
    };
    const std::vector<std::string> bodies = Target.Bodies();
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[0],
              sms("1", "1234", "0", "<content coding=\"text\">RECEIVE test message</content>"));
    // The ids run 1, 2, 3 across the SMS and BIN buttons, so both share one counter. The BIN post
    // has dcs 245 and base64 content.
    EXPECT_EQ(bodies[1], sms("2", "1234", "245",
                             "<content coding=\"base64\">AAECAwQFBgcICQoLDA0ODw==</content>"));
    EXPECT_EQ(bodies[2],
              sms("3", "", "0", "<content coding=\"text\">RECEIVE test message</content>"));
    EXPECT_EQ(bodies[3], Wire("command=\"inquire_link\""));
    // Every post on the one kept connection, with the same header lines.
    EXPECT_EQ(Target.Connects(), 1);
    for (const std::string& line : Target.RequestLines())
        EXPECT_EQ(line, "POST /cb HTTP/1.1");
    // Only the last post's headers are compared. Their Content-Length is taken from that post's
    // body size.
    const std::string headers = Target.Headers()[3];
    EXPECT_EQ(headers, "Host: " + Target.Address() +
                           "\r\nContent-Type: text/xml charset=utf-8\r\nContent-Length: " +
                           std::to_string(bodies[3].size()) +
                           "\r\nAccept: text/xml\r\nAccept-Charset: utf-8\r\nUser-Agent: KAVU TEST "
                           "SERVER 0.99\r\nConnection: keep-alive\r\n");
    // Each post logs its command with a trailing space, followed by the command of the answer.
    EXPECT_TRUE(PostsShow({"receive ", "rcv_rsp", "receive ", "rcv_rsp", "receive ", "rcv_rsp",
                           "inquire_link ", "inq_rsp"}));
}

TEST_F(WindowTest, WapRequestAndItsAnswer) {
    Hello();
    TKAVUXML answer;
    answer.Command = "rcv_rsp";
    answer.TypeName = "type";
    answer.TypeValue = "wap";
    answer.SetValue("id", "1");
    answer.SetValue("content_type", "text/html");
    // The answer content has a CRLF inside, so the pane shows it as two lines after the content
    // type.
    answer.SetValue("content", Base64Encode("<p>one\r\ntwo</p>"));
    answer.AttributesOf("content")->SetValue("type", "base64");
    Target.SetAnswer(200, answer.Data());
    Form->Button5->click();
    // A 500 with no body: the pane logs the status line, an empty content type and then the
    // request's content.
    Target.SetAnswer(500, "");
    Form->Button5->click();

    const std::vector<std::string> bodies = Target.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    TKAVUXML wap;
    wap.SetData(bodies[0]);
    EXPECT_EQ(wap.Command, "receive");
    EXPECT_EQ(wap.TypeValue, "wap");
    EXPECT_EQ(wap.Values("id"), "1");
    EXPECT_EQ(wap.Values("msisdn"), "+420123456789");
    EXPECT_EQ(TKAVUXML::Unescape(wap.Values("http-header")),
              "Accept: text/vnd.wap.wml\r\n"
              "Accept: text/vnd.wap.wmlscript\r\n"
              "Accept: application/vnd.wap.wtls-ca-certificate, text/plain, text/x-vCard, "
              "text/x-vCalendar, application/x-wap-prov.browser-settings, "
              "application/x-nokia.settings, application/vnd.wap.wmlc, "
              "application/vnd.wap.wmlscriptc, application/x-NokiaGameData, image/vnd.wap.wbmp, "
              "image/gif, application/x-wap-prov.browser-bookmarks, "
              "text/vnd.sun.j2me.app-descriptor, application/java, application/java-archive, "
              "application/x-java-archive\r\n"
              "Accept-Language: en\r\n"
              "Accept-Charset: ISO-8859-1, UTF-8; Q=0.8, ISO-10646-UCS-2; Q=0.6\r\n"
              "User-Agent: Nokia6310i/1.0 (4.80) Profile/MIDP-1.0 Configuration/CLDC-1.0\r\n"
              "Host: 127.0.0.1:8080\r\n");
    const std::string path = "/game/default.aspx?a=login%5Fform&amp;ff=1&amp;r=k3pw7";
    // The expected text still holds "&amp;" after one Unescape.
    EXPECT_EQ(TKAVUXML::Unescape(wap.Values("content")), path);
    std::vector<std::string> names;
    for (int i = 0; i < wap.Count(); ++i)
        names.push_back(wap.Names(i));
    // Checks the order of the elements in the WAP post, not just their presence.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "msisdn", "http-header", "content"}));
    wap.SetData(bodies[1]);
    // The second WAP post gets id 2, so WAP ids do not follow the SMS ids of other tests.
    EXPECT_EQ(wap.Values("id"), "2"); // the WAP counter runs on its own

    EXPECT_TRUE(
        PostsShow({"receive ", "rcv_rsp", "Content type: text/html", "<p>one", "two</p>",
                   "receive ", "HTTP/1.1 500 Internal Server Error", "Content type: ", path}));
}

TEST_F(WindowTest, AnswersThatAreNotTheExpectedOne) {
    Hello();
    const struct {
        int Status;
        std::string Body;
        std::string Logged;
    } cases[] = {
        {200, Wire("command=\"nak\"", {"<err_code>1</err_code>"}), "nakBad response"},
        {200, Wire("command=\"rcv_rsp\""), "rcv_rspBad response"},
        {204, "", "204 No Content"},
        {404, "", "HTTP/1.1 404 Not Found"},
        {200, XMLHead + "<message command=\"inq_rsp\"><x>", "Bad XML format near \"<x>\""},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        Target.SetAnswer(c.Status, c.Body);
        Form->Button6->click();
        expected.push_back("inquire_link ");
        expected.push_back(c.Logged);
    }
    // Each click adds the request line and then its outcome, so the expected lines alternate.
    EXPECT_TRUE(PostsShow(expected));
}

TEST_F(WindowTest, QueueButtonsTakeTheHeadBeforeThePost) {
    Hello();
    SendSms("11", "+420111");
    SendSms("12", "+420222");
    SendSms("13", "+420333");
    // Three sends give three queued entries; Error, Accepted and Receipt each take the head entry.
    EXPECT_EQ(Label(), "#received SMS: 3  #nicks: 0");
    for (QPushButton* b : {Form->Button7, Form->Button8, Form->Button9})
        EXPECT_TRUE(b->isEnabled());
    Form->Dump->setChecked(true);
    // A refused post loses its entry all the same.
    Target.SetAnswer(404, "");
    Form->Button8->click();
    EXPECT_EQ(Label(), "#received SMS: 2  #nicks: 0");
    const std::string errRsp = Wire("command=\"err_rsp\"", {"<id>12</id>"});
    Target.SetAnswer(200, errRsp);
    Form->Button7->click();
    // Dump is turned off before the receipt, so from here on only summaries are logged.
    Form->Dump->setChecked(false);
    Target.SetAnswer(200, Wire("command=\"rec_rsp\" type=\"sms\"", {"<id>13</id>"}));
    Form->Button9->click();
    EXPECT_EQ(Label(), "#received SMS: 0  #nicks: 0");
    for (QPushButton* b : {Form->Button7, Form->Button8, Form->Button9})
        EXPECT_FALSE(b->isEnabled());

    const std::vector<std::string> bodies = Target.Bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], Wire("command=\"accepted\"", {"<id>11</id>", "<msisdn>+420111</msisdn>"}));
    EXPECT_EQ(bodies[1], Wire("command=\"error\" type=\"sms\"", {"<id>12</id>"}));
    EXPECT_EQ(bodies[2], Wire("command=\"receipt\" type=\"sms\"",
                              {"<id>13</id>", "<msisdn>+420333</msisdn>"}));
    std::vector<std::string> expected;
    // Splits a message into its lines the way the pane shows a dumped message.
    const auto dumped = [&](const std::string& aText) {
        TStringList lines;
        lines.SetText(aText);
        for (int i = 0; i < lines.Count(); ++i)
            expected.push_back(lines[i]);
    };
    // With "&Dump all" on, each message and each answer that is a message.
    expected.push_back("accepted id=11 msisdn=\"+420111\"");
    dumped(bodies[0]);
    // The 404 answer is not a message, so only its status line appears and nothing is dumped for
    // it.
    expected.insert(expected.end(), {"HTTP/1.1 404 Not Found", "error id=12"});
    dumped(bodies[1]);
    expected.push_back("err_rsp");
    dumped(errRsp);
    expected.insert(expected.end(), {"receipt id=13 msisdn=\"+420333\"", "rec_rsp"});
    EXPECT_TRUE(PostsShow(expected));
}

TEST_F(WindowTest, ARequestThatArrivesDuringAPostWaitsForItsEnd) {
    Set("GP_PATH", "/GW");
    Set("User", "app");
    Set("Password", "secret");
    Set("XA_IP_GP_XA", Target.Address());
    StartListener();
    httptest::TRawClient session(Port());
    ASSERT_TRUE(session.Send(RawRequest(
        "POST", "/GW",
        Wire("command=\"hello\"", {"<name>app</name>", "<password>secret</password>"}))));
    ASSERT_NE(session.ReadResponse().find("<ver>"), std::string::npos);
    // The application answers the post only once a request of its own in the session has its
    // answer; the post holds the model, so that request waits until the post gives up.
    Form->HTTPClient().SetReadTimeout(500);
    std::promise<std::string> answered;
    Target.SetHook([&] {
        session.Send(RawRequest("POST", "/GW", Wire("command=\"inquire_link\"")));
        answered.set_value(session.ReadResponse());
    });
    Target.SetAnswer(200, Wire("command=\"inq_rsp\""));
    Form->Button6->click();
    std::future<std::string> answer = answered.get_future();
    // A bounded wait, so the test fails instead of hanging if the request never gets an answer.
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    // Cleared before the promise and the session go out of scope, because the hook holds
    // references to both.
    Target.SetHook(nullptr);
    // The post's failure closed the callback connection, and the session with it.
    EXPECT_NE(BodyOf(answer.get()).find("<err_code>2</err_code>"), std::string::npos);
    // At least five lines are awaited before reading entries 2 to 4, the lines after the hello's
    // two.
    ASSERT_TRUE(Eventually([&] { return LinesOf(*Form->Log2).size() >= 5; }));
    const std::vector<std::string> posts = LinesOf(*Form->Log2);
    EXPECT_EQ(posts[2], "inquire_link ");
    EXPECT_EQ(posts[3], "\"Callback\" disconnected");
    EXPECT_NE(posts[4].find("timed out"), std::string::npos) << posts[4];
}

TEST_F(WindowTest, ClosingStopsTheListenerAndTheCallbackConnection) {
    // The listener and the callback connection must both be up, so that close has something to
    // stop.
    StartListener();
    Hello();
    ASSERT_TRUE(Form->HTTPClient().Connected());
    Form->show();
    // Closing the shown window alone must stop the listener, drop the callback connection and end
    // the session, without destroying the form.
    Form->close();
    EXPECT_FALSE(Form->HTTPServer().Active());
    EXPECT_FALSE(Form->HTTPClient().Connected());
    EXPECT_FALSE(Form->SessionOpen());
}

} // namespace
