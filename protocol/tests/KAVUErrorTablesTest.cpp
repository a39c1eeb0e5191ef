// Every error table of the protocol, row by row: the tables as the protocol defines them,
// written out here letter for letter, against the engine's tables and against what the
// caller of each request gets.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/tests/EngineFixture.h"

using namespace kavutest;

namespace {

using TRows = std::vector<std::pair<int32_t, std::string>>;

// Each table is a list of code and text pairs, written out in the protocol's order and wording;
// the first test compares them with the engine's tables entry by entry.
const TRows kHelloRows = {
    {1, "Bad name or password"},
    {2, "Communication is just terminating"},
    {3, "Bad HELLO format"},
    {4, "Number of connections exceeded"},
    {5, "Error creating callback connection"},
};
// The bye answer has no error rows, so every code it returns must come back as the "Unknown error"
// fallback.
const TRows kByRows = {};
const TRows kScoreRows = {
    {1, "Bad xapp, msisdn, nick combination"},
};
const TRows kDisplayRows = {
    {1, "Bad MSISDN/Event bill id"},
    {2, "Service is forbidden"},
    {3, "Unknown error, try later"},
};
const TRows kNickRows = {
    {1, "Player msidsn/nick does not exist"},
    {2, "Nick name already used"},
    {3, "More nicks for xapp forbidden"},
};
// Send codes are not contiguous, with gaps at 4 to 10, 15 to 49 and 61 to 79, so a table lookup
// cannot index by code.
const TRows kSendRows = {
    {1, "Bad number of parameters"},
    {2, "Short number not defined"},
    {3, "Id was already used"},
    {11, "Phone number too long"},
    {12, "Bad priority"},
    {13, "Bad expiration format"},
    {14, "Bad delivery format"},
    {50, "MMS/SMS sending not allowed"},
    {51, "Error creating binary MMS in XML"},
    {52, "Event billing error"},
    {53, "User has no credit"},
    {54, "User/event bill id does not exist"},
    {55, "Service is blocked"},
    {56, "User data are temporary unavailable"},
    {57, "Bad evnt billing id"},
    {58, "MMSC request timeout"},
    {59, "Credit too low to bill all MMS"},
    {60, "Bad UTF-8 characters"},
    {80, "PREPAID user has credit lower than BILL_THRESHOLD in DB.APPLICATIONS"},
};
// Copies an engine table in its own order, so comparing with TRows fails on a reordered table as
// well as on a changed code or text.
TRows RowsOf(TKAVUErrorTable aTable) {
    TRows r;
    for (const TKAVUErrorText& e : aTable)
        r.emplace_back(e.Code, e.Text);
    return r;
}

// The text of a code by the rows, "Unknown error %d" for one they lack.
std::string TextOf(const TRows& aRows, int32_t aCode) {
    // Linear search in which the first matching code wins; a miss builds the fallback, so code 99
    // gives "Unknown error 99".
    for (const auto& [code, text] : aRows)
        if (code == aCode)
            return text;
    return "Unknown error " + std::to_string(aCode);
}

} // namespace

TEST(KAVUErrorTables, EveryRowAsTheProtocolDefinesIt) {
    const struct {
        const char* Name;
        TKAVUErrorTable Table;
        // A reference to namespace-level vectors, which outlive the local array.
        const TRows& Rows;
    } tables[] = {
        {"hello_rsp", HelloErrors, kHelloRows}, {"by_rsp", ByErrors, kByRows},
        {"sco_rsp", ScoreErrors, kScoreRows},   {"dsp_rsp", DisplayErrors, kDisplayRows},
        {"nick_rsp", NickErrors, kNickRows},    {"snd_rsp", SendErrors, kSendRows},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.Name);
        EXPECT_EQ(RowsOf(t.Table), t.Rows);
    }
}

// Send answers with a code of 400 and above give the code, a blank and its HTTP reason
// phrase (the HTTP layer's tests check those phrases row by row); below 400 the send table
// holds.
TEST(KAVUErrorTables, SendAnswerCodesOf400AndAbove) {
    // The range starts below 400 to cover the boundary: 390 to 399 are in no send row and expect
    // "Unknown error 390" and so on, while 404 expects "404 " followed by HTTPReasonPhrase(404).
    for (int32_t code = 390; code < 1000; ++code) {
        SCOPED_TRACE(code);
        const std::string expected = code < 400
                                         ? TextOf(kSendRows, code)
                                         : std::to_string(code) + " " + HTTPReasonPhrase(code);
        TKAVUXML answer;
        answer.Command = "snd_rsp";
        // The code is sent as text, as on the wire.
        answer.SetValue("err_code", std::to_string(code));
        int32_t got = 0;
        // ErrorOf's result is compared with the expected text, and got must then hold the code
        // that was sent.
        EXPECT_EQ(ErrorOf([&] { TKAVUClient::CheckSendError(answer); }, &got), expected);
        EXPECT_EQ(got, code);
    }
}

// Each request fails with the text of its own table, for every row and one code beyond.
class KAVUErrorTablesTest : public TEngineTest {
protected:
    // The base SetUp has to run before OpenSession, so that each request below is made inside an
    // open session.
    void SetUp() override {
        TEngineTest::SetUp();
        OpenSession();
    }
};

TEST_F(KAVUErrorTablesTest, EveryRowReachesTheCallerOfItsRequest) {
    // The id the client will use for its next nick request; it is read when the answer is built,
    // before AddNick runs.
    const auto nextNickId = [this] { return IdToStr(Client->GetIdCounter(idNick) + 1); };
    const struct {
        const char* Name;
        const TRows& Rows;
        // Answer builds the reply for a code, and Request makes the call that is expected to fail
        // with it.
        std::function<std::string(int32_t)> Answer;
        std::function<void()> Request;
    } requests[] = {
        {"hello", kHelloRows,
         [](int32_t c) {
             return Message("hello_rsp", {{"err_code", std::to_string(c)}});
         },
         [this] { Client->Hello(); }},
        {"by", kByRows,
         [](int32_t c) {
             return Message("by_rsp", {{"err_code", std::to_string(c)}});
         },
         [this] { Client->Bye(); }},
        {"score", kScoreRows,
         [](int32_t c) {
             return Message("sco_rsp", {{"err_code", std::to_string(c)}});
         },
         [this] {
             // Out values, left unchecked, because only the error matters here.
             int32_t a, b, c;
             Client->Score("+420123", "nick", "sms", true, 0, a, b, c);
         }},
        {"display", kDisplayRows,
         [](int32_t c) {
             // The display answer carries its code under "error", not "err_code" like the other
             // answers.
             return Message("dsp_rsp", {{"error", std::to_string(c)}});
         },
         [this] {
             int32_t a, b;
             Client->DisplayCredit("+420123", "", a, b);
         }},
        {"nick", kNickRows,
         [&](int32_t c) {
             return Message("nick_rsp", {{"id", nextNickId()}, {"err_code", std::to_string(c)}});
         },
         [this] { Client->AddNick("+420123", "nick"); }},
        {"send", kSendRows,
         [](int32_t c) {
             return Message("snd_rsp", {{"err_code", std::to_string(c)}});
         },
         [this] {
             Client->SendSMS("+420123", "", "Hello", false, "", "", "", 0, 0, 0, 0, 0, false);
         }},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.Name);
        std::vector<int32_t> codes;
        for (const auto& row : r.Rows)
            codes.push_back(row.first);
        // Since 99 is in no table, every request must give "Unknown error 99"; for bye it is the
        // only code tried.
        codes.push_back(99); // in no table
        for (int32_t code : codes) {
            SCOPED_TRACE(code);
            // The answer is pushed before the request is made, so it is waiting when the client
            // reads its response.
            Platform.PushMessage(r.Answer(code));
            int32_t got = 0;
            EXPECT_EQ(ErrorOf(r.Request, &got), TextOf(r.Rows, code));
            EXPECT_EQ(got, code);
        }
    }
}
