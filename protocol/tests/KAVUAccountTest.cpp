// The account requests: what each one sends, how its answer is checked, and that a failed
// request leaves the caller's values alone.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/tests/EngineFixture.h"

using namespace kavutest;

namespace {

// "command type=value|name=value|..." with the values unescaped.
std::string Summary(const std::string& aBody) {
    // Parses aBody with the engine's own XML reader and flattens it into one line, so a test can
    // compare everything a request carried in a single string. The type attribute, when there is
    // one, follows the command after a space, and each element follows as "|name=value" in
    // document order. For example, a nick add reads "nick
    // action=add|id=1|msisdn=+420123|nick=Ann". A body that sent no element after id reads
    // "score|id=2".
    TKAVUXML m;
    m.SetData(aBody);
    std::string s = m.Command;
    if (!m.TypeName.empty())
        s += " " + m.TypeName + "=" + m.TypeValue;
    for (int i = 0; i < m.Count(); ++i)
        s += "|" + m.Names(i) + "=" + TKAVUXML::Unescape(m.ValueFromIndex(i));
    return s;
}

// An error the request must fail with; Code 0 means success.
struct TOutcome {
    // The default of 0 means the request must return normally, and Message is not looked at then.
    int32_t Code = 0;
    std::string Message;
};

class TAccountTest : public TEngineTest {
protected:
    // Each test starts with a session already open, so the first request of a test takes id 1, as
    // ScoreRequestOnTheWire and DisplayCredit expect.
    void SetUp() override {
        TEngineTest::SetUp();
        OpenSession();
    }

    // Only the most recent recorded request counts. With nothing recorded, the result is an empty
    // string, so the comparison fails instead of reading past the end of an empty vector.
    std::string LastSent() const {
        const std::vector<TRecordedRequest> r = Platform.Requests();
        return r.empty() ? std::string() : Summary(r.back().Body);
    }
    // The raw body, for the one test that checks the exact bytes on the wire, including the CR LF
    // after each element.
    std::string LastBody() const {
        const std::vector<TRecordedRequest> r = Platform.Requests();
        return r.empty() ? std::string() : r.back().Body;
    }
    // The id that the next nick request will take, one past the engine's nick counter. Because a
    // nick answer must echo that id, an answer can be built and queued before the request runs.
    std::string NextNickId() const { return IdToStr(Client->GetIdCounter(idNick) + 1); }

    // Runs aRequest and compares its failure (or success) with aExpected.
    static void ExpectOutcome(const std::function<void()>& aRequest, const TOutcome& aExpected) {
        // Success is checked only when the request returns: it then fails the test unless a
        // failure was expected. An exception other than EKAVUError is not caught here and fails
        // the test through gtest.
        try {
            aRequest();
            EXPECT_EQ(aExpected.Code, 0) << "succeeded, expected: " << aExpected.Message;
        } catch (const EKAVUError& e) {
            // Both the numeric code and the text must match, so each case pins down the exact
            // message the engine composes.
            EXPECT_EQ(e.ErrorCode, aExpected.Code);
            EXPECT_EQ(e.Message(), aExpected.Message);
        }
    }
};

// ---------------------------------------------------------------------------
// score

TEST_F(TAccountTest, ScoreSendsTheBalanceByItsRule) {
    // The rule that the cases spell out is as follows. A relative score of 0 sends nothing after
    // nick, not even the type. A relative score that is not 0 is sent with its sign, so 5 becomes
    // "+5" and -5 stays "-5". An absolute score is sent as it is when it is 0 or more, and nothing
    // is sent when it is negative. An empty type drops only the type element.
    const struct {
        bool Relative;
        int32_t Score;
        const char* Type;
        std::string Tail; // the elements after id, msisdn and nick
    } cases[] = {
        {true, 0, "sms", ""},
        {true, 5, "sms", "|type=sms|score_balance=+5"},
        {true, -5, "sms", "|type=sms|score_balance=-5"},
        {false, 0, "sms", "|type=sms|score_balance=0"},
        {false, 7, "sms", "|type=sms|score_balance=7"},
        {false, -3, "sms", ""},
        {true, 5, "", "|score_balance=+5"},
    };
    // A new answer is queued in each round, because every Score call consumes exactly one.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Relative) + " " + std::to_string(c.Score) + " " + c.Type);
        Platform.PushMessage(Message(
            "sco_rsp", {{"score_nick", "10"}, {"score_game", "20"}, {"score_total", "30"}}));
        // The -7 starting values set the parsed 10, 20 and 30 apart from anything the call could
        // leave behind.
        int32_t nick = -7, game = -7, total = -7;
        const TMessageId id =
            Client->Score("+420123", "Ann", c.Type, c.Relative, c.Score, nick, game, total);
        // The id in the expectation is the one that this call returned, so the comparison holds
        // whatever the round.
        EXPECT_EQ(LastSent(), "score|id=" + IdToStr(id) + "|msisdn=+420123|nick=Ann" + c.Tail);
        EXPECT_EQ(nick, 10);
        EXPECT_EQ(game, 20);
        EXPECT_EQ(total, 30);
    }
}

TEST_F(TAccountTest, ScoreRequestOnTheWire) {
    Platform.PushMessage(Message("sco_rsp"));
    int32_t nick, game, total;
    const TMessageId id =
        Client->Score("+420123456789", "Ann & B\\b", "sms", true, 5, nick, game, total);
    EXPECT_EQ(id, 1);
    // XMLHead is followed by one element per line with CR LF. The "&" is escaped to "&amp;", while
    // the backslash passes through untouched.
    EXPECT_EQ(LastBody(), XMLHead + "<message command=\"score\">\r\n<id>1</id>\r\n"
                                    "<msisdn>+420123456789</msisdn>\r\n"
                                    "<nick>Ann &amp; B\\b</nick>\r\n<type>sms</type>\r\n"
                                    "<score_balance>+5</score_balance>\r\n</message>");
    // Empty fields send no element.
    Platform.PushMessage(Message("sco_rsp"));
    // With an empty msisdn and nick and a relative 0, only the id is sent. That id is 2, because
    // the counter carries on from the first call.
    Client->Score("", "", "sms", true, 0, nick, game, total);
    EXPECT_EQ(LastSent(), "score|id=2");
}

// Each case queues one scripted answer (an HTTP status and a body) and checks two things: the
// error that the Score call raises, and the three output values afterwards. The cases show the
// following. The answer's own id is not compared. A score that is missing, not a number, or beyond
// int32 (2147483648) reads as 0. On any failure all three outputs keep their -7, even when the
// answer also carried a score.
TEST_F(TAccountTest, ScoreAnswers) {
    const struct {
        const char* Name;
        TScriptedAnswer Answer;
        TOutcome Outcome;
        std::string Scores; // nick/game/total afterwards
    } cases[] = {
        {"all scores",
         {200, Message("sco_rsp", {{"id", "999"},
                                   {"err_code", "0"},
                                   {"score_nick", "-4"},
                                   {"score_game", "5"},
                                   {"score_total", "2147483647"}})},
         {},
         "-4/5/2147483647"},
        {"no score_game, bad numbers",
         {200, Message("sco_rsp", {{"score_nick", "abc"}, {"score_total", "2147483648"}})},
         {},
         "0/0/0"},
        {"err_code 1",
         {200, Message("sco_rsp", {{"err_code", "1"}, {"score_nick", "1"}})},
         {1, "Bad xapp, msisdn, nick combination"},
         "-7/-7/-7"},
        {"err_code 9",
         {200, Message("sco_rsp", {{"err_code", "9"}})},
         {9, "Unknown error 9"},
         "-7/-7/-7"},
        {"other command",
         {200, Message("dsp_rsp", {{"score_nick", "1"}})},
         {-1, "Expected command \"sco_rsp\" but received \"dsp_rsp\"."},
         "-7/-7/-7"},
        {"204 keeps the request",
         {204, ""},
         {-1, "Expected command \"sco_rsp\" but received \"score\"."},
         "-7/-7/-7"},
        {"nak",
         {200, Message("nak", {{"err_code", "7"}, {"err_desc", "Busy"}})},
         {7, "Busy (7)"},
         "-7/-7/-7"},
    };
    // Each case runs on the same session, so the ids keep rising. No case compares the id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Platform.Push(c.Answer);
        int32_t nick = -7, game = -7, total = -7;
        // With status 204 and an empty body, the error names "score", the request's own command,
        // as the command that was received.
        ExpectOutcome([&] { Client->Score("+420", "Ann", "sms", true, 0, nick, game, total); },
                      c.Outcome);
        // The three outputs are joined as "nick/game/total" so that one comparison covers all of
        // them.
        EXPECT_EQ(std::to_string(nick) + "/" + std::to_string(game) + "/" + std::to_string(total),
                  c.Scores);
    }
}

// ---------------------------------------------------------------------------
// display

TEST_F(TAccountTest, DisplayCredit) {
    Platform.PushMessage(Message("dsp_rsp", {{"credit", "120"}, {"free", "3"}}));
    int32_t credit = -7, free = -7;
    // The second argument is sent as the evbill-id element, and its backslash is kept as it is.
    const TMessageId id = Client->DisplayCredit("+420123", "ev\\1", credit, free);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(LastSent(), "display|id=1|msisdn=+420123|evbill-id=ev\\1");
    EXPECT_EQ(credit, 120);
    EXPECT_EQ(free, 3);
    Platform.PushMessage(Message("dsp_rsp"));
    // Empty arguments send only the id. A dsp_rsp without a credit element still overwrites
    // credit, with 0.
    Client->DisplayCredit("", "", credit, free);
    EXPECT_EQ(LastSent(), "display|id=2");
    EXPECT_EQ(credit, 0);
}

// Display reads its failure from an element named "error", not from err_code. An err_code of 1 is
// therefore ignored, and the credit and free values are taken. On any failure both outputs keep
// -7, even when the answer also carried a credit.
TEST_F(TAccountTest, DisplayAnswers) {
    const struct {
        const char* Name;
        std::string Answer;
        TOutcome Outcome;
        std::string Values; // credit/free afterwards
    } cases[] = {
        {"err_code is not its error element",
         Message("dsp_rsp", {{"err_code", "1"}, {"credit", "5"}, {"free", "6"}}),
         {},
         "5/6"},
        {"error 1", Message("dsp_rsp", {{"error", "1"}}), {1, "Bad MSISDN/Event bill id"}, "-7/-7"},
        {"error 2", Message("dsp_rsp", {{"error", "2"}}), {2, "Service is forbidden"}, "-7/-7"},
        {"error 3", Message("dsp_rsp", {{"error", "3"}}), {3, "Unknown error, try later"}, "-7/-7"},
        {"error 4",
         Message("dsp_rsp", {{"error", "4"}, {"credit", "1"}}),
         {4, "Unknown error 4"},
         "-7/-7"},
        {"other command",
         Message("sco_rsp"),
         {-1, "Expected command \"dsp_rsp\" but received \"sco_rsp\"."},
         "-7/-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Platform.PushMessage(c.Answer);
        int32_t credit = -7, free = -7;
        // The event bill id is left empty here, so only the answer varies between the cases.
        ExpectOutcome([&] { Client->DisplayCredit("+420", "", credit, free); }, c.Outcome);
        EXPECT_EQ(std::to_string(credit) + "/" + std::to_string(free), c.Values);
    }
}

// ---------------------------------------------------------------------------
// nick

TEST_F(TAccountTest, NickRequestsSendTheirActionAndElements) {
    // Each Sent string holds a %s where the request's id goes, filled in by Format at comparison
    // time. Modifying to an empty nick leaves out new_nick. The AddNick value with a backslash and
    // "&" reads back unchanged, because Summary unescapes it.
    const struct {
        const char* Name;
        std::function<TMessageId()> Request;
        std::string Sent; // after "nick action=...|id=N"
    } cases[] = {
        {"add", [this] { return Client->AddNick("+420123", "A\\b & c"); },
         "add|id=%s|msisdn=+420123|nick=A\\b & c"},
        {"delete", [this] { return Client->DeleteNick("+420123", "Ann"); },
         "delete|id=%s|msisdn=+420123|nick=Ann"},
        {"retrieve", [this] { return Client->RetrieveNicks("+420123", nullptr); },
         "retrieve|id=%s|msisdn=+420123"},
        {"modify", [this] { return Client->ModifyNick("+420123", "Old", "New"); },
         "modify|id=%s|msisdn=+420123|old_nick=Old|new_nick=New"},
        {"modify to empty", [this] { return Client->ModifyNick("+420123", "Old", ""); },
         "modify|id=%s|msisdn=+420123|old_nick=Old"},
        {"add without values", [this] { return Client->AddNick("", ""); }, "add|id=%s"},
    };
    int expectedId = 1; // the first nick request after start-up; hello does not seed it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The queued answer echoes the id that the request is about to take, so that the id check
        // passes and the test reaches the action and element comparison.
        Platform.PushMessage(Message("nick_rsp", {{"id", std::to_string(expectedId)}}));
        // Each nick request returns its id, and the id goes up by one per request.
        EXPECT_EQ(c.Request(), expectedId);
        EXPECT_EQ(LastSent(),
                  "nick action=" + Format(c.Sent.c_str(), std::to_string(expectedId).c_str()));
        ++expectedId;
    }
}

// The cases fix the order of the checks. A wrong id is reported even when err_code is 2, so the id
// is checked before the code. A wrong command is reported even when the id is also wrong, so the
// command is checked first. In the Id column, "=" means "echo the id that the request will take".
// An empty Id value is reported as an empty received id.
TEST_F(TAccountTest, NickAnswersAreCheckedCommandThenIdThenCode) {
    const struct {
        const char* Name;
        std::string Command, Id, ErrCode;
        TOutcome Outcome;
    } cases[] = {
        {"success", "nick_rsp", "=", "0", {}},
        {"err_code 1", "nick_rsp", "=", "1", {1, "Player msidsn/nick does not exist"}},
        {"err_code 2", "nick_rsp", "=", "2", {2, "Nick name already used"}},
        {"err_code 3", "nick_rsp", "=", "3", {3, "More nicks for xapp forbidden"}},
        {"err_code 4", "nick_rsp", "=", "4", {4, "Unknown error 4"}},
        {"wrong id before the code",
         "nick_rsp",
         "999",
         "2",
         {-1, "Expected id \"%s\" but received \"999\"."}},
        {"no id", "nick_rsp", "", "0", {-1, "Expected id \"%s\" but received \"\"."}},
        {"wrong command before the id",
         "sco_rsp",
         "999",
         "2",
         {-1, "Expected command \"nick_rsp\" but received \"sco_rsp\"."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The id is read before the request runs, because the expected id error quotes it.
        const std::string id = NextNickId();
        Platform.PushMessage(
            Message(c.Command, {{"id", c.Id == "=" ? id : c.Id}, {"err_code", c.ErrCode}}));
        TOutcome expected = c.Outcome;
        // The %s in the id messages becomes the id that DeleteNick takes in this round.
        expected.Message = Format(expected.Message.c_str(), id.c_str());
        ExpectOutcome([this] { Client->DeleteNick("+420", "Ann"); }, expected);
    }
    // The same table serves every action.
    Platform.PushMessage(Message("nick_rsp", {{"id", NextNickId()}, {"err_code", "2"}}));
    // ModifyNick raises the same message for err_code 2 as DeleteNick does.
    ExpectOutcome([this] { Client->ModifyNick("+420", "A", "B"); }, {2, "Nick name already used"});
}

TEST_F(TAccountTest, RetrieveNicks) {
    // NextNickId is called when the answer is built, just before its request, so the echoed id
    // always matches.
    const auto answer = [this](const std::string& aElements) {
        return XMLHead + "<message command=\"nick_rsp\">\r\n<id>" + NextNickId() +
               "</id>\r\n<err_code>0</err_code>\r\n" + aElements + "</message>";
    };
    // Only nick elements directly inside a lower-case nick_list are taken. A top-level nick and a
    // list spelled Nick_List are skipped. Values are unescaped, and an empty nick is kept as an
    // empty entry. With no list at all, the result is empty.
    const struct {
        const char* Name;
        std::string Elements;
        std::vector<std::string> Nicks;
    } cases[] = {
        {"two nicks",
         "<nick_list>\r\n<nick>Alpha</nick>\r\n<nick>Beta</nick>\r\n</nick_list>\r\n",
         {"Alpha", "Beta"}},
        {"only the list's nicks, unescaped",
         "<nick>Top</nick>\r\n<Nick_List><nick>Case</nick></Nick_List>\r\n"
         "<nick_list><nick>a\\b &amp; c</nick><nick></nick></nick_list>\r\n",
         {"a\\b & c", ""}},
        {"no list", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Platform.PushMessage(answer(c.Elements));
        TStringList list;
        // The "Old" entry shows that a successful retrieve replaces the list's contents instead of
        // adding to them.
        list.Add("Old");
        Client->RetrieveNicks("+420", &list);
        std::vector<std::string> got;
        for (int i = 0; i < list.Count(); ++i)
            got.push_back(list[i]);
        EXPECT_EQ(got, c.Nicks);
    }
}

// The answer carries a nick_list, but its err_code of 1 makes the call throw. The list must then
// still hold only its entry from before the call.
TEST_F(TAccountTest, FailedRetrieveLeavesTheList) {
    Platform.PushMessage(
        XMLHead + "<message command=\"nick_rsp\">\r\n<id>" + NextNickId() +
        "</id>\r\n<err_code>1</err_code>\r\n<nick_list><nick>Alpha</nick></nick_list>"
        "\r\n</message>");
    TStringList list;
    list.Add("Old");
    EXPECT_THROW(Client->RetrieveNicks("+420", &list), EKAVUError);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0], "Old");
}

// ---------------------------------------------------------------------------
// Ids and the active state

TEST_F(TAccountTest, FailedRequestUsesUpItsId) {
    int32_t a, b, c;
    // The nak fails the first request, which took id 1. The next request gets id 2, so the engine
    // does not give a failed request's id back.
    Platform.PushMessage(Message("nak", {{"err_code", "1"}}));
    EXPECT_THROW(Client->Score("+420", "", "", true, 0, a, b, c), EKAVUError);
    Platform.PushMessage(Message("sco_rsp"));
    EXPECT_EQ(Client->Score("+420", "", "", true, 0, a, b, c), 2);
    // The empty nick and type send no elements, and a relative 0 sends no balance, which leaves
    // only id and msisdn.
    EXPECT_EQ(LastSent(), "score|id=2|msisdn=+420");
}

// After Close, each of the six requests must throw EConnectError with "Connection is inactive".
// None of them may record a request, and none may touch its outputs or the list.
TEST_F(TAccountTest, InactiveEngineSendsNothing) {
    Client->Close();
    // The count is taken after Close, so the comparison at the end covers only the six requests.
    const int sent = Platform.RequestCount();
    int32_t x = -7, y = -7, z = -7;
    TStringList list;
    list.Add("Old");
    const std::function<void()> requests[] = {
        [&] { Client->Score("+420", "", "", false, 1, x, y, z); },
        [&] { Client->DisplayCredit("+420", "", x, y); },
        [&] { Client->AddNick("+420", "A"); },
        [&] { Client->DeleteNick("+420", "A"); },
        [&] { Client->RetrieveNicks("+420", &list); },
        [&] { Client->ModifyNick("+420", "A", "B"); },
    };
    for (const auto& r : requests) {
        try {
            r();
            // Reached only when the request returned normally. An exception of any other type
            // leaves the loop and fails the test.
            ADD_FAILURE() << "no error";
        } catch (const EConnectError& e) {
            EXPECT_EQ(e.Message(), "Connection is inactive");
        }
    }
    EXPECT_EQ(Platform.RequestCount(), sent);
    EXPECT_EQ(x, -7);
    EXPECT_EQ(list.Count(), 1);
}

} // namespace
