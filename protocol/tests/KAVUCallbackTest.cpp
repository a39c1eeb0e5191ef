// The callback server: checks, statuses and connection handling of each request, every
// callback command with its event and answer, and callbacks that meet a running request or
// an opening session.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/tests/TestSupport.h"
#include "protocol/tests/EngineFixture.h"

using namespace std::string_literals;
using namespace kavutest;
using httptest::RawRequest;

namespace {

// A callback as the platform writes it.
std::string Callback(const std::string& aRoot, const std::string& aElements = "") {
    // The caller supplies the root attributes and the element text, with any CR LF between
    // elements. Only the line break after the opening tag is added here.
    return XMLHead + "<message " + aRoot + ">\r\n" + aElements + "</message>";
}

// InquireLink is the callback that the server answers 200 whenever it serves a request. The tests
// send it to show that a connection or session still works.
const std::string InquireLink = Callback("command=\"inquire_link\"");
// The exact body that the engine returns for inquire_link, built with the same Wire helper as the
// other expected answers.
const std::string InquireAnswer = Wire("command=\"inq_rsp\"");

// One answer as read from a raw connection.
struct THttpAnswer {
    // Status stays 0 when no blank line ends the header block, or when the status line is too
    // short to hold a code.
    int Status = 0; // 0: no answer
    std::string StatusLine;
    TIdHeaderList Headers;
    std::string HeaderBlock; // the header lines as received, each ending in CR LF
    std::string Body;
};

// Splits a raw HTTP answer at its first blank line. No Content-Length is used, so Body is
// everything after that line. For "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", the
// result is Status 401, HeaderBlock "Content-Length: 0\r\n", one header, and an empty Body.
THttpAnswer ParseAnswer(const std::string& aRaw) {
    THttpAnswer r;
    size_t end = aRaw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    size_t eol = aRaw.find("\r\n");
    r.StatusLine = aRaw.substr(0, eol);
    if (r.StatusLine.size() >= 12)
        r.Status = StrToIntDef(r.StatusLine.substr(9, 3), 0);
    // The +2 keeps the CR LF of the last header line, so HeaderBlock can be compared with the
    // header text that the traffic log records.
    r.HeaderBlock = aRaw.substr(eol + 2, end + 2 - (eol + 2));
    size_t pos = eol + 2;
    // Each header line goes into Headers, so a header can be looked up by name with Values.
    while (pos < end) {
        size_t next = aRaw.find("\r\n", pos);
        r.Headers.Add(aRaw.substr(pos, next - pos));
        pos = next + 2;
    }
    r.Body = aRaw.substr(end + 4);
    return r;
}

// Records every event as one line of text; the handlers run in the connection's thread.
class TCallbackTest : public TEngineTest {
protected:
    // Every handler turns its arguments into one text line in FEvents. A test then compares the
    // whole list of events that one callback produced.
    void SetUp() override {
        TEngineTest::SetUp();
        TKAVUClient& c = *Client;
        c.OnReceive = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId, const std::string& aPhn,
                             const std::string& aAppPhn, uint8_t aDCS, uint8_t aESM, bool aBinary,
                             const std::string& aContent, TDateTime aSCTS) {
            // An absent date prints as "1899-12-30", which the cases use as the sign that no date
            // was read.
            Record("receive " + IdToStr(aId) + " phn=" + aPhn + " app=" + aAppPhn +
                   " dcs=" + std::to_string(aDCS) + " esm=" + std::to_string(aESM) +
                   " bin=" + std::to_string(aBinary) + " content=[" + aContent +
                   "] scts=" + DateTimeToStr(aSCTS));
        };
        c.OnReceiveWAP = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId,
                                const std::string& aPhn, const std::string& aHttpHeader,
                                const std::string& aContent, std::string& aRespContentType,
                                bool& aBinary, std::string& aRespContent) {
            Record("wap " + IdToStr(aId) + " phn=" + aPhn + " header=[" + aHttpHeader +
                   "] content=[" + aContent + "]");
            // The test thread can change the WAP answer through SetWapAnswer while this handler
            // runs in a connection thread, so the handler reads it under the same lock.
            std::lock_guard<std::mutex> g(FLock);
            aRespContentType = WapType;
            aBinary = WapBinary;
            aRespContent = WapContent;
        };
        c.OnReceiveMMSXML = [this](TKAVUClient*, TIdPeerThread&, const std::string& aId,
                                   const std::string& aFrom, const std::string& aTo,
                                   const std::string& aCC, const std::string& aBCC,
                                   const std::string& aContent) {
            Record("mms-xml " + aId + " from=" + aFrom + " to=" + aTo + " cc=" + aCC +
                   " bcc=" + aBCC + " content=[" + aContent + "]");
        };
        c.OnError = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId, const std::string& aType,
                           int32_t aErrCode) {
            Record("error " + IdToStr(aId) + " type=" + aType +
                   " code=" + std::to_string(aErrCode));
        };
        // When FailAccepted is set, the handler throws before it records anything, which tests how
        // the server answers a failing handler. The suffixes show whether the session was active
        // and whether a request of the test was running when the callback was dispatched.
        c.OnAccepted = [this](TKAVUClient* Sender, TIdPeerThread&, TMessageId aId,
                              const std::string& aPhn, int32_t aErrCode) {
            if (FailAccepted.load())
                throw Exception("Handler failed");
            Record("accepted " + IdToStr(aId) + " phn=" + aPhn +
                   " code=" + std::to_string(aErrCode) + (Sender->Active() ? "" : " (inactive)") +
                   (InRequest.load() ? " (in request)" : ""));
        };
        c.OnReceipt = [this](TKAVUClient*, TIdPeerThread&, TMessageId aId, const std::string& aPhn,
                             TDateTime aSCTS, TDateTime aDelivered) {
            Record("receipt " + IdToStr(aId) + " phn=" + aPhn + " scts=" + DateTimeToStr(aSCTS) +
                   " delivered=" + DateTimeToStr(aDelivered));
        };
        c.OnReceiptMMS = [this](TKAVUClient*, TIdPeerThread&, const std::string& aId,
                                const std::string& aPhn) {
            Record("receipt-mms " + aId + " phn=" + aPhn);
        };
    }

    void TearDown() override {
        // The handlers use this fixture's members, which go before the engine: end the
        // session, and with it the callback threads, first.
        Client->Close();
    }

    // The text of the first traffic entry on aChannel; empty when there is none.
    std::string TrafficText(uint8_t aChannel) {
        // Only the first entry on the channel is returned. Callers clear the traffic, or use a
        // fresh session, before they look.
        for (const TLogEntry& e : Traffic())
            if (e.Channel == aChannel)
                return e.Text;
        return std::string();
    }

    void Record(const std::string& aLine) {
        std::lock_guard<std::mutex> g(FLock);
        FEvents.push_back(aLine);
    }
    // Swapping out the list returns the events and leaves an empty list behind, so each case sees
    // only the events of its own callback.
    std::vector<std::string> TakeEvents() {
        std::lock_guard<std::mutex> g(FLock);
        std::vector<std::string> r;
        r.swap(FEvents);
        return r;
    }
    // Sets what the WAP handler hands back for the following callbacks, under the lock that the
    // handler reads with.
    void SetWapAnswer(const std::string& aType, bool aBinary, const std::string& aContent) {
        std::lock_guard<std::mutex> g(FLock);
        WapType = aType;
        WapBinary = aBinary;
        WapContent = aContent;
    }

    // Both flags are atomic because the accepted handler reads them in a connection thread while
    // the test thread sets them.
    std::atomic<bool> FailAccepted{false};
    std::atomic<bool> InRequest{false};

private:
    std::mutex FLock;
    std::vector<std::string> FEvents;
    std::string WapType;
    bool WapBinary = false;
    std::string WapContent;
};

// One callback body together with the exact HTTP status, answer body and event lines that it must
// produce.
struct TCommandCase {
    const char* Name;
    std::string Body;
    int Status;
    std::string Answer;              // the body of the answer, exactly
    std::vector<std::string> Events; // what the handlers saw
};

// Every case checks a fixed set of things. The status line is either "200 OK" or "500 Internal
// Server Error". A 200 answer has the XML Content-Type and a 500 has text/html. The Server header
// is checked, the body must match exactly, and the list of events is compared. Each case that ends
// in 500 raises no event, so no handler ran for it.
TEST_F(TCallbackTest, EveryCommandRaisesItsEventAndIsAnsweredExactly) {
    OpenSession();
    SetWapAnswer("text/html", false, "<head>Hello</head>");
    // The receive, error and receipt cases all need a type attribute. A root that has only an
    // action, or no type at all, fails with "Type parameter is missing". A type that the command
    // does not know fails with "Bad type value".
    const std::string sms = "command=\"receive\" type=\"sms\"";
    // In the cases, a numeric id is echoed in the answer as it was received ("0042"), while the
    // event carries the number. Accepted echoes the number instead ("007" becomes 7). A bad or
    // missing id becomes 0, and a receive without an id sends no id element back. dcs and esm
    // outside 0-255 fail with "Range check error". Content needs a coding attribute spelled
    // exactly "text" or "base64". Dates such as "040229235959" read as 2004-02-29 23:59:59. A
    // month of 13 leaves only the time.
    const TCommandCase cases[] = {
        {"receive sms, text",
         Callback(sms, "<id>42</id>\r\n<msisdn>+420123</msisdn>\r\n<appaddr>1234</appaddr>\r\n"
                       "<dcs>245</dcs>\r\n<receive_date>040229235959</receive_date>\r\n"
                       "<content coding=\"text\"> a\\b &amp; c\r\nd </content>\r\n"),
         200,
         Wire("command=\"rcv_rsp\" type=\"sms\"", {"<id>42</id>"}),
         {"receive 42 phn=+420123 app=1234 dcs=245 esm=0 bin=0 content=[ a\\b & c\r\nd ] "
          "scts=2004-02-29 23:59:59"}},
        {"receive sms, base64, id kept as received",
         Callback(sms, "<id>0042</id>\r\n<esm>3</esm>\r\n"
                       "<content coding=\"base64\">AAECAwQFBgcICQoLDA0ODw==</content>\r\n"),
         200,
         Wire("command=\"rcv_rsp\" type=\"sms\"", {"<id>0042</id>"}),
         {"receive 42 phn= app= dcs=0 esm=3 bin=1 content=[" +
          "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"s +
          "] scts=1899-12-30"}},
        {"receive sms without id",
         Callback(sms, "<content coding=\"text\">x</content>\r\n"),
         200,
         Wire("command=\"rcv_rsp\" type=\"sms\""),
         {"receive 0 phn= app= dcs=0 esm=0 bin=0 content=[x] scts=1899-12-30"}},
        {"dcs 256",
         Callback(sms, "<dcs>256</dcs>\r\n<content coding=\"text\">x</content>\r\n"),
         500,
         "Range check error",
         {}},
        {"dcs -1",
         Callback(sms, "<dcs>-1</dcs>\r\n<content coding=\"text\">x</content>\r\n"),
         500,
         "Range check error",
         {}},
        {"esm -1",
         Callback(sms, "<esm>-1</esm>\r\n<content coding=\"text\">x</content>\r\n"),
         500,
         "Range check error",
         {}},
        {"no content", Callback(sms, "<id>1</id>\r\n"), 500, "Bad coding parameter", {}},
        {"content without coding",
         Callback(sms, "<content>x</content>\r\n"),
         500,
         "Bad coding parameter",
         {}},
        {"coding in other letter case",
         Callback(sms, "<content coding=\"Text\">x</content>\r\n"),
         500,
         "Bad coding parameter",
         {}},
        {"receive with action",
         Callback("command=\"receive\" action=\"sms\""),
         500,
         "Type parameter is missing",
         {}},
        {"receive without type",
         Callback("command=\"receive\""),
         500,
         "Type parameter is missing",
         {}},
        {"receive mms", Callback("command=\"receive\" type=\"mms\""), 500, "Bad type value", {}},
        {"receive wap",
         Callback("command=\"receive\" type=\"wap\"",
                  "<id>7</id>\r\n<msisdn>+420555</msisdn>\r\n"
                  "<http-header>Accept: */*\r\nX-A: 1</http-header>\r\n<content>q=1</content>\r\n"),
         200,
         Wire("command=\"rcv_rsp\" type=\"wap\"",
              {"<content_type>text/html</content_type>",
               "<content type=\"text\">&lt;head&gt;Hello&lt;/head&gt;</content>", "<id>7</id>"}),
         {"wap 7 phn=+420555 header=[Accept: */*\r\nX-A: 1] content=[q=1]"}},
        {"receive mms-xml",
         Callback("command=\"receive\" type=\"mms-xml\"",
                  "<id>m-1</id>\r\n<src type=\"from\">+420111</src>\r\n"
                  "<dst type=\"to\">+420222</dst>\r\n<dst type=\"to\">+420333</dst>\r\n"
                  "<dst type=\"cc\">+420444</dst>\r\n<dst type=\"bcc\"></dst>\r\n"
                  "<dst>+420999</dst>\r\n<group><dst type=\"to\">+420000</dst></group>\r\n"
                  "<content type=\"multipart\"><part id=\"1\">Hi &amp; bye</part></content>\r\n"
                  "<content>second</content>\r\n"),
         200,
         Wire("command=\"rcv_rsp\" type=\"mms-xml\"", {"<id>m-1</id>"}),
         {"mms-xml m-1 from=+420111 to=+420222;+420333 cc=+420444 bcc= content=[<content "
          "type=\"multipart\">\r\n<part id=\"1\">Hi &amp; bye</part>\r\n</content>]"}},
        {"error sms",
         Callback("command=\"error\" type=\"sms\"", "<id>12</id><err_code>3</err_code>"),
         200,
         Wire("command=\"err_rsp\"", {"<id>12</id>"}),
         {"error 12 type=sms code=3"}},
        {"error wap, bad id and code",
         Callback("command=\"error\" type=\"wap\"", "<id>zz</id><err_code>z</err_code>"),
         200,
         Wire("command=\"err_rsp\"", {"<id>0</id>"}),
         {"error 0 type=wap code=0"}},
        {"error mms",
         Callback("command=\"error\" type=\"mms\"", "<id>1</id>"),
         500,
         "Bad type value",
         {}},
        {"error without type",
         Callback("command=\"error\"", "<id>1</id>"),
         500,
         "Type parameter is missing",
         {}},
        {"accepted without type",
         Callback("command=\"accepted\"",
                  "<id>007</id><msisdn>+420666</msisdn><err_code>5</err_code>"),
         200,
         Wire("command=\"acc_rsp\"", {"<id>7</id>"}),
         {"accepted 7 phn=+420666 code=5"}},
        {"accepted without id",
         Callback("command=\"accepted\" type=\"anything\""),
         200,
         Wire("command=\"acc_rsp\"", {"<id>0</id>"}),
         {"accepted 0 phn= code=0"}},
        {"receipt sms",
         Callback("command=\"receipt\" type=\"sms\"",
                  "<id>99</id><msisdn>+420777</msisdn><submit_Date>040229235959</submit_Date>"),
         200,
         Wire("command=\"rec_rsp\" type=\"sms\"", {"<id>99</id>"}),
         {"receipt 99 phn=+420777 scts=2004-02-29 23:59:59 delivered=1899-12-30"}},
        {"receipt sms, month 13, bad id",
         Callback("command=\"receipt\" type=\"sms\"",
                  "<id>abc</id><submit_Date>041301120000</submit_Date>"
                  "<done_date>040301000001</done_date>"),
         200,
         Wire("command=\"rec_rsp\" type=\"sms\"", {"<id>0</id>"}),
         {"receipt 0 phn= scts=1899-12-30 12:00:00 delivered=2004-03-01 00:00:01"}},
        {"receipt mms",
         Callback("command=\"receipt\" type=\"mms\"", "<id>abc</id><msisdn>1</msisdn>"),
         200,
         Wire("command=\"rec_rsp\" type=\"mms\"", {"<id>abc</id>"}),
         {"receipt-mms abc phn=1"}},
        {"receipt other type",
         Callback("command=\"receipt\" type=\"wap\""),
         500,
         "Bad type value",
         {}},
        {"receipt without type",
         Callback("command=\"receipt\""),
         500,
         "Type parameter is missing",
         {}},
        {"inquire_link",
         Callback("command=\"inquire_link\" type=\"x\"", "<id>5</id>"),
         200,
         InquireAnswer,
         {}},
        {"unknown command", Callback("command=\"hello\""), 500, "Bad command", {}},
        {"not a message", "hello", 500, "Bad command", {}},
        {"malformed",
         Callback("command=\"receive\" type=\"sms\"", "<id>1</message>"),
         500,
         "Bad XML format near \"1\"",
         {}},
    };
    // For mms-xml, the "to" recipients are joined with ';'. A dst without a type, or one inside a
    // group, is skipped. Only the first content reaches the handler, written out again with CR LF.
    // Receipt sms reads submit_Date and done_date. Receipt mms keeps a text id. A body that is not
    // a message, or an unknown command, gets "Bad command".
    for (const TCommandCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCallbackAnswer a = Platform.PostCallback(c.Body);
        EXPECT_EQ(a.Status, c.Status) << a.Error;
        EXPECT_EQ(a.StatusLine,
                  c.Status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(a.Body, c.Answer);
        EXPECT_EQ(a.Headers.Values("Content-Type"),
                  c.Status == 200 ? "text/xml charset=utf-8" : "text/html");
        EXPECT_EQ(a.Headers.Values("Server"), "KAVU component library 1.00");
        EXPECT_EQ(TakeEvents(), c.Events);
    }
}

TEST_F(TCallbackTest, WapAnswers) {
    OpenSession();
    // All three cases post the same callback, and only the handler's answer changes between them.
    const std::string wap = Callback("command=\"receive\" type=\"wap\"", "<id>8</id>");
    struct {
        const char* Name;
        std::string Type;
        bool Binary;
        std::string Content;
        int Status;
        std::string Answer;
    } cases[] = {
        {"binary", "application/octet-stream", true, "\x00\x01\x02"s, 200,
         Wire("command=\"rcv_rsp\" type=\"wap\"",
              {"<content_type>application/octet-stream</content_type>",
               "<content type=\"base64\">AAEC</content>", "<id>8</id>"})},
        {"text without content type", "", false, "line1\r\nline2\\", 200,
         Wire("command=\"rcv_rsp\" type=\"wap\"",
              {"<content type=\"text\">line1\r\nline2\\</content>", "<id>8</id>"})},
        {"no content", "text/html", false, "", 500, "WAP response content is empty"},
    };
    // Binary content goes back as base64 content. An empty content type leaves out the
    // content_type element. Text content goes back with its CR LF and backslash unescaped. Empty
    // content is answered 500 even though the handler ran.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetWapAnswer(c.Type, c.Binary, c.Content);
        const TCallbackAnswer a = Platform.PostCallback(wap);
        EXPECT_EQ(a.Status, c.Status) << a.Error;
        EXPECT_EQ(a.Body, c.Answer);
        // The event is recorded in every case, including the 500, so the failure comes after the
        // handler, from the content it returned.
        EXPECT_EQ(TakeEvents(), std::vector<std::string>{"wap 8 phn= header=[] content=[]"});
    }
}

// With no WAP handler, the answer is the same 500 as for a handler that returns empty content.
TEST_F(TCallbackTest, WapWithoutHandlerFails) {
    Client->OnReceiveWAP = nullptr;
    OpenSession();
    const TCallbackAnswer a =
        Platform.PostCallback(Callback("command=\"receive\" type=\"wap\"", "<id>8</id>"));
    EXPECT_EQ(a.Status, 500);
    EXPECT_EQ(a.Body, "WAP response content is empty");
}

// The exception's message becomes the body of the 500 answer. The next callback on the same
// session is still served 200.
TEST_F(TCallbackTest, HandlerFailureIsAnswered500AndTheNextIsServed) {
    OpenSession();
    FailAccepted = true;
    TCallbackAnswer a = Platform.PostCallback(Callback("command=\"accepted\"", "<id>1</id>"));
    EXPECT_EQ(a.Status, 500);
    EXPECT_EQ(a.Body, "Handler failed");
    FailAccepted = false;
    a = Platform.PostCallback(InquireLink);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, InquireAnswer);
}

// A command with no handler installed is still answered 200, with the same body as when a handler
// is present.
TEST_F(TCallbackTest, EventsWithoutHandlersAreAnswered) {
    Client->OnReceive = nullptr;
    Client->OnReceiptMMS = nullptr;
    OpenSession();
    TCallbackAnswer a = Platform.PostCallback(Callback(
        "command=\"receive\" type=\"sms\"", "<id>3</id><content coding=\"text\">x</content>"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, Wire("command=\"rcv_rsp\" type=\"sms\"", {"<id>3</id>"}));
    a = Platform.PostCallback(Callback("command=\"receipt\" type=\"mms\"", "<id>z</id>"));
    EXPECT_EQ(a.Body, Wire("command=\"rec_rsp\" type=\"mms\"", {"<id>z</id>"}));
}

// ---------------------------------------------------------------------------
// The HTTP side, on raw connections

using httptest::TRawClient;

class TCallbackHttpTest : public TCallbackTest {
protected:
    void SetUp() override {
        TCallbackTest::SetUp();
        // Two addresses without ports; the fake connects from the second one.
        SetParam("GP_IP_GP_XA", "127.0.0.3;127.0.0.1");
        OpenSession();
        // The port is read from the running server, because it is only known once the session is
        // open.
        Port = Client->HttpServer().ActiveBindings().at(0).Port;
        // The fake's callback connection holds the one slot: raw connections take it.
        Platform.DisconnectCallback();
    }
    // A request with the content type that the server accepts, so that only the body and the
    // Connection header vary.
    std::string Post(const std::string& aBody, const std::string& aConnection = "keep-alive") {
        return RawRequest("POST", "/cb", aBody, "text/xml charset=utf-8", aConnection);
    }

    // Sends aRequest on a new connection from aLocalIP and reads the answer into aAnswer
    // (Status 0 when none came). A connection that the server closes at once, its one slot
    // not yet free, is tried again.
    std::unique_ptr<TRawClient> Connect(const std::string& aRequest, THttpAnswer& aAnswer,
                                        const std::string& aLocalIP = "127.0.0.1") {
        // A connection that gets no answer, or whose send fails, is dropped and replaced by a new
        // one until kWaitMs has passed. The continue still goes through the deadline check, so a
        // server that never answers cannot hold the loop forever.
        const int64_t deadline = MonotonicMs() + kWaitMs;
        std::unique_ptr<TRawClient> s;
        do {
            s = std::make_unique<TRawClient>(Port, aLocalIP);
            if (!s->Send(aRequest))
                continue;
            const std::string raw = s->ReadResponse();
            if (!raw.empty()) {
                aAnswer = ParseAnswer(raw);
                return s;
            }
        } while (MonotonicMs() < deadline);
        // Nothing came in time: the caller sees Status 0 and gets back the last connection it
        // tried.
        aAnswer = THttpAnswer();
        return s;
    }
    // For a one-off request. The connection is dropped when the function returns, which frees the
    // slot for the next caller.
    THttpAnswer Serve(const std::string& aRequest, const std::string& aLocalIP = "127.0.0.1") {
        THttpAnswer a;
        Connect(aRequest, a, aLocalIP);
        return a;
    }

    uint16_t Port = 0; // of the callback server
};

TEST_F(TCallbackHttpTest, CallerCheck) {
    const struct {
        const char* From;
        int Status;
    } cases[] = {{"127.0.0.1", 200}, {"127.0.0.3", 200}, {"127.0.0.2", 401}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.From);
        ClearTraffic();
        // A stamp is taken before the request, so that an update made by the refusal would show.
        const int64_t before = Client->LastActivity();
        WaitPastMs(before); // a stamp that the refusal took would differ from it
        const THttpAnswer a = Serve(Post(InquireLink), c.From);
        EXPECT_EQ(a.Status, c.Status);
        if (c.Status == 401) {
            EXPECT_EQ(a.StatusLine, "HTTP/1.1 401 Unauthorized");
            EXPECT_EQ(a.Body, "");
            EXPECT_EQ(a.Headers.Values("Content-Length"), "0");
            // Only the request is logged; a refusal leaves the activity stamp alone.
            EXPECT_EQ(Channels(), "jrb");
            EXPECT_EQ(Client->LastActivity(), before);
        } else {
            EXPECT_EQ(a.Body, InquireAnswer);
            // The answer's body is logged only after the answer went out, so the test waits for
            // that channel before it reads the full log.
            EXPECT_TRUE(WaitChannel(chCallbackResponseBody));
            EXPECT_EQ(Channels(), "jrbiqa");
        }
    }
}

// A caller outside the list that connects first neither takes the one slot nor counts as
// the platform's callback connection; it is answered 401 and closed.
TEST_F(TCallbackTest, OutsideCallerNeverTakesTheSlot) {
    SetParam("GP_IP_GP_XA", "127.0.0.1");
    std::unique_ptr<httptest::TRawClient> outsider;
    Platform.OnHello = [&] {
        const std::string a = CallbackAddress();
        outsider = std::make_unique<httptest::TRawClient>(
            static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))), "127.0.0.2");
    };
    OpenSession();
    ASSERT_NE(outsider, nullptr);
    EXPECT_EQ(Client->HttpServer().ConnectionCount(), 1);
    const TCallbackAnswer a = Platform.PostCallback(InquireLink);
    EXPECT_EQ(a.Status, 200) << a.Error;
    // The fake connected back exactly once and was served, so the outsider's earlier connection
    // did not stop it.
    EXPECT_EQ(Platform.CallbackConnects(), 1);
    ASSERT_TRUE(outsider->Send(RawRequest("POST", "/cb", InquireLink)));
    EXPECT_EQ(ParseAnswer(outsider->ReadResponse()).Status, 401);
    // After the 401, the server closes the outsider's connection.
    EXPECT_TRUE(outsider->WaitClosed());
    Client->Close();

    // Alone, it is no callback connection at all.
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbNone;
    Client->SetGPHTTPConnectionTimeout(300);
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }),
              "Connection from game platform was not established");
}

// A caller outside the list never counts as the platform's callback connection.
TEST_F(TCallbackTest, EntryWithBadPortAllowsNobody) {
    // "web" is no port, so the entry admits no caller, not even 127.0.0.1.
    SetParam("GP_IP_GP_XA", "127.0.0.1:web");
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbNone;
    TCallbackAnswer refused;
    Platform.OnHello = [&] { refused = Platform.PostCallback(InquireLink); };
    Client->SetGPHTTPConnectionTimeout(300);
    StartPlatform();
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }),
              "Connection from game platform was not established");
    // The post made during the hello is refused 401 with "Connection: close", and the open fails
    // waiting for the platform.
    EXPECT_EQ(refused.Status, 401) << refused.Error;
    EXPECT_EQ(refused.Headers.Values("Connection"), "close");
}

// In the cases, 401 and 404 close the connection in every case. 405 and 415 close it only when the
// request did not ask for keep-alive. The method "post", the path "/CB" and the type "Text/xml"
// are all compared with their letter case. Every refusal has an empty body, a Content-Length of 0
// and no Content-Type. The log gets no body channel for a GET with an empty body.
TEST_F(TCallbackHttpTest, RefusalsCarryNoBodyAndOnly404AndTheCallerCheckCloseAConnection) {
    const std::string xml = "text/xml charset=utf-8";
    const struct {
        const char* Name;
        std::string From, Method, Path, ContentType, Connection, Body;
        std::string StatusLine;
        bool Closes;
        std::string Logged;
    } cases[] = {
        {"caller", "127.0.0.2", "POST", "/cb", xml, "keep-alive", InquireLink,
         "HTTP/1.1 401 Unauthorized", true, "jrb"},
        {"caller, no Connection", "127.0.0.2", "POST", "/cb", xml, "", InquireLink,
         "HTTP/1.1 401 Unauthorized", true, "jrb"},
        {"GET", "127.0.0.1", "GET", "/cb", xml, "keep-alive", "", "HTTP/1.1 405 Method not allowed",
         false, "jr"},
        {"GET, no Connection", "127.0.0.1", "GET", "/cb", xml, "", "",
         "HTTP/1.1 405 Method not allowed", true, "jr"},
        {"GET, other type", "127.0.0.1", "GET", "/cb", "application/json", "keep-alive", "",
         "HTTP/1.1 405 Method not allowed", false, "jr"},
        {"lower-case post", "127.0.0.1", "post", "/cb", xml, "keep-alive", InquireLink,
         "HTTP/1.1 405 Method not allowed", false, "jrb"},
        {"type in other case", "127.0.0.1", "POST", "/cb", "Text/xml", "keep-alive", InquireLink,
         "HTTP/1.1 415 Unsupported Media Type", false, "jrb"},
        {"other type", "127.0.0.1", "POST", "/cb", "application/xml", "keep-alive", InquireLink,
         "HTTP/1.1 415 Unsupported Media Type", false, "jrb"},
        {"no type", "127.0.0.1", "POST", "/cb", "", "keep-alive", InquireLink,
         "HTTP/1.1 415 Unsupported Media Type", false, "jrb"},
        {"no type, close", "127.0.0.1", "POST", "/cb", "", "close", InquireLink,
         "HTTP/1.1 415 Unsupported Media Type", true, "jrb"},
        {"path in other case", "127.0.0.1", "POST", "/CB", xml, "keep-alive", InquireLink,
         "HTTP/1.1 404 Not Found", true, "jrb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearTraffic();
        THttpAnswer a;
        // Connect retries until the slot that the previous case held is free again.
        auto s =
            Connect(RawRequest(c.Method, c.Path, c.Body, c.ContentType, c.Connection), a, c.From);
        EXPECT_EQ(a.StatusLine, c.StatusLine);
        EXPECT_EQ(a.Body, "");
        EXPECT_EQ(a.Headers.Values("Content-Length"), "0");
        EXPECT_EQ(a.Headers.Values("Content-Type"), "");
        EXPECT_EQ(a.Headers.Values("Server"), "KAVU component library 1.00");
        EXPECT_EQ(a.Headers.Values("Connection"), c.Closes ? "close" : "keep-alive");
        EXPECT_EQ(Channels(), c.Logged);
        if (c.Closes) {
            EXPECT_TRUE(s->WaitClosed());
        } else {
            // Still open: the next request on it is served (or refused again).
            ASSERT_TRUE(s->Send(Post(InquireLink)));
            EXPECT_EQ(ParseAnswer(s->ReadResponse()).Body, InquireAnswer);
            // Its answer is logged after it went out: before the next case looks.
            EXPECT_TRUE(WaitChannel(chCallbackResponseBody));
        }
    }
}

TEST_F(TCallbackHttpTest, ContentTypesThatBeginWithTextXmlAreAccepted) {
    // Only the prefix "text/xml" matters. The type may come with a charset in either form, or
    // alone.
    for (const char* type : {"text/xml charset=utf-8", "text/xml; charset=utf-8", "text/xml"}) {
        SCOPED_TRACE(type);
        const THttpAnswer a = Serve(RawRequest("POST", "/cb", InquireLink, type));
        EXPECT_EQ(a.Status, 200);
        EXPECT_EQ(a.Body, InquireAnswer);
    }
}

// The cases show the rule. A 200 keeps the connection open unless Connection is exactly "close",
// so "Close" keeps it open. A 500 closes it unless keep-alive was asked for, and "Keep-Alive"
// counts as keep-alive.
TEST_F(TCallbackHttpTest, ConnectionHandlingOfServedRequests) {
    const std::string bad = Callback("command=\"nonsense\"");
    const struct {
        const char* Name;
        std::string Body, Connection;
        int Status;
        bool Closes;
    } cases[] = {
        {"200 without Connection", InquireLink, "", 200, false},
        {"200 with keep-alive", InquireLink, "keep-alive", 200, false},
        {"200 with close", InquireLink, "close", 200, true},
        {"200 with Close", InquireLink, "Close", 200, false},
        {"500 without Connection", bad, "", 500, true},
        {"500 with keep-alive", bad, "Keep-Alive", 500, false},
        {"500 with close", bad, "close", 500, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpAnswer a;
        // Each case opens its own connection, and Connect retries until the previous one has let
        // go of the slot.
        auto s = Connect(Post(c.Body, c.Connection), a);
        EXPECT_EQ(a.Status, c.Status);
        EXPECT_EQ(a.Headers.Values("Connection"), c.Closes ? "close" : "keep-alive");
        if (c.Closes) {
            EXPECT_TRUE(s->WaitClosed());
        } else {
            ASSERT_TRUE(s->Send(Post(InquireLink)));
            EXPECT_EQ(ParseAnswer(s->ReadResponse()).Body, InquireAnswer);
        }
    }
}

// Each of the six callback channels holds one piece of the exchange. Request and response headers
// are logged as their lines with CR LF, without the blank line that follows them.
TEST_F(TCallbackHttpTest, TrafficLogOfAServedCallback) {
    const std::string request = Post(InquireLink);
    const THttpAnswer a = Serve(request);
    ASSERT_EQ(a.Status, 200);
    ASSERT_TRUE(WaitChannel(chCallbackResponseBody));
    EXPECT_EQ(Channels(), "jrbiqa");
    EXPECT_EQ(TrafficText(chCallbackRequestLine), "POST /cb HTTP/1.1");
    // The headers start after the request line's CR LF. The +2 keeps the CR LF of the last header
    // line, the same way as HeaderBlock in ParseAnswer.
    const size_t headStart = request.find("\r\n") + 2;
    EXPECT_EQ(TrafficText(chCallbackRequestHeaders),
              request.substr(headStart, request.find("\r\n\r\n") + 2 - headStart));
    EXPECT_EQ(TrafficText(chCallbackRequestBody), InquireLink);
    EXPECT_EQ(TrafficText(chCallbackStatusLine), "HTTP/1.1 200 OK");
    EXPECT_EQ(TrafficText(chCallbackResponseHeaders), a.HeaderBlock);
    EXPECT_EQ(TrafficText(chCallbackResponseBody), InquireAnswer);
}

TEST_F(TCallbackHttpTest, BadInputNeverStopsTheServer) {
    // 200 nested elements, t0 down to t199, around one "x". The server answers this 500, and the
    // next caller is still served.
    std::string nested;
    for (int i = 0; i < 200; ++i)
        nested += "<t" + std::to_string(i) + ">";
    nested += "x";
    for (int i = 199; i >= 0; --i)
        nested += "</t" + std::to_string(i) + ">";
    // The cases give these answers. A request that is not HTTP, or a header line without a colon,
    // gets 400. A Content-Length of 100000000 gets 413 after only 1000 bytes are sent. A
    // 70000-character header gets 431. A connection closed in the middle of a request gets no
    // answer.
    const struct {
        const char* Name;
        std::string Data;
        bool CloseAfterSending;
        int Status; // of the answer to Data
    } cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", false, 400},
        {"bad header line", "POST /cb HTTP/1.1\r\nNo colon here\r\n\r\n", false, 400},
        {"body too large",
         "POST /cb HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 100000000\r\n\r\n" +
             std::string(1000, 'x'),
         false, 413},
        {"header too large", "POST /cb HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         false, 431},
        {"closed inside the header", "POST /cb HTTP/1.1\r\nContent-Ty", true, 0},
        {"closed inside the body",
         "POST /cb HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n<?xml", true,
         0},
        {"body not a message", Post("\x01\x02<<<>>>&&&"), false, 500},
        {"deeply nested body", Post(Callback("command=\"receive\"", nested)), false, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            // Holding the one slot with a served request first, then the bad bytes on it.
            THttpAnswer a;
            // First a served request, so the bad bytes arrive on the connection that holds the
            // slot and not on one that would be closed at once.
            auto s = Connect(Post(InquireLink), a);
            ASSERT_EQ(a.Status, 200);
            ASSERT_TRUE(s->Send(c.Data));
            if (!c.CloseAfterSending) {
                EXPECT_EQ(ParseAnswer(s->ReadResponse()).Status, c.Status);
            }
        }
        // Whatever came before, the next caller is served.
        const THttpAnswer a = Serve(Post(InquireLink));
        EXPECT_EQ(a.Status, 200);
        EXPECT_EQ(a.Body, InquireAnswer);
    }
}

TEST_F(TCallbackHttpTest, SecondConnectionIsClosedAtOnce) {
    THttpAnswer a;
    auto first = Connect(Post(InquireLink), a);
    ASSERT_EQ(a.Status, 200);

    // A second connection while the first one holds the slot. The server must close it without
    // serving it.
    TRawClient second(Port);
    second.Send(Post(InquireLink)); // may already fail: the server closed it
    EXPECT_TRUE(second.WaitClosed());

    // The first connection is untouched by the refused second one and is still served.
    ASSERT_TRUE(first->Send(Post(InquireLink)));
    EXPECT_EQ(ParseAnswer(first->ReadResponse()).Body, InquireAnswer);
}

// ---------------------------------------------------------------------------
// Both directions at once, and callbacks during the open

TEST_F(TCallbackTest, CallbackIsServedWhileARequestWaitsForItsAnswer) {
    // The callback's answer is written from the fake's request thread and read here after Score
    // returns, so it goes through a lock.
    std::mutex lock;
    TCallbackAnswer during;
    // The platform posts a callback before it answers the request.
    Platform.OnRequest = [&](const std::string& aCommand) {
        // Only the score request triggers the callback. Other requests in the session pass through
        // unchanged.
        if (aCommand != "score")
            return;
        TCallbackAnswer a = Platform.PostCallback(
            Callback("command=\"accepted\"", "<id>11</id><msisdn>+420888</msisdn>"));
        std::lock_guard<std::mutex> g(lock);
        during = a;
    };
    OpenSession();
    Platform.PushMessage(Message("sco_rsp", {{"score_nick", "1"}, {"score_game", "2"}}));
    int32_t nick = -1, game = -1, total = -1;
    // The flag is set for exactly the duration of Score. The "(in request)" suffix therefore shows
    // that the callback was dispatched while Score was still waiting for its answer.
    InRequest = true;
    Client->Score("+420888", "", "sms", true, 0, nick, game, total);
    InRequest = false;
    EXPECT_EQ(game, 2);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(during.Status, 200) << during.Error;
    EXPECT_EQ(during.Body, Wire("command=\"acc_rsp\"", {"<id>11</id>"}));
    EXPECT_EQ(TakeEvents(),
              std::vector<std::string>{"accepted 11 phn=+420888 code=0 (in request)"});
}

// The open holds at its very end (its busy section over, the session not yet active) while
// the platform posts a callback: the callback waits no longer than HTTPReadTimeout.
TEST_F(TCallbackTest, CallbackGivesUpWhenTheOpenOutlastsHTTPReadTimeout) {
    // With a timeout of 200, the callback waits at least 200 ms. With -1, it gives up without
    // waiting. Either way it is answered 500 "Operation aborted" and dispatches nothing.
    const struct {
        int Timeout;
        int64_t AtLeastMs; // the callback's wait
    } cases[] = {{200, 200}, {-1, 0}};
    int timeout = 0;
    bool armed = false;
    TCallbackAnswer answer;
    int64_t waited = -1;
    const TBusyChanged base = Client->OnBusyChanged;
    // The base handler runs first, so whatever the fixture does on busy changes still happens. The
    // hook fires once per open, on the first change to not busy after arming.
    Client->OnBusyChanged = [&](TKAVUClient* Sender, bool aBusy) {
        base(Sender, aBusy);
        if (aBusy || !armed)
            return;
        armed = false;
        // The open's own exchanges are over: only the callback's wait sees this value.
        Sender->SetHTTPReadTimeout(timeout);
        // The poster is joined inside the handler, so the open cannot finish until the callback
        // has been answered. That keeps the session inactive for the whole wait.
        std::thread poster([&] {
            const int64_t t0 = MonotonicMs();
            answer = Platform.PostCallback(Callback("command=\"accepted\"", "<id>31</id>"));
            waited = MonotonicMs() - t0;
        });
        poster.join();
        // The long timeout is put back before the open goes on, so the open's remaining steps are
        // not cut short.
        Sender->SetHTTPReadTimeout(kWaitMs);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Timeout);
        timeout = c.Timeout;
        armed = true;
        OpenSession();
        // Shows that the hook actually fired during this open.
        EXPECT_FALSE(armed);
        EXPECT_EQ(answer.Status, 500) << answer.Error;
        EXPECT_EQ(answer.Body, "Operation aborted");
        EXPECT_GE(waited, c.AtLeastMs);
        EXPECT_TRUE(TakeEvents().empty());
        // The session itself is fine, and so is the next callback.
        EXPECT_EQ(Platform.PostCallback(InquireLink).Status, 200);
        Client->Close();
    }
}

// The platform connects back and, from another thread, posts a callback before it answers
// hello.
class TCallbackOpeningTest : public TCallbackTest {
protected:
    // The fake connects back and runs OnHello before it answers the hello. OnHello wakes the
    // poster and then waits until the callback's request line is logged. With aWaitForAnswer, it
    // also holds the hello answer until the post has finished, so that the callback's whole wait
    // falls inside the open.
    void PostDuringHello(bool aWaitForAnswer) {
        Platform.ConnectBack = TFakePlatform::TConnectBack::cbBeforeAnswer;
        Platform.OnHello = [this, aWaitForAnswer] {
            {
                std::lock_guard<std::mutex> g(Lock);
                HelloSeen = true;
            }
            Changed.notify_all();
            // The callback has arrived (and waits) before the hello is answered.
            ArrivedDuringOpen = WaitChannel(chCallbackRequestLine);
            if (aWaitForAnswer) {
                std::unique_lock<std::mutex> l(Lock);
                Changed.wait_for(l, std::chrono::milliseconds(kWaitMs), [this] { return Done; });
            }
        };
        // The poster waits for the hello, at most kWaitMs, before it posts. If the hello never
        // comes, it gives up without posting.
        Poster = std::thread([this] {
            {
                std::unique_lock<std::mutex> l(Lock);
                if (!Changed.wait_for(l, std::chrono::milliseconds(kWaitMs),
                                      [this] { return HelloSeen; }))
                    return;
            }
            TCallbackAnswer a = Platform.PostCallback(
                Callback("command=\"accepted\"", "<id>21</id><msisdn>+420999</msisdn>"));
            {
                std::lock_guard<std::mutex> g(Lock);
                Posted = a;
                Done = true;
            }
            Changed.notify_all();
        });
    }
    // Joining first guarantees that the post has ended, so Posted is final when it is read.
    TCallbackAnswer TakePosted() {
        if (Poster.joinable())
            Poster.join();
        std::lock_guard<std::mutex> g(Lock);
        return Posted;
    }
    // The poster is joined before the base TearDown closes the session, so it never outlives the
    // members it writes.
    void TearDown() override {
        if (Poster.joinable())
            Poster.join();
        TCallbackTest::TearDown();
    }

    std::atomic<bool> ArrivedDuringOpen{false};
    std::mutex Lock;
    std::condition_variable Changed;
    bool HelloSeen = false;
    bool Done = false;
    TCallbackAnswer Posted;
    std::thread Poster; // last: joined before the state it uses goes
};

// The callback arrived during the open, was held, and then got 200. Its event has no "(inactive)"
// suffix, so the handler ran only after the session was active.
TEST_F(TCallbackOpeningTest, CallbackWaitsForTheOpenSession) {
    PostDuringHello(false);
    OpenSession();
    const TCallbackAnswer a = TakePosted();
    EXPECT_TRUE(ArrivedDuringOpen.load());
    EXPECT_EQ(a.Status, 200) << a.Error;
    EXPECT_EQ(a.Body, Wire("command=\"acc_rsp\"", {"<id>21</id>"}));
    // Dispatched only once the session was active.
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"accepted 21 phn=+420999 code=0"});
}

// Because the hello answer is held until the post finishes, the callback's wait overlaps the open,
// and a timeout of 0 makes it give up at once.
TEST_F(TCallbackOpeningTest, CallbackGivesUpAfterHTTPReadTimeout) {
    Client->SetHTTPReadTimeout(0); // gives up as soon as any time has passed
    PostDuringHello(true);
    OpenSession();
    const TCallbackAnswer a = TakePosted();
    EXPECT_TRUE(ArrivedDuringOpen.load());
    EXPECT_EQ(a.Status, 500) << a.Error;
    EXPECT_EQ(a.Body, "Operation aborted");
    EXPECT_TRUE(TakeEvents().empty());
    // The session itself is fine, and so is the next callback.
    EXPECT_EQ(Platform.PostCallback(InquireLink).Status, 200);
}

TEST_F(TCallbackOpeningTest, FailedOpenEndsTheWaitingCallback) {
    PostDuringHello(false);
    // The hello is answered with err_code 1, so the open fails while the callback is waiting for
    // it.
    Platform.PushMessage(Message("hello_rsp", {{"err_code", "1"}}));
    EXPECT_THROW(OpenSession(), EKAVUError);
    EXPECT_FALSE(Client->Active());
    // Not answered 200, not dispatched, and the post does not hang.
    const TCallbackAnswer a = TakePosted();
    EXPECT_NE(a.Status, 200);
    EXPECT_TRUE(TakeEvents().empty());
}

} // namespace
