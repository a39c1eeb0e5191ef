// The test messages: the platform's own messages, posted on the callback connection when
// the tester presses a button.
#include "framework/term/Terminal.h"
#include "platform/core/DateTime.h"
#include "protocol/KAVURoutines.h"
#include "testserver/KAVUServerFrm.h"

namespace {

// Builds the platform's own callback messages for the tester's buttons and posts them through
// SendCallback. SendCallback serializes the message and posts it to the host and port that
// PrepareCallback stored at the last accepted hello, then replaces the message with the answer
// when the status is 200. Receive messages for sms and wap are built from fixed sample values,
// while error, accepted and receipt messages take one entry from TakeSentSms through SendQueued.
// Posting holds FLock, the lock the dispatcher also takes, so incoming requests wait until the
// answer is in. Results and failures are written to the Log2 pane.
const char* const kMsisdn = "+420123456789";

// The WAP request a handset would send through the platform.
const char* const kSampleHeader =
    "Accept: text/vnd.wap.wml\r\n"
    "Accept: text/vnd.wap.wmlscript\r\n"
    "Accept: application/vnd.wap.wtls-ca-certificate, text/plain, text/x-vCard, "
    "text/x-vCalendar, application/x-wap-prov.browser-settings, application/x-nokia.settings, "
    "application/vnd.wap.wmlc, application/vnd.wap.wmlscriptc, application/x-NokiaGameData, "
    "image/vnd.wap.wbmp, image/gif, application/x-wap-prov.browser-bookmarks, "
    "text/vnd.sun.j2me.app-descriptor, application/java, application/java-archive, "
    "application/x-java-archive\r\n"
    "Accept-Language: en\r\n"
    "Accept-Charset: ISO-8859-1, UTF-8; Q=0.8, ISO-10646-UCS-2; Q=0.6\r\n"
    "User-Agent: Nokia6310i/1.0 (4.80) Profile/MIDP-1.0 Configuration/CLDC-1.0\r\n"
    "Host: 127.0.0.1:8080\r\n";
const char* const kSamplePath = "/game/default.aspx?a=login%5Fform&amp;ff=1&amp;r=k3pw7";

// Now as twelve digits yymmddhhnnss.
std::string ReceiveDate() {
    // Year modulo 100 keeps two digits and every field is padded to two, so the result always has
    // twelve characters.
    const TDateTimeParts p = DecodeDateTime(Now());
    return Format("%02d%02d%02d%02d%02d%02d", p.Year % 100, p.Month, p.Day, p.Hour, p.Min, p.Sec);
}

// The reason phrase of a status line "HTTP/1.1 204 No Content".
std::string ReasonOf(const std::string& aStatusLine) {
    // For "HTTP/1.1 204 No Content" the first space follows the version and the second follows
    // 204, so "No Content" is returned; a line with fewer than two spaces gives an empty string.
    const size_t a = aStatusLine.find(' ');
    const size_t b = a == std::string::npos ? a : aStatusLine.find(' ', a + 1);
    return b == std::string::npos ? std::string() : aStatusLine.substr(b + 1);
}

} // namespace

// Logs and swallows every failure, so a button handler never sees one. After a 200 status aMsg
// holds the parsed answer; after any other status, or a failed post, it still holds the request as
// built.
void TForm1::SendCallback(TKAVUXML& aMsg, const std::string& aExpected,
                          const std::string& aDescription) noexcept {
    try {
        Log2->AddLine(aMsg.Command + " " + aDescription);
        TStringStream body;
        aMsg.SaveToXMLStream(body);
        // Read once, so the request and the answer are dumped alike even if the setting changes
        // during the post.
        const bool dump = FDumpAll.load();
        if (dump)
            Log2->AddLine(body.DataString());
        TIdHTTP& client = *FHTTPClient;
        client.Request().SetConnection("keep-alive");
        try {
            // The window waits for the answer, and so do requests that arrive meanwhile.
            std::lock_guard<TCriticalSection> guard(FLock);
            // The scheme follows the TLS setting and the path comes from the XA_PATH setting.
            const std::string url = std::string(client.SSLOptions().UseTls() ? "https" : "http") +
                                    "://" + FCallbackHost + ":" + std::to_string(FCallbackPort) +
                                    ServerSetting("XA_PATH");
            TStringStream answer;
            client.Post(url, body, answer);
            const int status = client.Response().ResponseCode();
            // On any other status the answer body is not parsed, and only the code and the reason
            // phrase are logged.
            if (status != 200) {
                Log2->AddLine(
                    Format("%d %s", status, ReasonOf(client.Response().ResponseText()).c_str()));
                return;
            }
            aMsg.LoadFromXMLStream(answer);
            // An answer with an unexpected command is still logged, with the Bad response marker
            // appended to its command.
            Log2->AddLine(aMsg.Command == aExpected ? aMsg.Command : aMsg.Command + "Bad response");
            if (dump)
                Log2->AddLine(aMsg.Data());
        } catch (const std::exception& e) {
            // Failures of the post itself, such as a refused connection, end here, and the log
            // shows their message.
            Log2->AddLine(e.what());
        }
    } catch (...) {
        // The panes take text from anywhere; nothing else is left that could fail here.
    }
}

void TForm1::Button4Click(QObject* Sender) {
    // A Sender tag above zero selects the binary variant, which changes dcs, the content and its
    // coding attribute together; a null Sender gives the text variant.
    const bool binary = Sender && Sender->property("tag").toInt() > 0;
    TKAVUXML msg;
    msg.Command = "receive";
    msg.TypeName = "type";
    msg.TypeValue = "sms";
    msg.SetValue("id", IntToStr(NextSmsCount()));
    msg.SetValue("appaddr", ServerSetting("APP_ADDR"));
    msg.SetValue("esm", "0");
    msg.SetValue("msisdn", kMsisdn);
    msg.SetValue("receive_date", ReceiveDate());
    msg.SetValue("dcs", binary ? "245" : "0");
    std::string bytes;
    // Sixteen bytes with the values 0 to 15, sent base64-encoded in the binary variant.
    for (int i = 0; i < 16; ++i)
        bytes += static_cast<char>(i);
    msg.SetValue("content",
                 TKAVUXML::Escape(binary ? Base64Encode(bytes) : "RECEIVE test message"));
    msg.AttributesOf("content")->SetValue("coding", binary ? "base64" : "text");
    SendCallback(msg, "rcv_rsp", "");
}

void TForm1::Button5Click() {
    TKAVUXML msg;
    msg.Command = "receive";
    msg.TypeName = "type";
    msg.TypeValue = "wap";
    msg.SetValue("id", IntToStr(NextWapCount()));
    msg.SetValue("msisdn", kMsisdn);
    msg.SetValue("http-header", TKAVUXML::Escape(kSampleHeader));
    msg.SetValue("content", TKAVUXML::Escape(kSamplePath));
    SendCallback(msg, "rcv_rsp", "");
    // The message as it stands now: the answer, or the request when the post failed.
    std::string content = TKAVUXML::Unescape(msg.Values("content"));
    TStringList* attrs = msg.AttributesOf("content");
    // The content is decoded only when its attributes carry type base64; otherwise it is logged as
    // it came, unescaped.
    if (attrs && attrs->Values("type") == "base64")
        content = Base64Decode(content);
    Log2->AddLine(Format("Content type: %s", msg.Values("content_type").c_str()));
    Log2->AddLine(content);
}

void TForm1::Button6Click() {
    TKAVUXML msg;
    msg.Command = "inquire_link";
    SendCallback(msg, "inq_rsp", "");
}

void TForm1::SendQueued(const std::string& aCommand, const std::string& aType,
                        const std::string& aExpected, bool aWithMsisdn) {
    // When TakeSentSms yields no entry, nothing is sent and nothing is logged.
    TSentSms entry;
    // Taken before the post: a failed post loses it.
    if (!TakeSentSms(entry))
        return;
    TKAVUXML msg;
    msg.Command = aCommand;
    // Accepted messages carry no type, so the type pair is set only for a non-empty aType.
    if (!aType.empty()) {
        msg.TypeName = "type";
        msg.TypeValue = aType;
    }
    const std::string id = IntToStr(entry.Id);
    msg.SetValue("id", id);
    if (aWithMsisdn)
        msg.SetValue("msisdn", entry.Msisdn);
    // The description only feeds the log line that SendCallback writes before posting.
    SendCallback(msg, aExpected,
                 aWithMsisdn ? Format("id=%s msisdn=\"%s\"", id.c_str(), entry.Msisdn.c_str())
                             : Format("id=%s", id.c_str()));
}

// Buttons 7 to 9 each send error, accepted or receipt for one queued sms; only error omits the
// msisdn, and only accepted has no type.
void TForm1::Button7Click() {
    SendQueued("error", "sms", "err_rsp", false);
}

void TForm1::Button8Click() {
    SendQueued("accepted", "", "acc_rsp", true);
}

void TForm1::Button9Click() {
    SendQueued("receipt", "sms", "rec_rsp", true);
}
