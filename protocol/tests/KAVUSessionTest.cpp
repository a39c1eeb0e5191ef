/*
 * Tests the session exchanges hello, by and inquire_link, one request at a time against the fake
 * platform. SetUp starts the platform without opening the engine and without the platform
 * connecting back, so Hello and Bye are called directly instead of through Open and Close. Each
 * case queues one answer, calls the client and checks the result, the error text and code, and
 * what hello leaves in the VERSION parameter and the SMS and MMS id counters.
 */
#include "protocol/tests/EngineFixture.h"

using namespace kavutest;

namespace {

// 2^32, the distance of the MMS id counter above the SMS one.
constexpr uint64_t k2p32 = 4294967296ull;

// hello and by run without an open session, as the open and close run them.
class KAVUSessionTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        // cbNone keeps the platform from connecting back, so a hello is a bare request and answer.
        Platform.ConnectBack = TFakePlatform::TConnectBack::cbNone;
        StartPlatform();
    }
};

TEST_F(KAVUSessionTest, HelloAnswers) {
    struct {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Answer;
        bool Result;
        uint64_t NextSMS, NextMMS;
        std::string Version;
    } cases[] = {
        {"main session",
         {{"err_code", "0"}, {"id", "12345"}, {"ver", "2.1"}},
         true,
         12346,
         4294979642ull,
         "2.1"},
        {"child session", {{"ver", "2.2"}}, false, 8, k2p32 + 10, "2.2"},
        {"id 0", {{"id", "0"}}, true, 1, 4294967297ull, ""},
        {"id not a number", {{"id", "abc"}, {"ver", "x"}}, true, 1, k2p32 + 1, "x"},
        {"largest id", {{"id", "18446744073709551615"}}, true, 0, k2p32, ""},
    };
    // Counters are reset to 7 and 2^32 + 9 before each case. An id in the answer sets the SMS
    // counter to it and the MMS counter 2^32 above, so id 12345 makes the next ids 12346 and
    // 4294979642; a non-number counts as 0, and 2^64 - 1 wraps the next ids to 0 and 2^32. Without
    // an id the counters stay, giving 8 and 2^32 + 10, and Hello returns false. The answer's ver
    // replaces VERSION, and an answer without ver removes the parameter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Client->SetIdCounter(idSMS, 7);
        Client->SetIdCounter(idMMS, k2p32 + 9);
        SetParam("VERSION", "old");
        Platform.PushMessage(Message("hello_rsp", c.Answer));
        EXPECT_EQ(Client->Hello(), c.Result);
        EXPECT_EQ(Client->Params().Values("VERSION"), c.Version);
        EXPECT_EQ(Client->Params().IndexOfName("VERSION") >= 0, !c.Version.empty());
        EXPECT_EQ(Client->NextId(idSMS), c.NextSMS);
        EXPECT_EQ(Client->NextId(idMMS), c.NextMMS);
    }
    // Hello alone leaves the engine inactive.
    EXPECT_FALSE(Client->Active());
}

TEST_F(KAVUSessionTest, HelloRefusals) {
    struct {
        std::string Body;
        std::string Message;
        int32_t Code;
    } cases[] = {
        {Message("hello_rsp", {{"err_code", "1"}, {"id", "5"}, {"ver", "9"}}),
         "Bad name or password", 1},
        {Message("hello_rsp", {{"err_code", "2"}}), "Communication is just terminating", 2},
        {Message("hello_rsp", {{"err_code", "3"}}), "Bad HELLO format", 3},
        {Message("hello_rsp", {{"err_code", "4"}}), "Number of connections exceeded", 4},
        {Message("hello_rsp", {{"err_code", "5"}}), "Error creating callback connection", 5},
        {Message("hello_rsp", {{"err_code", "9"}}), "Unknown error 9", 9},
        {Message("by_rsp", {{"id", "5"}}),
         "Expected command \"hello_rsp\" but received \"by_rsp\".", -1},
        {Message("nak", {{"err_code", "6"}, {"err_desc", "gone"}}), "gone (6)", 6},
    };
    // Every refusal, even one carrying an id and a version, leaves VERSION and the SMS counter as
    // they were, so the error check comes before the answer's values are taken. A nak reports its
    // err_desc with the code in brackets, and a wrong command gives code -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        Client->SetIdCounter(idSMS, 7);
        SetParam("VERSION", "old");
        Platform.PushMessage(c.Body);
        int32_t code = 0;
        EXPECT_EQ(ErrorOf([&] { Client->Hello(); }, &code), c.Message);
        EXPECT_EQ(code, c.Code);
        EXPECT_EQ(Client->Params().Values("VERSION"), "old");
        EXPECT_EQ(Client->GetIdCounter(idSMS), 7u);
    }
}

TEST_F(KAVUSessionTest, HelloCarriesNameAndPassword) {
    struct {
        std::string User, Password;
        std::vector<std::string> Lines;
    } cases[] = {
        {"app", "secret", {"name=app", "password=secret"}},
        {"", "secret", {"password=secret"}},
        {"a\\b", "", {"name=a\\\\b"}},
        {"", "", {}},
    };
    // An empty user or password leaves its element out. The user's backslash shows doubled in the
    // read-back line, which holds escaped values, and hello carries no type attribute.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.User + "/" + c.Password);
        SetParam("user", c.User);
        SetParam("password", c.Password);
        Client->Hello();
        TKAVUXML m;
        LastRequest(m);
        EXPECT_EQ(m.Command, "hello");
        EXPECT_EQ(m.TypeName, "");
        std::vector<std::string> lines;
        for (int i = 0; i < m.Count(); ++i)
            lines.push_back(m[i]);
        EXPECT_EQ(lines, c.Lines);
    }
}

TEST_F(KAVUSessionTest, ByAnswers) {
    struct {
        std::string Body;
        std::string Message;
        int32_t Code;
    } cases[] = {
        {Message("by_rsp", {{"err_code", "0"}}), "", 0},
        {Message("by_rsp"), "", 0},
        {Message("by_rsp", {{"err_code", "3"}}), "Unknown error 3", 3},
        {Message("by_rsp", {{"err_code", "1"}}), "Unknown error 1", 1},
        {Message("hello_rsp"), "Expected command \"by_rsp\" but received \"hello_rsp\".", -1},
    };
    // No error texts are known for by_rsp, so any non-zero code gives "Unknown error N", while a
    // missing err_code passes. The request is a bare "by" with no lines in every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        Platform.PushMessage(c.Body);
        int32_t code = 0;
        EXPECT_EQ(ErrorOf([&] { Client->Bye(); }, &code), c.Message);
        EXPECT_EQ(code, c.Code);
        TKAVUXML m;
        LastRequest(m);
        EXPECT_EQ(m.Command, "by");
        EXPECT_EQ(m.Count(), 0);
    }
}

TEST_F(KAVUSessionTest, InquireLinkOnAnInactiveEngineSendsNothing) {
    // An inactive engine answers false without touching the platform.
    EXPECT_FALSE(Client->InquireLink());
    EXPECT_EQ(Platform.RequestCount(), 0);
}

TEST_F(KAVUSessionTest, InquireLinkAnswers) {
    // This test opens the engine, with the platform connecting back after it answers.
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbAfterAnswer;
    Client->Open();
    struct {
        TScriptedAnswer Answer;
        bool Result;
    } cases[] = {
        {{200, Message("inq_rsp")}, true},
        {{200, Message("inq_rsp", {{"err_code", "5"}})}, true},
        {{200, Message("hello_rsp")}, false},
        {{200, Message("nak", {{"err_code", "4"}})}, false},
        {{500, ""}, false},
        {{200, "<message command=\"inq_rsp\"><open>"}, false},
    };
    // InquireLink reports failures as false instead of throwing: an inq_rsp that parses counts
    // whatever its err_code, while a wrong command, a nak, an HTTP 500 or unreadable XML give
    // false. Each call sends exactly one inquire_link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer.Body);
        Platform.Push(c.Answer);
        const int before = Platform.RequestCount();
        EXPECT_EQ(Client->InquireLink(), c.Result);
        EXPECT_EQ(Platform.RequestCount(), before + 1);
        EXPECT_EQ(Platform.Requests().back().Body, Message("inquire_link"));
    }
    WaitPastMs(Client->LastActivity()); // the last stamp is not this exchange's
    // Taken after the wait, so a stamp at or after it can only come from the next exchange.
    const int64_t before = MonotonicMs();
    EXPECT_TRUE(Client->InquireLink());
    EXPECT_GE(Client->LastActivity(), before);
    EXPECT_GT(Client->LastActivity(), 0);
}

} // namespace
