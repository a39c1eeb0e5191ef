// The listener and the request pipeline over real loopback sockets: the checks and their
// refusals, connection handling, the bindings and the start and stop from "&Active".
#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "ServerFixture.h"

using namespace servertest;
using httptest::TRawClient;

namespace {

// Builds the exact bytes of an answer that has no body and closes its connection. The cases
// compare whole answers to this with EXPECT_EQ, so the header order and the Server value must
// match the listener's output byte for byte. For example, Refused(404, "Not Found") begins
// "HTTP/1.1 404 Not Found\r\n".
std::string Refused(int aStatus, const std::string& aPhrase) {
    return "HTTP/1.1 " + std::to_string(aStatus) + " " + aPhrase +
           "\r\nConnection: close\r\nContent-Length: 0\r\nServer: KAVU test server 1.00\r\n\r\n";
}

// The states of the IPv4 connections to aAddress ("host:port"), of their own side, as the
// system's socket table has them: "01" open, "08" the other side's close taken, ...
std::vector<std::string> StatesOfConnectionsTo(const std::string& aAddress) {
    // aAddress must contain a colon: the IPv4 host is the text before the first colon, and the
    // decimal port is the text after it.
    const size_t colon = aAddress.find(':');
    in_addr ip{};
    ::inet_pton(AF_INET, aAddress.substr(0, colon).c_str(), &ip);
    // The table shows the address as its bytes in memory read as one number.
    const std::string remote =
        Format("%08X:%04X", ip.s_addr, std::stoi(aAddress.substr(colon + 1)));
    // Each opening reads a fresh snapshot of the table. Its first line holds the column headings,
    // so it is read and dropped before the loop.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::vector<std::string> states;
    // Fields are split on whitespace: slot, local address, remote address, state. Only these first
    // four are read; the rest of the row is ignored.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        // Only the remote column is compared, so every local socket connected to that address is
        // counted, including lingering ones. The result may therefore hold several states.
        if (peer == remote)
            states.push_back(state);
    }
    // The result is empty when no row matches, and also when the table could not be opened, since
    // the loop then never runs.
    return states;
}

// Adds only ClearLog to TSessionTest, whose Form, Ini, Port, Target and OpenSession every case
// uses.
class PipelineTest : public TSessionTest {
protected:
    // Empties the upper pane once everything queued for it has arrived.
    void ClearLog() {
        // The marker goes through the same queue as the listener's own lines. Once it shows up
        // last, every earlier line has arrived. Clearing before that point would let late lines
        // from the previous step leak into the next check.
        Form->Log->AddLine("mark");
        ASSERT_TRUE(Eventually([&] {
            const std::vector<std::string> l = LinesOf(*Form->Log);
            return !l.empty() && l.back() == "mark";
        }));
        // Button1 empties the upper pane. The assertion that follows proves the pane is empty
        // before the next step writes to it.
        Form->Button1->click();
        ASSERT_TRUE(LinesOf(*Form->Log).empty());
    }
};

// With the section erased, the start falls back to one binding on all addresses. Port() reports
// the port that binding actually got, which must be nonzero.
TEST_F(PipelineTest, EmptySettingsListenEverywhereAndAnswerEveryPath404) {
    Ini.EraseSection("KAVU");
    Form->Enabled->setChecked(true);
    ASSERT_TRUE(Form->HTTPServer().Active());
    ASSERT_EQ(Form->HTTPServer().ActiveBindings().size(), 1u);
    EXPECT_EQ(Form->HTTPServer().ActiveBindings()[0].IP, "0.0.0.0");
    EXPECT_NE(Port(), 0);
    TRawClient s(Port());
    // "/" is not the accepted path, so even a keep-alive request is refused with 404 and has its
    // connection closed.
    ASSERT_TRUE(s.Send(Post(InquireLink, "keep-alive", "/")));
    EXPECT_EQ(s.ReadResponse(), Refused(404, "Not Found"));
    EXPECT_TRUE(s.WaitClosed());
    EXPECT_TRUE(PaneShows(*Form->Log, {"Request from \"127.0.0.1\"", "Response: 404 Not Found",
                                       "Client disconnected"}));
}

// Each case sets its inputs so that exactly the check named in the case fires first. The checks
// run in this order: caller list, then method, then content type, then path.
TEST_F(PipelineTest, EveryCheckInItsOrder) {
    // Sent as the request type in cases that should pass the type check. It is also the exact
    // Content-Type value that every passed answer must carry.
    const std::string xml = "text/xml charset=utf-8";
    const struct {
        const char* Name;
        std::string Callers, From, Method, Path, ContentType;
        int Status; // 0: passed the checks (answered nak 2, no session)
        std::string Phrase;
    } cases[] = {
        {"caller not listed", "127.0.0.5:0;127.0.0.6", "127.0.0.7", "POST", "/GW", xml, 401,
         "Unauthorized"},
        {"caller listed with port", "127.0.0.5:0;127.0.0.6", "127.0.0.5", "POST", "/GW", xml, 0,
         ""},
        {"caller listed without port", "127.0.0.5:0;127.0.0.6", "127.0.0.6", "POST", "/GW", xml, 0,
         ""},
        {"an entry with a bad port admits nobody", "127.0.0.1:abc", "127.0.0.1", "POST", "/GW", xml,
         401, "Unauthorized"},
        {"caller before method", "127.0.0.5", "127.0.0.1", "GET", "/GW", xml, 401, "Unauthorized"},
        {"GET", "", "127.0.0.1", "GET", "/GW", xml, 405, "Method not allowed"},
        {"method in lower case", "", "127.0.0.1", "post", "/GW", xml, 0, ""},
        {"method before type", "", "127.0.0.1", "PUT", "/GW", "", 405, "Method not allowed"},
        {"application/xml", "", "127.0.0.1", "POST", "/GW", "application/xml", 415,
         "Unsupported Media Type"},
        {"type in other case", "", "127.0.0.1", "POST", "/GW", "Text/XML", 415,
         "Unsupported Media Type"},
        {"no type", "", "127.0.0.1", "POST", "/GW", "", 415, "Unsupported Media Type"},
        {"type with parameter", "", "127.0.0.1", "POST", "/GW", "text/xml; charset=utf-8", 0, ""},
        {"type before path", "", "127.0.0.1", "POST", "/x", "text/plain", 415,
         "Unsupported Media Type"},
        {"path in other case", "", "127.0.0.1", "POST", "/gw", xml, 404, "Not Found"},
        {"path with a query", "", "127.0.0.1", "POST", "/GW?a=1", xml, 0, ""},
        {"path percent-encoded", "", "127.0.0.1", "POST", "/%47W", xml, 0, ""},
    };
    // The listener starts only once, while each case changes the caller list afterwards. So the
    // list has to be read as each request arrives, not at start.
    StartListener();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clearing per case lets PaneShows see only the lines this case produced.
        ClearLog();
        Set("XA_IP_XA_GP", c.Callers);
        const std::string from = "Request from \"" + c.From + "\"";
        {
            // Every 127.x.x.x source reaches the loopback listener, so binding to c.From is what
            // the listener's caller check sees.
            TRawClient s(Port(), c.From);
            ASSERT_TRUE(s.Send(RawRequest(c.Method, c.Path, InquireLink, c.ContentType)));
            const std::string answer = s.ReadResponse();
            // A status of 0 means the request got through all four checks and reached the
            // dispatcher.
            if (c.Status != 0) {
                EXPECT_EQ(answer, Refused(c.Status, c.Phrase));
                EXPECT_TRUE(s.WaitClosed());
                std::vector<std::string> lines = {
                    from, Format("Response: %d %s", c.Status, c.Phrase.c_str())};
                // A caller refused at its connect never was one of the listener's connections.
                if (c.Status != 401)
                    lines.push_back("Client disconnected");
                EXPECT_TRUE(PaneShows(*Form->Log, lines));
                continue;
            }
            // Unlike every refusal, the answer to a passed request keeps the connection open.
            EXPECT_EQ(HeaderOf(answer, "Connection"), "keep-alive");
            EXPECT_EQ(HeaderOf(answer, "Content-Type"), "text/xml charset=utf-8");
            EXPECT_EQ(HeaderOf(answer, "Server"), "KAVU test server 1.00");
            // A passed request reaches the dispatcher. It answers nak with error 2 because no
            // hello has opened a session on this connection.
            EXPECT_EQ(BodyOf(answer),
                      Wire("command=\"nak\"", {"<err_code>2</err_code>",
                                               "<err_desc>This connection is not authentified. "
                                               "Use HELLO first</err_desc>"}));
            // Checked while the client is still connected, so no disconnect line may appear yet.
            EXPECT_TRUE(PaneShows(*Form->Log, {from, "-inquire_link", " nak "}));
        }
        // Leaving the block closes the client's socket, and only then does the listener add its
        // disconnect line.
        EXPECT_TRUE(PaneShows(*Form->Log, {from, "-inquire_link", " nak ", "Client disconnected"}));
    }
}

// The body starts a message but is cut off after "x", so it never parses as one.
TEST_F(PipelineTest, BodyThatIsNoMessageIsAnswered200WithoutBodyAndClosed) {
    StartListener();
    auto session = OpenSession();
    ClearLog();
    TRawClient s(Port());
    ASSERT_TRUE(s.Send(Post(XMLHead + "<message command=\"send\"><id>1</id><content>x")));
    // Such a body gets a bare 200 that closes the connection, in the same form as the status
    // refusals.
    EXPECT_EQ(s.ReadResponse(), Refused(200, "OK"));
    EXPECT_TRUE(s.WaitClosed());
    // The dispatcher never saw it: no summary, nothing queued.
    EXPECT_TRUE(PaneShows(
        *Form->Log, {"Request from \"127.0.0.1\"", "Response: 200 OK", "Client disconnected"}));
    // Nothing was queued for sending, so no part of the broken message was acted on.
    EXPECT_EQ(Form->SentSmsCount(), 0);
}

// A kept connection carries the session from one request to the next. A request without a
// keep-alive header ends the connection after its answer.
TEST_F(PipelineTest, KeepAliveFollowsTheConnectionHeaderAndItsEndEndsTheSession) {
    StartListener();
    // OpenSession returns a client on which hello succeeded; its connection is the session's.
    auto s = OpenSession();
    // On the kept connection no new hello is needed.
    ASSERT_TRUE(s->Send(Post(InquireLink, "Keep-Alive")));
    std::string answer = s->ReadResponse();
    EXPECT_EQ(BodyOf(answer), Wire("command=\"inq_rsp\""));
    // The Connection header is matched without regard to case: "Keep-Alive" is answered with
    // "keep-alive".
    EXPECT_EQ(HeaderOf(answer, "Connection"), "keep-alive");
    // Without the header the connection closes after the answer, and the session with it.
    ASSERT_TRUE(s->Send(Post(InquireLink, "")));
    // An empty Connection argument sends no such header, so the listener answers "close" and then
    // shuts the socket.
    answer = s->ReadResponse();
    EXPECT_EQ(BodyOf(answer), Wire("command=\"inq_rsp\""));
    EXPECT_EQ(HeaderOf(answer, "Connection"), "close");
    EXPECT_TRUE(s->WaitClosed());
    // The application notices the session's end after the socket closes, so the test waits for it
    // rather than checking at once.
    EXPECT_TRUE(Eventually([&] { return !Form->SessionOpen(); }));
    EXPECT_TRUE(
        PaneShows(*Form->Log, {"Request from \"127.0.0.1\"", "-helloname=\"app\" password=\"***\"",
                               " hello_rsp OK", "Request from \"127.0.0.1\"", "-inquire_link",
                               " inq_rsp ", "Request from \"127.0.0.1\"", "-inquire_link",
                               " inq_rsp ", "Client disconnected"}));
    // The next connection is examined afresh.
    TRawClient next(Port());
    // A new connection from the same address gets nak 2. This shows the session was tied to the
    // closed connection, not to the caller's address.
    ASSERT_TRUE(next.Send(Post(InquireLink)));
    EXPECT_NE(BodyOf(next.ReadResponse()).find("<err_code>2</err_code>"), std::string::npos);
}

// A refusal on the session's own connection closes that connection, and the session ends with it.
TEST_F(PipelineTest, ARefusalClosesItsConnectionAndEndsTheSession) {
    StartListener();
    auto s = OpenSession();
    ASSERT_TRUE(s->Send(RawRequest("GET", "/GW", "")));
    EXPECT_EQ(s->ReadResponse(), Refused(405, "Method not allowed"));
    EXPECT_TRUE(s->WaitClosed());
    EXPECT_TRUE(Eventually([&] { return !Form->SessionOpen(); }));
}

// A single session is carried through all cases. A case that ends it is followed by a new hello in
// the Ends branch below.
TEST_F(PipelineTest, OnlyTheEndOfAConnectionJoinedToTheSessionEndsIt) {
    const std::string nak2 = "<err_code>2</err_code>";
    const std::string from = "Request from \"127.0.0.1\"";
    // The log masks the password as ***, whatever was sent.
    const std::string hello = "-helloname=\"app\" password=\"***\"";
    // A hello of the right name and password on aConnection while the session is open.
    auto helloRefused = [&](TRawClient& aConnection) {
        // A hello with the configured name and password, sent while another connection holds the
        // session, draws error 4.
        ASSERT_TRUE(aConnection.Send(Post(HelloRequest)));
        EXPECT_EQ(BodyOf(aConnection.ReadResponse()),
                  Wire("command=\"hello_rsp\"", {"<err_code>4</err_code>"}));
    };
    // Callers outside the list that state large bodies: the others' answers are read at the
    // end, so that they hold whatever they may while the session goes on.
    std::vector<std::unique_ptr<TRawClient>> outsiders;
    // The status line the HTTP layer sends for an oversized body, spelled exactly as the listener
    // writes it.
    const std::string tooLong = "HTTP/1.1 413 Request Entity To Long";
    // Each action on a connection other than the session's unless it says so; the upper pane
    // then shows Lines, the last of them the end of that connection where the listener
    // served it, and the session has ended when Ends says so.
    const struct {
        const char* Name;
        // Action takes the session's client by reference, so a case can close it or replace it
        // with a new session.
        std::function<void(std::unique_ptr<TRawClient>& aSession)> Action;
        std::vector<std::string> Lines;
        bool Ends;
    } cases[] = {
        {"connect and close", [&](auto&) { TRawClient c(Port()); }, {"Client disconnected"}, false},
        {"a caller outside the list",
         [&](auto&) {
             // This address is outside the list set below, so the caller is refused at its
             // connect.
             TRawClient c(Port(), "127.0.0.7");
             ASSERT_TRUE(c.Send(Post(InquireLink)));
             EXPECT_EQ(c.ReadResponse(), Refused(401, "Unauthorized"));
             EXPECT_TRUE(c.WaitClosed());
         },
         // Refused at its connect, it never was a connection of the listener's.
         {"Request from \"127.0.0.7\"", "Response: 401 Unauthorized"},
         false},
        {"callers outside the list stating bodies as large as all together may be",
         [&](auto&) {
             // The head announces a body of kMaxRequestBody bytes but sends only its first byte.
             // The listener is then left waiting for the rest.
             const std::string head =
                 "POST /GW HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                 std::to_string(kMaxRequestBody) + "\r\n\r\n<";
             // Opens enough connections for their announced bodies to add up to kMaxRequestBodies.
             // For example, if that total were three times kMaxRequestBody, held would take 0, one
             // and two times the bound, giving three connections.
             for (int64_t held = 0; held < kMaxRequestBodies; held += kMaxRequestBody) {
                 outsiders.push_back(std::make_unique<TRawClient>(Port(), "127.0.0.7"));
                 ASSERT_TRUE(outsiders.back()->Send(head));
             }
             // A refused caller's body has a small bound of its own: the HTTP layer refuses it.
             const std::string answer = outsiders.back()->ReadResponse();
             // Only the last outsider is read here. The others stay pending until the loop at the
             // end of the test.
             EXPECT_EQ(answer.substr(0, answer.find("\r\n")), tooLong);
             // Dropping the last outsider closes its connection; the rest stay held in outsiders.
             outsiders.pop_back();
         },
         {},
         false},
        {"a wrong path",
         [&](auto&) {
             TRawClient c(Port());
             ASSERT_TRUE(c.Send(Post(InquireLink, "keep-alive", "/x")));
             EXPECT_EQ(c.ReadResponse(), Refused(404, "Not Found"));
         },
         {from, "Response: 404 Not Found", "Client disconnected"},
         false},
        {"a GET",
         [&](auto&) {
             TRawClient c(Port());
             ASSERT_TRUE(c.Send(RawRequest("GET", "/GW", "")));
             EXPECT_EQ(c.ReadResponse(), Refused(405, "Method not allowed"));
         },
         {from, "Response: 405 Method not allowed", "Client disconnected"},
         false},
        {"another content type",
         [&](auto&) {
             TRawClient c(Port());
             ASSERT_TRUE(c.Send(RawRequest("POST", "/GW", InquireLink, "application/xml")));
             EXPECT_EQ(c.ReadResponse(), Refused(415, "Unsupported Media Type"));
         },
         {from, "Response: 415 Unsupported Media Type", "Client disconnected"},
         false},
        {"a link check on another connection",
         [&](auto&) {
             TRawClient c(Port());
             ASSERT_TRUE(c.Send(Post(InquireLink)));
             // Nak 2 shows this connection is not joined to the session, even though it comes from
             // the session's address.
             EXPECT_NE(BodyOf(c.ReadResponse()).find(nak2), std::string::npos);
         },
         {from, "-inquire_link", " nak ", "Client disconnected"},
         false},
        {"by on another connection",
         [&](auto&) {
             TRawClient c(Port());
             // A by from outside the session is answered the same way and leaves the session open.
             ASSERT_TRUE(c.Send(Post(Wire("command=\"by\""))));
             EXPECT_NE(BodyOf(c.ReadResponse()).find(nak2), std::string::npos);
         },
         {from, "-by", " nak ", "Client disconnected"},
         false},
        {"hello with a wrong password on another connection",
         [&](auto&) {
             TRawClient c(Port());
             // A wrong password draws error 1 and leaves the open session untouched.
             ASSERT_TRUE(c.Send(
                 Post(Wire("command=\"hello\"", {"<name>app</name>", "<password>x</password>"}))));
             EXPECT_EQ(BodyOf(c.ReadResponse()),
                       Wire("command=\"hello_rsp\"", {"<err_code>1</err_code>"}));
         },
         {from, hello, " hello_rsp Unautorized", "Client disconnected"},
         false},
        {"hello on another connection",
         [&](auto&) {
             TRawClient c(Port());
             // A connection answered "already connected" becomes joined to the session. Its close,
             // when c leaves scope, is what ends the session, so Ends is true.
             helloRefused(c);
         },
         {from, hello, " hello_rsp Already connected", "Client disconnected"},
         true},
        {"a connection answered already connected is still outside the session's requests",
         [&](auto&) {
             TRawClient c(Port());
             helloRefused(c);
             ASSERT_TRUE(c.Send(Post(InquireLink)));
             EXPECT_NE(BodyOf(c.ReadResponse()).find(nak2), std::string::npos);
             // The session is still open while c lives. This shows the end comes from c's close,
             // not from the hello answer.
             EXPECT_TRUE(Form->SessionOpen());
         },
         {from, hello, " hello_rsp Already connected", from, "-inquire_link", " nak ",
          "Client disconnected"},
         true},
        {"the previous session's connection ends after the next hello",
         [&](std::unique_ptr<TRawClient>& aSession) {
             // By ends the session at once but leaves its connection open.
             ASSERT_TRUE(aSession->Send(Post(Wire("command=\"by\""))));
             EXPECT_EQ(BodyOf(aSession->ReadResponse()), Wire("command=\"by_rsp\""));
             // previous keeps the old connection open until the lambda returns, so it closes after
             // the new hello. Its late end must not touch the new session, which is why Ends is
             // false.
             auto previous = std::move(aSession);
             aSession = OpenSession();
         },
         {from, "-by", " by_rsp ", from, hello, " hello_rsp OK", "Client disconnected"},
         false},
        {"a connection answered already connected ends after the next session's hello",
         [&](std::unique_ptr<TRawClient>& aSession) {
             // joined gets error 4 under the old session and outlives both the by and the next
             // hello. Both old connections then close after the new hello, giving the two
             // disconnect lines, while the new session stays open.
             TRawClient joined(Port());
             helloRefused(joined);
             ASSERT_TRUE(aSession->Send(Post(Wire("command=\"by\""))));
             EXPECT_EQ(BodyOf(aSession->ReadResponse()), Wire("command=\"by_rsp\""));
             auto previous = std::move(aSession);
             aSession = OpenSession();
         },
         {from, hello, " hello_rsp Already connected", from, "-by", " by_rsp ", from, hello,
          " hello_rsp OK", "Client disconnected", "Client disconnected"},
         false},
        {"the end of the session's own connection",
         [&](std::unique_ptr<TRawClient>& aSession) { aSession.reset(); },
         {"Client disconnected"},
         true},
    };
    Set("XA_IP_XA_GP", "127.0.0.1"); // callers from 127.0.0.7 are outside the list
    StartListener();
    // Cases that reset session leave it null, which the Ends branch checks.
    auto session = OpenSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ClearLog();
        c.Action(session);
        // ASSERT rather than EXPECT, because later cases rely on the session state this case
        // leaves behind.
        ASSERT_TRUE(PaneShows(*Form->Log, c.Lines));
        if (c.Ends) {
            ASSERT_TRUE(Eventually([&] { return !Form->SessionOpen(); }));
            std::vector<std::string> lines = c.Lines;
            // The ended session's connection, when still open, serves nothing of the next.
            const bool opener = session != nullptr;
            if (opener) {
                ASSERT_TRUE(session->Send(Post(InquireLink)));
                EXPECT_NE(BodyOf(session->ReadResponse()).find(nak2), std::string::npos);
                lines.insert(lines.end(), {from, "-inquire_link", " nak "});
            }
            // A new hello gets in, and the old connection's late end leaves its session open.
            auto stale = std::move(session);
            session = OpenSession();
            lines.insert(lines.end(), {from, hello, " hello_rsp OK"});
            if (opener) {
                // stale closes only once the new session is open. The check below then proves this
                // late end left the new session open.
                stale.reset();
                lines.push_back("Client disconnected");
            }
            ASSERT_TRUE(PaneShows(*Form->Log, lines));
        }
        // The session lives on, on its own connection.
        EXPECT_TRUE(Form->SessionOpen());
        // Every case finishes by proving the current session still answers inq_rsp on its own
        // connection.
        ASSERT_TRUE(session->Send(Post(InquireLink)));
        EXPECT_EQ(BodyOf(session->ReadResponse()), Wire("command=\"inq_rsp\""));
    }
    // Every held outsider is answered with the same 413 from the small bound for refused callers.
    // These answers are read only now.
    for (auto& o : outsiders) {
        const std::string answer = o->ReadResponse();
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), tooLong);
    }
}

TEST_F(PipelineTest, TwoBindingsServeAlike) {
    // Spaces around an item and a trailing semicolon still give exactly two bindings, each with
    // port 0 and thus a port of its own.
    Set("GP_IP_XA_GP", " 127.0.0.1:0 ;127.0.0.1:0;");
    StartListener();
    ASSERT_EQ(Form->HTTPServer().ActiveBindings().size(), 2u);
    for (int b = 0; b < 2; ++b) {
        // Port(b) is the port that binding b actually listens on.
        TRawClient s(Port(b));
        ASSERT_TRUE(s.Send(Post(InquireLink)));
        EXPECT_NE(BodyOf(s.ReadResponse()).find("command=\"nak\""), std::string::npos);
    }
}

TEST_F(PipelineTest, DumpAllShowsBothBodiesWithThePasswordMasked) {
    StartListener();
    // Dump is ticked before the hello, so both the request body and the response body are logged.
    Form->Dump->setChecked(true);
    auto s = OpenSession();
    EXPECT_TRUE(
        PaneShows(*Form->Log,
                  {"Request from \"127.0.0.1\"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
                   "<message command=\"hello\">", "<name>app</name>", "<password>***</password>",
                   "</message>", "-helloname=\"app\" password=\"***\"", " hello_rsp OK",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<message command=\"hello_rsp\">",
                   "<id>0</id>", "<ver>KAVU TEST SERVER 0.99</ver>", "</message>"}));
}

// A session's callback connection ends with the session, however that ends, so that the
// next session's hello opens one of its own and never finds one that hangs on a dead link.
// One that a test message opened outside a session is kept by the next hello.
TEST_F(PipelineTest, TheCallbackConnectionEndsWithItsSession) {
    // Target is the callback server. Each successful hello makes the application connect to it.
    StartListener();
    const struct {
        const char* Name;
        // End ends the current session in one way per case.
        std::function<void(std::unique_ptr<TRawClient>& aSession)> End;
    } cases[] = {
        {"by",
         [&](auto& aSession) {
             ASSERT_TRUE(aSession->Send(Post(Wire("command=\"by\""))));
             EXPECT_EQ(BodyOf(aSession->ReadResponse()), Wire("command=\"by_rsp\""));
         }},
        {"the end of the session's own connection", [&](auto& aSession) { aSession.reset(); }},
        {"the end of a connection answered already connected",
         [&](auto&) {
             TRawClient joined(Port());
             ASSERT_TRUE(joined.Send(Post(HelloRequest)));
             EXPECT_EQ(BodyOf(joined.ReadResponse()),
                       Wire("command=\"hello_rsp\"", {"<err_code>4</err_code>"}));
         }},
        {"the listener's stop",
         [&](auto&) {
             // Unticking stops the listener and ends the session. StartListener brings the
             // listener back for the next case.
             Form->Enabled->setChecked(false);
             StartListener();
         }},
    };
    // Counts the sessions opened. Each one's hello adds one connect at Target, and each end adds
    // one disconnect.
    int sessions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto session = OpenSession();
        ++sessions;
        // A connection of its own, once the application has taken it in (which may come
        // after the connect has returned).
        ASSERT_TRUE(Eventually([&] { return Target.Connects() == sessions; }));
        c.End(session);
        EXPECT_TRUE(Eventually([&] { return !Form->SessionOpen(); }));
        EXPECT_TRUE(Eventually([&] { return Target.Disconnects() == sessions; }));
    }
    // Outside a session a test message opens the connection to the last target, and the next
    // hello keeps it for its session.
    Target.SetAnswer(200, Wire("command=\"inq_rsp\""));
    // Button6 sends a test message. Outside a session it opens a fresh connection to the last
    // target.
    Form->Button6->click();
    ASSERT_TRUE(Eventually([&] { return Target.Connects() == sessions + 1; }));
    // This hello finds that connection open and keeps it: after the second test message, connects
    // is still sessions + 1.
    auto session = OpenSession();
    Form->Button6->click();
    // Both test messages reached Target.
    EXPECT_EQ(Target.Bodies().size(), 2u);
    EXPECT_EQ(Target.Connects(), sessions + 1);
    EXPECT_EQ(Target.Disconnects(), sessions);
}

// A post that finds the callback connection ended by the application goes out on a new one,
// and the session ends with the old one.
TEST_F(PipelineTest, TheEndOfTheCallbackConnectionEndsTheSessionAndThePostGoesOutAnew) {
    StartListener();
    auto s = OpenSession();
    // The hello has made the application open its callback connection.
    ASSERT_TRUE(Eventually([&] { return Target.Connects() == 1; }));
    // The application closes its callback server's connection, and the test server's system
    // takes the close before the next post.
    Target.DropConnections();
    // Ended connections of earlier tests to a port now used again may linger (TIME_WAIT).
    std::vector<std::string> states;
    // The wait requires exactly one socket in state 08 and none in 01. This ensures the
    // application's side has received the close before the post, so the post finds the connection
    // dead.
    ASSERT_TRUE(Eventually([&] {
        states = StatesOfConnectionsTo(Target.Address());
        return std::count(states.begin(), states.end(), "08") == 1 &&
               std::count(states.begin(), states.end(), "01") == 0;
    })) << testing::PrintToString(states);
    Target.SetAnswer(200, Wire("command=\"inq_rsp\""));
    Form->Button6->click();
    // Checked right after the click, with no wait: the post that found the old connection gone has
    // already ended the session.
    EXPECT_FALSE(Form->SessionOpen());
    // The message reached Target once, over the new connection.
    EXPECT_EQ(Target.Bodies(), std::vector<std::string>{InquireLink});
    EXPECT_TRUE(Eventually([&] { return Target.Connects() == 2; }));
    // Log2, the lower pane, shows the callback side: the first connect, the post, the drop, the
    // reconnect and the answer.
    EXPECT_TRUE(
        PaneShows(*Form->Log2, {"Connecting \"callback\" to " + Target.Address(),
                                "\"Callback\" connected", "inquire_link ",
                                "\"Callback\" disconnected", "\"Callback\" connected", "inq_rsp"}));
    // The request connection is still open, its session is not.
    ASSERT_TRUE(s->Send(Post(InquireLink)));
    // The request connection stays open, but its session is gone, so it gets nak 2.
    EXPECT_NE(BodyOf(s->ReadResponse()).find("<err_code>2</err_code>"), std::string::npos);
}

// The listener's stop also ends a callback connection that a test message opened outside a
// session, to the last session's target.
TEST_F(PipelineTest, TheListenersStopEndsACallbackConnectionOpenedOutsideASession) {
    StartListener();
    auto s = OpenSession();
    // By ends the session and its callback connection, which is Target's first disconnect.
    ASSERT_TRUE(s->Send(Post(Wire("command=\"by\""))));
    EXPECT_EQ(BodyOf(s->ReadResponse()), Wire("command=\"by_rsp\""));
    ASSERT_TRUE(Eventually([&] { return Target.Disconnects() == 1; }));
    Target.SetAnswer(200, Wire("command=\"inq_rsp\""));
    // The test message opens a second callback connection, outside any session.
    Form->Button6->click();
    ASSERT_EQ(Target.Bodies().size(), 1u);
    ASSERT_TRUE(Eventually([&] { return Target.Connects() == 2; }));
    ASSERT_FALSE(Form->SessionOpen());
    Form->Enabled->setChecked(false);
    // The application's client is disconnected as soon as the box is unticked. Target sees the
    // close only later, hence the wait.
    EXPECT_FALSE(Form->HTTPClient().Connected());
    EXPECT_TRUE(Eventually([&] { return Target.Disconnects() == 2; }));
}

TEST_F(PipelineTest, UntickingStopsEverythingAndTickingRebuildsTheBindings) {
    StartListener();
    auto s = OpenSession();
    // Unticking closes the session's connection from the server side, which is why WaitClosed
    // succeeds without the client closing.
    Form->Enabled->setChecked(false);
    EXPECT_FALSE(Form->HTTPServer().Active());
    EXPECT_TRUE(s->WaitClosed());
    EXPECT_FALSE(Form->SessionOpen());
    EXPECT_FALSE(Form->HTTPClient().Connected());
    EXPECT_TRUE(
        PaneShows(*Form->Log, {"Request from \"127.0.0.1\"", "-helloname=\"app\" password=\"***\"",
                               " hello_rsp OK", "Client disconnected"}));
    // The new binding list takes effect at the next tick, because each start rebuilds the bindings
    // from the settings.
    Set("GP_IP_XA_GP", "127.0.0.1:0;127.0.0.1:0");
    Form->Enabled->setChecked(true);
    EXPECT_TRUE(Form->HTTPServer().Active());
    EXPECT_EQ(Form->HTTPServer().ActiveBindings().size(), 2u);
}

// Each case sets the bindings and the method, then ticks the box. It expects exactly one message
// box, no listener, and the box unticked again.
TEST_F(PipelineTest, FailedStartsShowTheirMessageAndLeaveTheListenerStopped) {
    const struct {
        const char* Name;
        std::string Bindings, Method;
        std::string Message;
        // The bindings as the server holds them after the failed start. An item with no port or an
        // unparsable port gets 80. An empty Configured skips this comparison.
        std::vector<std::pair<std::string, uint16_t>> Configured;
    } cases[] = {
        {"bindings as the items give them",
         "x.y;10.1.1.1;10.1.1.1:x; ;127.0.0.1:9090;",
         "0",
         "Cannot listen on \"x.y\": not an IP address",
         {{"x.y", 80}, {"10.1.1.1", 80}, {"10.1.1.1", 80}, {"", 80}, {"127.0.0.1", 9090}}},
        {"port out of range",
         "127.0.0.1:70000",
         "0",
         "Invalid port 70000 in GP_IP_XA_GP \"127.0.0.1:70000\"",
         {}},
        {"the last port is accepted",
         "x.y;127.0.0.1:65535",
         "0",
         "Cannot listen on \"x.y\": not an IP address",
         {{"x.y", 80}, {"127.0.0.1", 65535}}},
        {"port one past the last",
         "127.0.0.1:65536",
         "0",
         "Invalid port 65536 in GP_IP_XA_GP \"127.0.0.1:65536\"",
         {}},
        {"negative port",
         "127.0.0.1:-1",
         "0",
         "Invalid port -1 in GP_IP_XA_GP \"127.0.0.1:-1\"",
         {}},
        {"port past 32 bits",
         "127.0.0.1:4294967296",
         "0",
         "Invalid port 4294967296 in GP_IP_XA_GP \"127.0.0.1:4294967296\"",
         {}},
        {"TLS method outside 0..4",
         "127.0.0.1:0",
         "7",
         "Unsupported SSL method 7 (0 is plain HTTP, 1 to 4 TLS)",
         {{"127.0.0.1", 0}}},
        {"TLS method that is no number",
         "127.0.0.1:0",
         "tls",
         "Unsupported SSL method \"tls\" (0 is plain HTTP, 1 to 4 TLS)",
         {}},
        {"TLS without a certificate", "127.0.0.1:0", "4", "", {{"127.0.0.1", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Set("GP_IP_XA_GP", c.Bindings);
        Set("GP_SSL_METHOD", c.Method);
        // Collects the text of every message box shown while it lives.
        TBoxCapture boxes;
        Form->Enabled->setChecked(true);
        EXPECT_FALSE(Form->HTTPServer().Active());
        // A failed start unticks the box again, so the state shown matches the stopped listener.
        EXPECT_FALSE(Form->Enabled->isChecked());
        const std::vector<std::string> texts = boxes.Take();
        ASSERT_EQ(texts.size(), 1u);
        // An empty Message, as for TLS without a certificate, checks only that one box was shown.
        if (!c.Message.empty()) {
            EXPECT_EQ(texts[0], c.Message);
        }
        if (c.Configured.empty())
            continue;
        std::vector<std::pair<std::string, uint16_t>> configured;
        // BindingCount and Binding(i) still give the configured list even though nothing is
        // listening.
        for (int i = 0; i < Form->HTTPServer().BindingCount(); ++i)
            configured.emplace_back(Form->HTTPServer().Binding(i).IP,
                                    Form->HTTPServer().Binding(i).Port);
        EXPECT_EQ(configured, c.Configured);
    }
    // Present but empty reads as the default.
    Set("GP_IP_XA_GP", "");
    // 0 is plain HTTP, as the method's error message states.
    Set("GP_SSL_METHOD", "0");
    Form->Enabled->setChecked(true);
    ASSERT_TRUE(Form->HTTPServer().Active());
    // An empty binding value gives the same all-address default as an erased section.
    EXPECT_EQ(Form->HTTPServer().ActiveBindings().at(0).IP, "0.0.0.0");
}

// Every connection in the middle of a request, from two addresses that each hold their half:
// a newcomer finds none to take over and is closed at once.
TEST_F(PipelineTest, ConnectionsPastTheLimitAreClosedAtOnce) {
    StartListener();
    const std::string request = Post(InquireLink);
    std::vector<std::unique_ptr<TRawClient>> held;
    // Sending one byte leaves each connection in the middle of a request, so none counts as idle.
    // Alternating between two sources gives each address half the connections.
    for (int i = 0; i < kServerMaxConnections; ++i) {
        held.push_back(std::make_unique<TRawClient>(Port(), i % 2 ? "127.0.0.1" : "127.0.0.2"));
        ASSERT_TRUE(held.back()->Send(request.substr(0, 1)));
    }
    const TIdHTTPServer& server = Form->HTTPServer();
    // Waits until the listener has taken in every connection and counts none of them idle.
    ASSERT_TRUE(Eventually([&] {
        return server.ConnectionCount() == kServerMaxConnections &&
               server.IdleConnectionCount() == 0;
    }));
    // The newcomer comes from a third address. With no idle connection to give up, the listener
    // closes it at once.
    TRawClient extra(Port(), "127.0.0.3");
    EXPECT_TRUE(extra.WaitClosed());
    for (auto& h : held) {
        // Completing each held request shows that none was dropped to make room for the newcomer.
        ASSERT_TRUE(h->Send(request.substr(1)));
        EXPECT_FALSE(h->ReadResponse().empty());
    }
}

TEST_F(PipelineTest, BadInputNeverStopsTheServerNorReachesTheModel) {
    StartListener();
    auto session = OpenSession();
    // Adds one nick before the bad inputs. A count of 1 at the end shows none of them reached the
    // model.
    const std::string addNick = Wire("command=\"nick\" action=\"add\"",
                                     {"<id>1</id>", "<msisdn>1</msisdn>", "<nick>n</nick>"});
    ASSERT_TRUE(session->Send(Post(addNick)));
    ASSERT_FALSE(session->ReadResponse().empty());
    ASSERT_EQ(Form->NickCount(), 1);
    const struct {
        const char* Name;
        std::string Data;
        std::string StatusLine; // empty: closed without an answer
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"binary", std::string("\x01\x02\x03\xff\r\n\r\n", 8), "HTTP/1.1 400 Bad Request"},
        {"oversized request line", "POST /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"oversized header block",
         "POST /GW HTTP/1.1\r\n" + std::string(2000, 'X') + ": " + std::string(70000, 'a') +
             "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"endless chunk line",
         "POST /GW HTTP/1.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
             std::string(70000, 'a'),
         "HTTP/1.1 413 Request Entity To Long"},
        {"body past the limit",
         "POST /GW HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
             std::to_string(Form->HTTPServer().MaxContentSize() + 1) + "\r\n\r\n" + addNick,
         "HTTP/1.1 413 Request Entity To Long"},
        {"closed inside the header", "POST /GW HTTP/1.1\r\nContent-Ty", ""},
        {"closed inside the body",
         "POST /GW HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 500\r\n\r\n" + addNick,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            // Each bad input gets a connection of its own, and the block closes it before the
            // follow-up check.
            TRawClient s(Port());
            s.Send(c.Data); // the server may close before it has read everything
            if (!c.StatusLine.empty()) {
                const std::string answer = s.ReadResponse();
                EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.StatusLine);
                EXPECT_TRUE(s.WaitClosed());
            }
        }
        // After each case a fresh request still gets a 200 answer, showing the listener kept
        // serving.
        TRawClient next(Port());
        ASSERT_TRUE(next.Send(Post(InquireLink)));
        EXPECT_NE(next.ReadResponse().find("HTTP/1.1 200 OK"), std::string::npos);
    }
    // Still one nick and nothing sent, so no bad input reached the dispatcher.
    EXPECT_EQ(Form->NickCount(), 1);
    EXPECT_EQ(Form->SentSmsCount(), 0);
}

} // namespace
