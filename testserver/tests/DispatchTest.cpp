// The dispatcher and the platform model: one scripted session of requests, each with the
// answer's bytes, the summary and the outcome, from a fresh server to the end of a session.
#include <QCoreApplication>

#include "ServerFixture.h"

using namespace servertest;

namespace {

// This is the answer the tests expect for any request other than hello before a session is open,
// and again after by.
const std::string Nak2 =
    Wire("command=\"nak\"",
         {"<err_code>2</err_code>", "<err_desc>This connection is not authentified. Use HELLO "
                                    "first</err_desc>"});
// Nak1 answers requests whose details fail to parse or validate: out-of-range or non-numeric ids
// and balances, missing content, unknown nick actions, and a hello whose callback connection
// cannot be opened.
const std::string Nak1 =
    Wire("command=\"nak\"",
         {"<err_code>1</err_code>", "<err_desc>Error parsing received message</err_desc>"});
// Nak3 answers a send whose appaddr is missing or differs from the APP_ADDR setting.
const std::string Nak3 =
    Wire("command=\"nak\"", {"<err_code>3</err_code>", "<err_desc>Invalid message</err_desc>"});
// This is the answer to an accepted hello: id 0 followed by the server's version text.
const std::string HelloOk =
    Wire("command=\"hello_rsp\"", {"<id>0</id>", "<ver>KAVU TEST SERVER 0.99</ver>"});

// The name and password are inserted as given, so callers pass XML-escaped text where the test
// needs entities.
std::string Hello(const std::string& aName, const std::string& aPassword) {
    return Wire("command=\"hello\"",
                {"<name>" + aName + "</name>", "<password>" + aPassword + "</password>"});
}
// aMore carries the action's own elements (nick, or old_nick and new_nick) after id and msisdn;
// aId lets a test send an id that is not a number.
std::string NickReq(const std::string& aAction, const std::string& aMsisdn,
                    const std::vector<std::string>& aMore, const std::string& aId = "7") {
    std::vector<std::string> e = {"<id>" + aId + "</id>", "<msisdn>" + aMsisdn + "</msisdn>"};
    e.insert(e.end(), aMore.begin(), aMore.end());
    return Wire("command=\"nick\" action=\"" + aAction + "\"", e);
}
// An empty aErrCode gives the success answer with only the id; otherwise err_code follows the id.
std::string NickRsp(const std::string& aErrCode = "", const std::string& aId = "7") {
    std::vector<std::string> e = {"<id>" + aId + "</id>"};
    if (!aErrCode.empty())
        e.push_back("<err_code>" + aErrCode + "</err_code>");
    return Wire("command=\"nick_rsp\"", e);
}
// The id is always 3 and the type sms; an empty aBalance leaves score_balance out, which the tests
// use to read a score without changing it.
std::string ScoreReq(const std::string& aMsisdn, const std::string& aNick,
                     const std::string& aBalance) {
    std::vector<std::string> e = {"<id>3</id>", "<msisdn>" + aMsisdn + "</msisdn>",
                                  "<nick>" + aNick + "</nick>", "<type>sms</type>"};
    if (!aBalance.empty())
        e.push_back("<score_balance>" + aBalance + "</score_balance>");
    return Wire("command=\"score\"", e);
}
// score_total is built equal to score_game. In the session, score_nick is the entry's own balance
// and score_game the sum over the subscriber's entries: with Bob at 7 and Al raised by 4, the
// answer is ScoreRsp(4, 11).
std::string ScoreRsp(int aNick, int aGame) {
    return Wire("command=\"sco_rsp\"",
                {"<score_nick>" + std::to_string(aNick) + "</score_nick>",
                 "<score_game>" + std::to_string(aGame) + "</score_game>",
                 "<score_total>" + std::to_string(aGame) + "</score_total>", "<id>3</id>"});
}
// appaddr is added only when aAppAddr is non-empty and content only when aContent is non-empty, so
// a test can leave either out; aCoding fills the coding attribute.
std::string SendReq(const std::string& aId, const std::string& aMsisdn, const std::string& aContent,
                    const std::string& aCoding = "text", const std::string& aAppAddr = "") {
    std::vector<std::string> e = {"<id>" + aId + "</id>", "<msisdn>" + aMsisdn + "</msisdn>"};
    if (!aAppAddr.empty())
        e.push_back("<appaddr>" + aAppAddr + "</appaddr>");
    if (!aContent.empty())
        e.push_back("<content coding=\"" + aCoding + "\">" + aContent + "</content>");
    return Wire("command=\"send\" type=\"sms\"", e);
}

// Each step is one request to the dispatcher, with the exact answer bytes, summary and outcome it
// must produce.
struct TStep {
    const char* Name;
    std::string Request, Answer;
    std::string Summary, Outcome;
    // These are applied through Set just before the request; nothing resets them, so later steps
    // of the same Run see them too.
    std::vector<std::pair<std::string, std::string>> Settings = {}; // set before the request
};

class DispatchTest : public TServerTest {
protected:
    // Every test starts from user app and password secret; tests that need other credentials
    // change them after this.
    void SetUp() override {
        TServerTest::SetUp();
        Set("User", "app");
        Set("Password", "secret");
    }
    // The steps go through one form in order, so the session, nicks, scores and sent SMS count
    // carry over from step to step.
    void Run(const std::vector<TStep>& aSteps) {
        for (const TStep& s : aSteps) {
            // A failing expectation is reported with the step's name.
            SCOPED_TRACE(s.Name);
            for (const auto& [key, value] : s.Settings)
                Set(key, value);
            // HandleMessage leaves the answer in msg, which is why msg.Data() is compared with the
            // expected answer afterwards.
            TKAVUXML msg;
            msg.SetData(s.Request);
            // The summary starts as "-" plus the parsed command, and HandleMessage appends to it;
            // several rejected requests keep only that prefix, as "-send" or "-nick" show.
            std::string summary = "-" + msg.Command, outcome;
            Form->HandleMessage(msg, summary, outcome);
            EXPECT_EQ(msg.Data(), s.Answer);
            EXPECT_EQ(summary, s.Summary);
            EXPECT_EQ(outcome, s.Outcome);
        }
    }
    // The form can open its callback connection to this listener; its Address goes into
    // XA_IP_GP_XA for hellos that should succeed.
    TCallbackTarget Target; // the application's callback server
};

// Each step depends on the state left by the steps before it. Before a hello, every request gets
// Nak2. A hello whose callback target cannot be reached opens no session. Once a session is open,
// a second hello gets err_code 4 unless its password is wrong. Command names and hello names are
// compared with their case.
TEST_F(DispatchTest, ASessionFromTheGateToBy) {
    // The summary masks the password as *** whatever was sent.
    const std::string pw = "password=\"***\"";
    // A retrieve answer puts each nick on its own CRLF-terminated line inside nick_list.
    const std::string list = "<nick_list>\r\n";
    // A signed balance is added and an unsigned one replaces the score: 0 +5 gives 5, then -2
    // gives 3, then 7 gives 7. A result past the 32-bit range gets Nak1 and changes nothing. Score
    // lookup ignores case (bob finds Bob), but add treats bob as a new nick and delete BOB removes
    // the first match. A retrieve lists entries whose msisdn contains the number or whose nick is
    // the number.
    Run({
        {"gate: link check", Wire("command=\"inquire_link\""), Nak2, "-inquire_link", ""},
        {"gate: by", Wire("command=\"by\""), Nak2, "-by", ""},
        {"gate: display", Wire("command=\"display\"", {"<id>1</id>"}), Nak2, "-display", ""},
        {"wrong password", Hello("app", "guess"),
         Wire("command=\"hello_rsp\"", {"<err_code>1</err_code>"}), "-helloname=\"app\" " + pw,
         "Unautorized"},
        {"name in other case", Hello("APP", "secret"),
         Wire("command=\"hello_rsp\"", {"<err_code>1</err_code>"}), "-helloname=\"APP\" " + pw,
         "Unautorized"},
        {"no callback target",
         Hello("app", "secret"),
         Nak1,
         "-helloname=\"app\" " + pw,
         "",
         {{"XA_IP_GP_XA", "nowhere:x"}}},
        {"still no session", Wire("command=\"inquire_link\""), Nak2, "-inquire_link", ""},
        {"accepted hello",
         Hello("app", "secret"),
         HelloOk,
         "-helloname=\"app\" " + pw,
         "OK",
         {{"XA_IP_GP_XA", Target.Address()}}},
        {"second hello", Hello("app", "secret"),
         Wire("command=\"hello_rsp\"", {"<err_code>4</err_code>"}), "-helloname=\"app\" " + pw,
         "Already connected"},
        {"second hello, wrong password", Hello("app", "x"),
         Wire("command=\"hello_rsp\"", {"<err_code>1</err_code>"}), "-helloname=\"app\" " + pw,
         "Unautorized"},
        {"link check", Wire("command=\"inquire_link\""), Wire("command=\"inq_rsp\""),
         "-inquire_link", ""},

        // send
        {"appaddr differs",
         SendReq("5", "+420111", "hi", "text", "999"),
         Nak3,
         "-send",
         "",
         {{"APP_ADDR", "1234"}}},
        {"appaddr missing", SendReq("5", "+420111", "hi"), Nak3, "-send", ""},
        {"id beyond 32 bits", SendReq("4294967297", "+420111", "hi", "text", "1234"), Nak1, "-send",
         ""},
        {"id not a number", SendReq("5x", "+420111", "hi", "text", "1234"), Nak1, "-send", ""},
        {"no content", SendReq("5", "+420111", "", "text", "1234"), Nak1, "-send", ""},
        {"text sms", SendReq("5", "+420111", "hi &amp; b\\ye", "text", "1234"),
         Wire("command=\"snd_rsp\"", {"<id>5</id>"}),
         "-sendid=\"5\" msisdn=\"+420111\" content=\"hi & b\\ye\"", ""},
        {"data sms", SendReq("-06", "+420222", "AQL/", "base64", "1234"),
         Wire("command=\"snd_rsp\"", {"<id>-6</id>"}),
         "-sendid=\"-06\" msisdn=\"+420222\" content=\"0102FF\"", ""},

        // score and nicks
        {"score of an unknown pair", ScoreReq("111", "Bob", "+5"),
         Wire("command=\"sco_rsp\"",
              {"<id>3</id>", "<msisdn>111</msisdn>", "<nick>Bob</nick>", "<type>sms</type>",
               "<score_balance>+5</score_balance>", "<err_code>1</err_code>"}),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\"+5\"", ""},
        {"score of an unknown pair without balance", ScoreReq("111", "Bob", ""),
         Wire("command=\"sco_rsp\"", {"<id>3</id>", "<msisdn>111</msisdn>", "<nick>Bob</nick>",
                                      "<type>sms</type>", "<err_code>1</err_code>"}),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\"\"", ""},
        {"add Bob", NickReq("add", "111", {"<nick>Bob</nick>"}), NickRsp(),
         "-nickaction=\"add\" msisdn=\"111\" nick=\"Bob\"", "added"},
        {"read score", ScoreReq("111", "bob", ""), ScoreRsp(0, 0),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"bob\" score=\"\"", ""},
        {"balance +5", ScoreReq("111", "Bob", "+5"), ScoreRsp(5, 5),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\"+5\"", ""},
        {"balance -2", ScoreReq("111", "Bob", " -2 "), ScoreRsp(3, 3),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\" -2 \"", ""},
        {"balance 7", ScoreReq("111", "Bob", "7"), ScoreRsp(7, 7),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\"7\"", ""},
        {"balance not a number", ScoreReq("111", "Bob", "7x"), Nak1,
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\"7x\"", ""},
        {"balance past 32 bits", ScoreReq("111", "Bob", "+2147483647"), Nak1,
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\"+2147483647\"", ""},
        {"add Al", NickReq("add", "111", {"<nick>Al</nick>"}), NickRsp(),
         "-nickaction=\"add\" msisdn=\"111\" nick=\"Al\"", "added"},
        {"score of Al", ScoreReq("111", "Al", "4"), ScoreRsp(4, 11),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Al\" score=\"4\"", ""},
        {"a sum past 32 bits", ScoreReq("111", "Al", "2147483647"), Nak1,
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Al\" score=\"2147483647\"", ""},
        {"changes no score", ScoreReq("111", "Al", ""), ScoreRsp(4, 11),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Al\" score=\"\"", ""},
        {"Bob is taken by 111", NickReq("add", "222", {"<nick>Bob</nick>"}), NickRsp("2"),
         "-nickaction=\"add\" msisdn=\"222\" nick=\"Bob\"", "already exists"},
        {"a subscriber number is taken", NickReq("add", "222", {"<nick>111</nick>"}), NickRsp("2"),
         "-nickaction=\"add\" msisdn=\"222\" nick=\"111\"", "already exists"},
        {"bob differs from Bob", NickReq("add", "111", {"<nick>bob</nick>"}), NickRsp(),
         "-nickaction=\"add\" msisdn=\"111\" nick=\"bob\"", "added"},
        {"delete BOB takes the first", NickReq("delete", "111", {"<nick>BOB</nick>"}), NickRsp(),
         "-nickaction=\"delete\" msisdn=\"111\" nick=\"BOB\"", "deleted"},
        {"delete what is not there", NickReq("delete", "111", {"<nick>Zed</nick>"}), NickRsp("1"),
         "-nickaction=\"delete\" msisdn=\"111\" nick=\"Zed\"", "does not exist"},
        {"retrieve 111", NickReq("retrieve", "111", {}),
         Wire("command=\"nick_rsp\"",
              {"<id>7</id>", list + "<nick>Al</nick>\r\n<nick>bob</nick>\r\n</nick_list>"}),
         "-nickaction=\"retrieve\" msisdn=\"111\"", ""},
        {"delete bob", NickReq("delete", "111", {"<nick>bob</nick>"}), NickRsp(),
         "-nickaction=\"delete\" msisdn=\"111\" nick=\"bob\"", "deleted"},
        {"Bob is free again", NickReq("add", "222", {"<nick>Bob</nick>"}), NickRsp(),
         "-nickaction=\"add\" msisdn=\"222\" nick=\"Bob\"", "added"},
        {"modify into a nick of another subscriber",
         NickReq("modify", "111", {"<old_nick>Al</old_nick>", "<new_nick>Bob</new_nick>"}),
         NickRsp(), "-nickaction=\"modify\" msisdn=\"111\" nick=\"Al\"->\"Bob\"", "modified"},
        {"modify into a nick of the same subscriber",
         NickReq("modify", "111", {"<old_nick>Bob</old_nick>", "<new_nick>BOB</new_nick>"}),
         NickRsp("2"), "-nickaction=\"modify\" msisdn=\"111\" nick=\"Bob\"->\"BOB\"",
         "already not exists"},
        {"modify what is not there",
         NickReq("modify", "111", {"<old_nick>Al</old_nick>", "<new_nick>X</new_nick>"}),
         NickRsp("1"), "-nickaction=\"modify\" msisdn=\"111\" nick=\"Al\"->\"X\"",
         "does not exist"},
        {"the renamed entry keeps its score", ScoreReq("111", "Bob", ""), ScoreRsp(4, 4),
         "-scoreid=\"3\" msisdn=\"111\" nick=\"Bob\" score=\"\"", ""},
        {"add Zed for 1234", NickReq("add", "1234", {"<nick>Zed</nick>"}), NickRsp(),
         "-nickaction=\"add\" msisdn=\"1234\" nick=\"Zed\"", "added"},
        {"add 234 for 555", NickReq("add", "555", {"<nick>234</nick>"}), NickRsp(),
         "-nickaction=\"add\" msisdn=\"555\" nick=\"234\"", "added"},
        {"retrieve 234 finds it inside 1234 and as a nick", NickReq("retrieve", "234", {}),
         Wire("command=\"nick_rsp\"",
              {"<id>7</id>", list + "<nick>Zed</nick>\r\n<nick>234</nick>\r\n</nick_list>"}),
         "-nickaction=\"retrieve\" msisdn=\"234\"", ""},
        {"retrieve without entries", NickReq("retrieve", "999", {}),
         Wire("command=\"nick_rsp\"", {"<id>7</id>", list + "</nick_list>"}),
         "-nickaction=\"retrieve\" msisdn=\"999\"", ""},
        {"add a nick with a backslash", NickReq("add", "777", {"<nick>a\\b&amp;c</nick>"}),
         NickRsp(), "-nickaction=\"add\" msisdn=\"777\" nick=\"a\\\\b&c\"", "added"},
        {"and back", NickReq("retrieve", "777", {}),
         Wire("command=\"nick_rsp\"",
              {"<id>7</id>", list + "<nick>a\\b&amp;c</nick>\r\n</nick_list>"}),
         "-nickaction=\"retrieve\" msisdn=\"777\"", ""},
        {"add Cy", NickReq("add", "111", {"<nick>Cy</nick>"}), NickRsp(),
         "-nickaction=\"add\" msisdn=\"111\" nick=\"Cy\"", "added"},
        {"a renamed entry keeps its place",
         NickReq("modify", "111", {"<old_nick>Bob</old_nick>", "<new_nick>Al</new_nick>"}),
         NickRsp(), "-nickaction=\"modify\" msisdn=\"111\" nick=\"Bob\"->\"Al\"", "modified"},
        {"retrieve 111 in table order", NickReq("retrieve", "111", {}),
         Wire("command=\"nick_rsp\"",
              {"<id>7</id>", list + "<nick>Al</nick>\r\n<nick>Cy</nick>\r\n</nick_list>"}),
         "-nickaction=\"retrieve\" msisdn=\"111\"", ""},
        {"nick id not a number", NickReq("add", "777", {"<nick>Q</nick>"}, "q"), Nak1, "-nick", ""},
        {"nick list", NickReq("list", "111", {}), Nak1, "-nickaction=\"list\" msisdn=\"111\"", ""},
        {"nick without action", Wire("command=\"nick\"", {"<id>7</id>"}), Nak1, "-nick", ""},
        {"nick with another attribute", Wire("command=\"nick\" type=\"add\"", {"<id>7</id>"}), Nak1,
         "-nick", ""},
        {"display", Wire("command=\"display\"", {"<id>1</id>"}), Nak1, "-display", ""},
        {"command in other case", Wire("command=\"Inquire_link\""), Nak1, "-Inquire_link", ""},

        // the end of the session
        {"by", Wire("command=\"by\""), Wire("command=\"by_rsp\""), "-by", ""},
        {"after by", Wire("command=\"inquire_link\""), Nak2, "-inquire_link", ""},
    });
    // Only the text and data sends were accepted, so the count is 2.
    EXPECT_EQ(Form->SentSmsCount(), 2);
    // The six are Al, which began as Al and was renamed to Bob and back, then Cy for 111, plus Bob
    // for 222, Zed, 234 and the backslash nick.
    EXPECT_EQ(Form->NickCount(), 6);
    // By closed both the session and the callback HTTP client.
    EXPECT_FALSE(Form->SessionOpen());
    EXPECT_FALSE(Form->HTTPClient().Connected());
    // The label updates asynchronously, so it is polled; on failure its last text is printed.
    EXPECT_TRUE(Eventually([&] { return Label() == "#received SMS: 2  #nicks: 6"; })) << Label();
    // Log2 records the refused callback to nowhere:x, then the connect and disconnect of the
    // callback connection opened by the accepted hello and closed by by.
    EXPECT_TRUE(PaneShows(*Form->Log2, {"The callback connection to \"nowhere:x\" cannot be "
                                        "opened: No XA_HOST_GP_XA; the hello is refused",
                                        "Connecting \"callback\" to " + Target.Address(),
                                        "\"Callback\" connected", "Disconnecting \"callback\"",
                                        "\"Callback\" disconnected"}));
}

// With User and Password unset, both default to one blank: empty strings are refused, a single
// space each is accepted.
TEST_F(DispatchTest, CredentialsDefaultToOneBlank) {
    Unset("User");
    Unset("Password");
    Set("XA_IP_GP_XA", Target.Address());
    Run({
        {"empty name and password", Hello("", ""),
         Wire("command=\"hello_rsp\"", {"<err_code>1</err_code>"}),
         "-helloname=\"\" password=\"***\"", "Unautorized"},
        {"one blank each", Hello(" ", " "), HelloOk, "-helloname=\" \" password=\"***\"", "OK"},
    });
}

// The request's entity is unescaped before the comparison, so se\cr&amp;t matches the setting
// se\cr&t; the backslash is kept as it is.
TEST_F(DispatchTest, CredentialsAreComparedAsTheirText) {
    Set("XA_IP_GP_XA", Target.Address());
    Set("Password", "se\\cr&t");
    Run({{"a backslash and an entity", Hello("app", "se\\cr&amp;t"), HelloOk,
          "-helloname=\"app\" password=\"***\"", "OK"}});
}

// With Hello2 ticked, the next accepted hello is answered without the id element and its outcome
// is " 2nd connection OK"; after that the form unticks Hello2, so the following hello gets the
// full answer again.
TEST_F(DispatchTest, SecondHelloSwitchLeavesOutTheIdOnceAndUnticksItself) {
    Set("XA_IP_GP_XA", "nowhere:x");
    Form->Hello2->setChecked(true);
    const std::string pw = "-helloname=\"app\" password=\"***\"";
    // Refused hellos leave the switch as it is.
    Run({{"wrong password", Hello("app", "guess"),
          Wire("command=\"hello_rsp\"", {"<err_code>1</err_code>"}), pw, "Unautorized"},
         {"no callback target", Hello("app", "secret"), Nak1, pw, ""}});
    // Queued events run here, so an untick that a refused hello might have queued would already be
    // visible in the check below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Form->Hello2->isChecked());
    Set("XA_IP_GP_XA", Target.Address());
    Run({{"with the switch", Hello("app", "secret"),
          Wire("command=\"hello_rsp\"", {"<ver>KAVU TEST SERVER 0.99</ver>"}), pw,
          " 2nd connection OK"},
         {"by", Wire("command=\"by\""), Wire("command=\"by_rsp\""), "-by", ""}});
    // The untick happens asynchronously, so it is polled.
    EXPECT_TRUE(Eventually([&] { return !Form->Hello2->isChecked(); }));
    Run({{"switch off again", Hello("app", "secret"), HelloOk, pw, "OK"},
         {"by", Wire("command=\"by\""), Wire("command=\"by_rsp\""), "-by", ""}});
    // Unticked by the tester before the hello, the switch is off as well.
    Form->Hello2->setChecked(true);
    // The switch state at the time of the hello is what counts, so ticking and then unticking
    // leaves the full answer.
    Form->Hello2->setChecked(false);
    Run({{"ticked and unticked", Hello("app", "secret"), HelloOk, pw, "OK"}});
}

// GP_IP_GP_XA gives the local address the callback connection binds to; Target.Peers records the
// source address of each connection.
TEST_F(DispatchTest, TheCallbackConnectionStartsFromTheLocalAddressOfTheSettings) {
    Set("XA_IP_GP_XA", Target.Address());
    Set("GP_IP_GP_XA", "127.0.0.3");
    const std::string pw = "-helloname=\"app\" password=\"***\"";
    Run({{"from 127.0.0.3", Hello("app", "secret"), HelloOk, pw, "OK"},
         {"by", Wire("command=\"by\""), Wire("command=\"by_rsp\""), "-by", ""}});
    // No address: the binding stays as it was.
    Set("GP_IP_GP_XA", "127.0.0.4:x");
    Run({{"again", Hello("app", "secret"), HelloOk, pw, "OK"}});
    EXPECT_TRUE(Eventually([&] { return Target.Peers().size() == 2; }));
    EXPECT_EQ(Target.Peers(), (std::vector<std::string>{"127.0.0.3", "127.0.0.3"}));
}

// In each case the hello gets Nak1, no session opens, and the last Log2 line gives the target and
// the reason, followed by "; the hello is refused".
TEST_F(DispatchTest, CallbackConnectionThatDoesNotOpenOpensNoSessionAndSaysWhy) {
    // A port that nobody listens on: taken from a listener that is gone.
    std::string gone;
    {
        // The listener closes at the end of the block, so a connect to its address is refused.
        TCallbackTarget target;
        gone = target.Address();
    }
    const struct {
        const char* Name;
        std::string Target, Method, RootCert;
        std::string Why; // the line's reason; a TLS library's own text may follow it
        // Exact decides whether the whole log line is compared or only its head and its refused
        // tail.
        bool Exact;
    } cases[] = {
        {"no target", "", "0", "", "No XA_HOST_GP_XA", true},
        {"refused connect", gone, "0", "", "Cannot connect to " + gone + ": Connection refused",
         true},
        {"TLS method outside 0..4", Target.Address(), "9", "",
         "Unsupported SSL method 9 (0 is plain HTTP, 1 to 4 TLS)", true},
        {"TLS method that is no number", Target.Address(), "tls", "",
         "Unsupported SSL method \"tls\" (0 is plain HTTP, 1 to 4 TLS)", true},
        {"unreadable TLS file", Target.Address(), "4", "/nonexistent-kavu-test-dir/root.pem",
         "Cannot load root certificate file \"/nonexistent-kavu-test-dir/root.pem\": ", false},
    };
    const std::string refused = "; the hello is refused";
    // All three settings are set in each iteration, empty ones included, so no value from an
    // earlier case carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Set("XA_IP_GP_XA", c.Target);
        Set("XA_SSL_METHOD", c.Method);
        Set("XA_SSL_ROOT_CRT", c.RootCert);
        Run({{"hello", Hello("app", "secret"), Nak1, "-helloname=\"app\" password=\"***\"", ""},
             {"no session", Wire("command=\"inquire_link\""), Nak2, "-inquire_link", ""}});
        EXPECT_FALSE(Form->SessionOpen());
        const std::string head =
            "The callback connection to \"" + c.Target + "\" cannot be opened: " + c.Why;
        std::string last;
        // Log2 is written asynchronously; its last line is polled until it starts with head, and
        // the last line seen is printed on failure.
        EXPECT_TRUE(Eventually([&] {
            const std::vector<std::string> l = LinesOf(*Form->Log2);
            last = l.empty() ? std::string() : l.back();
            return last.starts_with(head);
        })) << last;
        // Only the certificate case is inexact, because the TLS library's text sits between the
        // reason and the refused tail.
        if (c.Exact) {
            EXPECT_EQ(last, head + refused);
        } else {
            EXPECT_TRUE(last.ends_with(refused)) << last;
        }
    }
    // The live Target is never connected to: the TLS cases that name it fail on their settings
    // before any connect.
    EXPECT_EQ(Target.Connects(), 0);
}

} // namespace
