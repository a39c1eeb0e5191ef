/*
 * Tests how the client turns a send request into a "send" message on the wire and how it reads the
 * platform's answer. Each fixture test starts from an opened engine whose hello gave id 100, so
 * SMS ids continue from 101 and MMS ids from 2^32 + 101. Every exchange queues the platform's
 * answer with PushMessage before the client call that consumes it, and LastRequest then parses
 * what the platform received. The last tests cover the alias rule and the protocol's date text,
 * which the send message uses for expiration and delivery.
 */
#include <tuple>

#include "protocol/KAVUDates.h"
#include "protocol/tests/EngineFixture.h"

using namespace kavutest;

namespace {

// 2^32, the distance of the MMS id counter above the SMS one: after a hello with id 100 the next
// SMS id is 101 and the next MMS id 4294967397.
constexpr uint64_t k2p32 = 4294967296ull;

// The lines of a message with their attribute lists, as "name=value [a=1,b=2]".
std::vector<std::string> Lines(TKAVUXML& aMsg) {
    std::vector<std::string> r;
    for (int i = 0; i < aMsg.Count(); ++i) {
        std::string s = aMsg[i];
        // The line's attribute list is taken by index; a line gets brackets only when its list has
        // entries, so lines without attributes print bare.
        TStringList* a = aMsg.Attributes(i);
        if (a->Count() > 0) {
            s += " [";
            for (int k = 0; k < a->Count(); ++k)
                s += (k ? "," : "") + (*a)[k];
            s += "]";
        }
        r.push_back(s);
    }
    return r;
}

// The engine open against a platform whose hello gives id 100.
class KAVUSendTest : public TEngineTest {
protected:
    // Open runs the hello against the fake platform, so every test here begins with an active
    // engine and counters already past id 100.
    void SetUp() override {
        TEngineTest::SetUp();
        Open();
    }

    // The defaults give a valid text SMS to a 12-digit number. Zero dates, zero DCS and ESM and
    // empty strings make the client leave the matching elements out or write a placeholder, as
    // SmsFieldRules shows.
    struct TSms {
        std::string Phn = "420123456789", AppPhn, Content = "Hello";
        bool Binary = false;
        std::string BillKey, EvBillId, BillPhn;
        uint8_t DCS = 0, ESM = 0;
        TDateTime Expiration = 0, Delivery = 0;
        int32_t Flags = 0;
        bool MMS = false;
    };
    // Passes the fields in the order SendSMS takes them and returns the id the client gave the
    // message; the answer must already be queued.
    TMessageId Send(const TSms& s) {
        return Client->SendSMS(s.Phn, s.AppPhn, s.Content, s.Binary, s.BillKey, s.EvBillId,
                               s.BillPhn, s.DCS, s.ESM, s.Expiration, s.Delivery, s.Flags, s.MMS);
    }
    // Sends and gives the message as the platform received it.
    void SendAndRead(const TSms& s, TKAVUXML& aWire) {
        // A success answer is queued first, so the send completes and its request is the last one
        // the platform recorded.
        Platform.PushMessage(Message("snd_rsp", {{"err_code", "0"}}));
        Send(s);
        LastRequest(aWire);
    }
};

TEST_F(KAVUSendTest, SmsMessageOnTheWire) {
    TSms s;
    s.AppPhn = "1234";
    s.BillKey = "key\\1";
    s.EvBillId = "ev";
    s.BillPhn = "777";
    s.DCS = 245;
    s.ESM = 3;
    // Expiration carries 45 ms and delivery none, to show that milliseconds are written unpadded
    // after the seconds: 45 gives two digits, 0 gives one.
    s.Expiration = EncodeDate(2003, 8, 14) + EncodeTime(9, 5, 7, 45);
    s.Delivery = EncodeDate(2003, 8, 14) + EncodeTime(9, 5, 7, 0);
    s.Flags = -2;
    Platform.PushMessage(Message("snd_rsp", {{"err_code", "0"}}));
    const TMessageId id = Send(s);
    // Hello gave 100, so the first SMS id drawn is 101.
    EXPECT_EQ(id, 101);
    TKAVUXML m;
    LastRequest(m);
    EXPECT_EQ(m.Command, "send");
    EXPECT_EQ(m.TypeName, "type");
    EXPECT_EQ(m.TypeValue, "sms");
    // The element order is the client's, not the fields'. The billkey shows its backslash doubled
    // because message lines hold values in backslash-escaped form; the 12-digit msisdn is typed
    // msisdn and the 3-digit billing number open.
    EXPECT_EQ(Lines(m), (std::vector<std::string>{
                            "id=101",
                            "msisdn=420123456789 [type=msisdn]",
                            "appaddr=1234",
                            "flags=-2",
                            "expiration=03081409050745",
                            "delivery=0308140905070",
                            "billkey=key\\\\1",
                            "evbill-id=ev",
                            "billmsisdn=777 [type=open]",
                            "dcs=245",
                            "esm=3",
                            "content=Hello [coding=text]",
                        }));
}

TEST_F(KAVUSendTest, SmsFieldRules) {
    // An empty APP_ADDR setting gives no fallback, so an empty caller address leaves appaddr out.
    SetParam("APP_ADDR", "");
    struct {
        const char* Name;
        std::function<void(TSms&)> Change;
        std::string Element;  // looked up on the wire
        std::string Expected; // its value ("<none>": absent)
        std::string Attribute, AttributeValue;
    } cases[] = {
        {"15 characters", [](TSms& s) { s.Phn = std::string(15, '1'); }, "msisdn",
         std::string(15, '1'), "type", "msisdn"},
        {"16 characters", [](TSms& s) { s.Phn = std::string(16, '1'); }, "msisdn",
         std::string(16, '1'), "type", "alias"},
        {"bill alias", [](TSms& s) { s.BillPhn = std::string(16, '2'); }, "billmsisdn",
         std::string(16, '2'), "type", "alias"},
        {"no appaddr", [](TSms&) {}, "appaddr", "<none>", "", ""},
        {"no dates", [](TSms&) {}, "expiration", "-", "", ""},
        {"no delivery", [](TSms&) {}, "delivery", "-", "", ""},
        {"dcs 0", [](TSms&) {}, "dcs", "<none>", "", ""},
        {"esm 0", [](TSms&) {}, "esm", "<none>", "", ""},
        {"no billing", [](TSms&) {}, "billkey", "<none>", "", ""},
        {"flags", [](TSms& s) { s.Flags = 2; }, "flags", "2", "", ""},
        {"text", [](TSms& s) { s.Content = "Hello"; }, "content", "Hello", "coding", "text"},
        {"line break", [](TSms& s) { s.Content = "a\r\nb"; }, "content", "YQ0KYg==", "coding",
         "base64"},
        {"tab", [](TSms& s) { s.Content = "a\tb"; }, "content", "YQli", "coding", "base64"},
        {"above 127", [](TSms& s) { s.Content = "\xFC\xDF"; }, "content", "\xFC\xDF", "coding",
         "text"},
        {"binary",
         [](TSms& s) {
             s.Content = "\x01\x02\x03";
             s.Binary = true;
         },
         "content", "AQID", "coding", "base64"},
        {"binary text",
         [](TSms& s) {
             s.Content = "Hi";
             s.Binary = true;
         },
         "content", "SGk=", "coding", "base64"},
        {"backslash", [](TSms& s) { s.Content = "a\\b"; }, "content", "a\\b", "coding", "text"},
    };
    // Each case starts from a default TSms and changes at most one field, so every other element
    // stays as the defaults make it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSms s;
        c.Change(s);
        TKAVUXML m;
        SendAndRead(s, m);
        // Absence is checked by index, because Values returns an empty string for a missing
        // element and an empty one alike.
        if (c.Expected == "<none>") {
            EXPECT_EQ(m.IndexOfName(c.Element), -1);
            continue;
        }
        ASSERT_GE(m.IndexOfName(c.Element), 0);
        // Read-back values are in backslash-escaped form, so a backslash in the content comes back
        // doubled and Unescape makes it single again before the comparison.
        EXPECT_EQ(TKAVUXML::Unescape(m.Values(c.Element)), c.Expected);
        if (!c.Attribute.empty()) {
            EXPECT_EQ(m.AttributesOf(c.Element)->Values(c.Attribute), c.AttributeValue);
        }
    }
}

TEST_F(KAVUSendTest, AppAddressComesFromTheCallerOrTheSettings) {
    // The caller's address wins over the APP_ADDR setting, and only an empty one falls back to it.
    // With both empty appaddr is left out, which Values reports as an empty string.
    struct {
        std::string AppPhn, Setting, Expected;
    } cases[] = {{"", "999", "999"}, {"555", "999", "555"}, {"", "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.AppPhn + "/" + c.Setting);
        SetParam("APP_ADDR", c.Setting);
        TSms s;
        s.AppPhn = c.AppPhn;
        TKAVUXML m;
        SendAndRead(s, m);
        EXPECT_EQ(m.Values("appaddr"), c.Expected);
    }
}

TEST_F(KAVUSendTest, IdsComeFromTheirCounters) {
    TSms sms, mms;
    mms.MMS = true;
    TKAVUXML m;
    // The MMS goes first, so its id is 2^32 + 101 while the SMS counter still stands at 100.
    SendAndRead(mms, m);
    EXPECT_EQ(m.TypeValue, "mms");
    EXPECT_EQ(m.Values("id"), "4294967397"); // after hello with id 100
    SendAndRead(sms, m);
    EXPECT_EQ(m.Values("id"), "101");
    // GetIdCounter reports the last id drawn: the MMS counter stays at 2^32 + 101 after the SMS
    // send.
    EXPECT_EQ(Client->GetIdCounter(idMMS), k2p32 + 101);

    // From UINT64_MAX - 1 the next id is UINT64_MAX, whose 64-bit pattern read as the signed
    // TMessageId is -1, while the wire shows it unsigned.
    Client->SetIdCounter(idSMS, UINT64_MAX - 1);
    // An answer with no err_code counts as success.
    Platform.PushMessage(Message("snd_rsp"));
    EXPECT_EQ(Send(sms), -1); // ids are 64-bit patterns
    LastRequest(m);
    EXPECT_EQ(m.Values("id"), "18446744073709551615");
}

TEST_F(KAVUSendTest, AnswerErrors) {
    struct {
        std::string Body;
        std::string Message;
        int32_t Code;
    } cases[] = {
        {Message("snd_rsp", {{"err_code", "0"}}), "", 0},
        {Message("snd_rsp", {{"err_code", "400"}}), "400 Bad Request", 400},
        {Message("snd_rsp", {{"err_code", "399"}}), "Unknown error 399", 399},
        {Message("snd_rsp", {{"err_code", "404"}}), "404 Not Found", 404},
        {Message("snd_rsp", {{"err_code", "402"}}), "402 Unknown Response Code", 402},
        {Message("snd_rsp", {{"err_code", "413"}}), "413 Request Entity To Long", 413},
        {Message("snd_rsp", {{"err_code", "414"}}), "414 Request-URI Too Long. 256 Chars max", 414},
        {Message("snd_rsp", {{"err_code", "506"}}), "506 Unknown Response Code", 506},
        {Message("snd_rsp", {{"err_code", "57"}}), "Bad evnt billing id", 57},
        {Message("snd_rsp", {{"err_code", "80"}}),
         "PREPAID user has credit lower than BILL_THRESHOLD in DB.APPLICATIONS", 80},
        {Message("snd_rsp", {{"err_code", "4"}}), "Unknown error 4", 4},
        {Message("snd_rsp", {{"err_code", "-1"}}), "Unknown error -1", -1},
        {Message("snd_rsp", {{"err_code", "x"}}), "", 0},
        {Message("inq_rsp"), "Expected command \"snd_rsp\" but received \"inq_rsp\".", -1},
    };
    // Each err_code is looked up in the send's error table. Codes it lacks give "Unknown error N"
    // with N as the code, 0 and a non-number pass, and an answer of the wrong command fails with
    // code -1 whatever it holds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        Platform.PushMessage(c.Body);
        int32_t code = 0;
        // The thrown message and code come back through ErrorOf; an empty message with code 0
        // means the send succeeded.
        EXPECT_EQ(ErrorOf([&] { Send(TSms()); }, &code), c.Message);
        EXPECT_EQ(code, c.Code);
    }
}

TEST_F(KAVUSendTest, MissingNumberOrContentFailsBeforeSending) {
    // The request count proves that both checks run before anything is written to the platform,
    // even though each failed send still draws an id.
    const int before = Platform.RequestCount();
    TSms noPhn, noContent;
    noPhn.Phn = "";
    noContent.Content = "";
    EXPECT_THROW(Send(noPhn), EKAVUError);
    EXPECT_THROW(Send(noContent), EKAVUError);
    EXPECT_EQ(Platform.RequestCount(), before);
    EXPECT_EQ(Client->GetIdCounter(idSMS), 102u); // both ids used up
}

TEST_F(KAVUSendTest, MmsXmlMessageOnTheWire) {
    Platform.PushMessage(Message("snd_rsp", {{"err_code", "0"}, {"message-id", "mm-1"}}));
    std::string messageId = "old";
    // The to list is split at semicolons, trimmed and stripped of empty entries: the numeric entry
    // goes with domain plmn, the address entries, like the cc one, with domain smtp. The content
    // is an XML fragment whose attributes come through on the content element.
    const TMessageId id =
        Client->SendMMSXML("", " 123 ;a@b.c;;", "cc@x", "", "<content type=\"t\">short</content>",
                           "bk", "", std::string(16, '3'), messageId);
    // MMS-XML ids draw from the MMS counter, the first after hello being 2^32 + 101.
    EXPECT_EQ(id, static_cast<TMessageId>(k2p32 + 101));
    // The answer's message-id element replaces the out parameter's old value.
    EXPECT_EQ(messageId, "mm-1");
    TKAVUXML m;
    LastRequest(m);
    EXPECT_EQ(m.Command, "send");
    EXPECT_EQ(m.TypeValue, "mms-xml");
    EXPECT_EQ(Lines(m), (std::vector<std::string>{
                            "id=4294967397",
                            "dst=123 [type=to,domain=plmn]",
                            "dst=a@b.c [type=to,domain=smtp]",
                            "dst=cc@x [type=cc,domain=smtp]",
                            "delivery=",
                            "billkey=bk",
                            "billmsisdn=3333333333333333 [type=alias]",
                            "content=short [type=t]",
                        }));
    // Lines shows an empty delivery the same whether it was written as a start and end tag pair or
    // self-closed, so the raw body is searched for the pair form.
    EXPECT_NE(Platform.Requests().back().Body.find("<delivery></delivery>"), std::string::npos);
}

TEST_F(KAVUSendTest, MmsXmlSourcesAndAnswers) {
    struct {
        std::string From, Setting;
        std::vector<std::string> Sources;
    } cases[] = {
        {"", "\t9 ; x@y ", {"src=9 [type=from,domain=plmn]", "src=x@y [type=from,domain=smtp]"}},
        {"5", "9", {"src=5 [type=from,domain=plmn]"}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.From + "/" + c.Setting);
        SetParam("APP_ADDR", c.Setting);
        Platform.PushMessage(Message("snd_rsp"));
        std::string messageId = "old";
        Client->SendMMSXML(c.From, "1", "", "", "", "", "", "", messageId);
        EXPECT_EQ(messageId, ""); // no message-id in the answer
        TKAVUXML m;
        LastRequest(m);
        std::vector<std::string> sources;
        for (const std::string& l : Lines(m))
            if (l.rfind("src=", 0) == 0)
                sources.push_back(l);
        EXPECT_EQ(sources, c.Sources);
    }
}

TEST_F(KAVUSendTest, MmsXmlFailuresKeepTheMessageId) {
    std::string messageId = "old";
    const int before = Platform.RequestCount();
    int32_t code = 0;
    // Content "<a>" is not well-formed, so the call fails with code -1 and the format error before
    // any request; only the prefix is compared, since the rest quotes the text where reading
    // stopped.
    EXPECT_EQ(
        ErrorOf([&] { Client->SendMMSXML("", "1", "", "", "<a>", "", "", "", messageId); }, &code)
            .rfind("Bad XML format near", 0),
        0u);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(Platform.RequestCount(), before);
    // Error 53 fails the call even though the answer carries a message-id, and the out parameter
    // keeps its old value.
    Platform.PushMessage(Message("snd_rsp", {{"err_code", "53"}, {"message-id", "m"}}));
    EXPECT_EQ(ErrorOf([&] { Client->SendMMSXML("", "1", "", "", "", "", "", "", messageId); }),
              "User has no credit");
    EXPECT_EQ(messageId, "old");
    EXPECT_EQ(Client->GetIdCounter(idMMS), k2p32 + 102); // both ids used up
}

TEST_F(KAVUSendTest, InactiveEngineRefusesToSend) {
    // After Close both send paths refuse with the same text, and the request count shows nothing
    // reached the platform.
    Client->Close();
    const int before = Platform.RequestCount();
    std::string messageId;
    EXPECT_EQ(ErrorOf([&] { Send(TSms()); }), "Connection is inactive");
    EXPECT_EQ(ErrorOf([&] { Client->SendMMSXML("", "1", "", "", "", "", "", "", messageId); }),
              "Connection is inactive");
    EXPECT_EQ(Platform.RequestCount(), before);
}

TEST(KAVUSendRules, IsAliasCountsCharacters) {
    // Only the length counts: 16 or more characters make an alias, whatever the characters are.
    EXPECT_FALSE(TKAVUClient::IsAlias(""));
    EXPECT_FALSE(TKAVUClient::IsAlias(std::string(15, 'x')));
    EXPECT_TRUE(TKAVUClient::IsAlias(std::string(16, 'x')));
}

TEST(KAVUDates, FormatProtocolDate) {
    const TDateTime day = EncodeDate(2003, 8, 14);
    struct {
        TDateTime Value;
        const char* Text;
    } cases[] = {
        {0, "-"},
        {day + EncodeTime(9, 5, 7, 45), "03081409050745"},
        {day + EncodeTime(9, 5, 7, 0), "0308140905070"},
        {day + EncodeTime(23, 59, 59, 999), "030814235959999"},
        {EncodeDate(2010, 1, 2), "1001020000000"},
    };
    // The text is two-digit year, month, day, hour, minute and second, then the milliseconds
    // unpadded: 9:05:07.045 ends in 09050745, the same time with 0 ms in 0905070, and 999 ms adds
    // three digits. Zero gives "-".
    for (const auto& c : cases)
        EXPECT_EQ(FormatProtocolDate(c.Value), c.Text) << c.Text;
}

TEST(KAVUDates, ParseProtocolDate) {
    struct {
        const char* Text;
        TDateTime Value;
    } cases[] = {
        {"", 0},
        {"040229235959", EncodeDate(2004, 2, 29) + EncodeTime(23, 59, 59, 0)},
        {"041329120000", EncodeTime(12, 0, 0, 0)}, // month 13: the time of day alone
        {"030229120000", EncodeTime(12, 0, 0, 0)}, // no 29 February in 2003
        {"040229", EncodeDate(2004, 2, 29)},
        {"0402", 0},
        {"ab0101120000", EncodeTime(12, 0, 0, 0)},
        {"040101126000", EncodeDate(2004, 1, 1)},
        {"99123123595", EncodeDate(2099, 12, 31)}, // a missing pair fails the time
    };
    // Parsing takes six digit pairs. An impossible date, such as month 13 or 29 February outside a
    // leap year, or a non-digit year leaves the time of day alone; an impossible time, such as
    // minute 60, or a cut-short last pair leaves the date alone; fewer characters than a date give
    // 0. Two-digit years read as 20yy, so 99 gives 2099.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(ParseProtocolDate(c.Text), c.Value) << c.Text;
}

// A date-time is a fraction of a day: no second of a day may come back a second early, on
// a date far from the epoch as near it, whether built here or read from the wire.
TEST(KAVUDates, EverySecondOfADayRoundTrips) {
    // One day at the start of the century, a leap day, and the last day a two-digit year reaches.
    for (const auto& [y, m, d] :
         {std::tuple{2000, 1, 1}, std::tuple{2004, 2, 29}, std::tuple{2099, 12, 31}}) {
        const TDateTime day = EncodeDate(y, m, d);
        const std::string date = Format("%.2d%.2d%.2d", y % 100, m, d);
        int wrong = 0;
        // Each of the 86400 seconds is both built with EncodeTime and parsed from its wire text,
        // and both must format back as that text plus "0" for zero milliseconds.
        for (int s = 0; s < 86400; ++s) {
            const std::string wire = date + Format("%.2d%.2d%.2d", s / 3600, s / 60 % 60, s % 60);
            const std::string built =
                FormatProtocolDate(day + EncodeTime(s / 3600, s / 60 % 60, s % 60, 0));
            const std::string read = FormatProtocolDate(ParseProtocolDate(wire));
            // Only the first three misses of a day are reported, to keep the output short, but
            // every miss is counted.
            if ((built != wire + "0" || read != wire + "0") && ++wrong <= 3)
                ADD_FAILURE() << wire << ": built " << built << ", read back " << read;
        }
        EXPECT_EQ(wrong, 0) << date;
    }
}

} // namespace
