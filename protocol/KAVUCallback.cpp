// The callback server's side of the session: checking, answering and dispatching the
// platform's callbacks. Everything here runs in the callback connection's thread.
#include <chrono>
#include <mutex>
#include <string>

#include "protocol/KAVUClient.h"
#include "protocol/KAVUDates.h"

namespace {

// The reason phrases of the callback direction, as the platform expects them.
const char* ReasonPhrase(int aStatus) {
    switch (aStatus) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method not allowed";
    case 415:
        return "Unsupported Media Type";
    default:
        return "Internal Server Error";
    }
}

void SetStatus(TIdHTTPResponseInfo& aResponse, int aStatus) {
    aResponse.SetResponseNo(aStatus);
    aResponse.SetResponseText(ReasonPhrase(aStatus));
}

// The values of the top-level elements aElement whose attribute "type" is aKind, joined
// by ";". Nested lines carry their group's prefix and so never match.
std::string JoinAddresses(const TKAVUXML& aMsg, const std::string& aElement,
                          const std::string& aKind) {
    std::string result;
    for (int i = 0; i < aMsg.Count(); ++i) {
        if (aMsg.Names(i) != aElement)
            continue;
        const TStringList* attrs = aMsg.AttributeList(i);
        if (attrs == nullptr || attrs->Values("type") != aKind)
            continue;
        const std::string& line = aMsg.Strings(i);
        const std::string value = line.substr(line.find('=') + 1);
        if (value.empty())
            continue;
        if (!result.empty())
            result += ";";
        result += value;
    }
    return result;
}

uint8_t ByteValue(const TKAVUXML& aMsg, const std::string& aName) {
    const int32_t v = aMsg.IntValue(aName);
    if (v < 0 || v > 255)
        RaiseKAVUError(-1, "Range check error");
    return static_cast<uint8_t>(v);
}

// The text of the content element as the codec writes it, start tag to first end tag.
std::string ContentXML(const std::string& aData) {
    size_t p = aData.find("<content ");
    if (p == std::string::npos)
        p = aData.find("<content>");
    if (p == std::string::npos)
        return std::string();
    const std::string endTag = "</content>";
    const size_t q = aData.find(endTag, p);
    if (q == std::string::npos)
        return std::string();
    return aData.substr(p, q + endTag.size() - p);
}

void RequireType(const TKAVUXML& aMsg) {
    if (aMsg.TypeName != "type")
        RaiseKAVUError(-1, "Type parameter is missing");
}

[[noreturn]] void RaiseBadType() {
    RaiseKAVUError(-1, "Bad type value");
}

} // namespace

bool TKAVUClient::ServerAdmit(TIdPeerThread& AThread) {
    return CallerAllowed(Param("GP_IP_GP_XA"), AThread.PeerIP());
}

void TKAVUClient::ServerCommandGet(TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo,
                                   TIdHTTPResponseInfo& AResponseInfo) {
    // Nothing is formatted when no logger and no OnFormatLog would take it.
    const bool logged = TrafficLogged();
    auto quietly = [logged](auto&& aStep) {
        if (!logged)
            return;
        try {
            aStep();
        } catch (...) {
            // The log must never cost the platform its answer.
        }
    };
    quietly([&] { Log(chCallbackRequestLine, ARequestInfo.RawHTTPCommand()); });
    quietly([&] { Log(chCallbackRequestHeaders, ARequestInfo.RawHeaders().Text()); });
    quietly([&] {
        TStream* body = ARequestInfo.PostStream();
        if (body != nullptr && body->Size() > 0)
            LogStream(chCallbackRequestBody, *body);
    });

    // Refusals are written by the server itself, without a body. A caller refused when it
    // connected holds no slot; the server closes it after this answer.
    if (!AThread.Admitted() || !CallerAllowed(Param("GP_IP_GP_XA"), ARequestInfo.RemoteIP())) {
        SetStatus(AResponseInfo, 401);
        return;
    }
    if (ARequestInfo.Command() != "POST") {
        SetStatus(AResponseInfo, 405);
        return;
    }
    if (!ARequestInfo.ContentType().starts_with("text/xml")) {
        SetStatus(AResponseInfo, 415);
        return;
    }
    if (ARequestInfo.Document() != Param("XA_PATH")) {
        SetStatus(AResponseInfo, 404);
        AResponseInfo.SetCloseConnection(true);
        return;
    }

    const bool closeByDefault = AResponseInfo.CloseConnection();
    try {
        // Callbacks that arrive while the session opens wait for it; a close under way
        // (the connection asked to end) gives up at once. HTTPReadTimeout 0 gives up as soon
        // as any time has passed, a negative one at once.
        if (!Active()) {
            const int timeout = HTTPReadTimeout();
            std::unique_lock<std::mutex> l(FSessionLock);
            const bool opened =
                timeout >= 0 &&
                FSessionChanged.wait_for(l, std::chrono::milliseconds(std::max(timeout, 1)),
                                         [&] { return Active() || AThread.Terminated(); });
            if (!opened || !Active())
                throw EAbort();
        }
        TKAVUXML msg;
        if (TStream* body = ARequestInfo.PostStream())
            msg.LoadFromXMLStream(*body);
        HandleCallback(AThread, msg);
        if (ARequestInfo.Connection() != "close")
            AResponseInfo.SetCloseConnection(false);
        AResponseInfo.SetContentText(msg.Data());
        AResponseInfo.SetContentType(KAVUContentType);
        SetStatus(AResponseInfo, 200);
        StampActivity();
    } catch (const ESocketError&) {
        throw; // the connection is gone: nothing to answer
    } catch (const std::exception& e) {
        SetStatus(AResponseInfo, 500);
        AResponseInfo.SetContentText(e.what());
        AResponseInfo.SetContentType("text/html");
        AResponseInfo.SetCloseConnection(closeByDefault);
    }

    quietly([&] { Log(chCallbackStatusLine, AResponseInfo.StatusLine()); });
    AResponseInfo.WriteHeader();
    quietly([&] { Log(chCallbackResponseHeaders, AResponseInfo.RawHeaders().Text()); });
    quietly([&] { Log(chCallbackResponseBody, AResponseInfo.ContentText()); });
}

void TKAVUClient::HandleCallback(TIdPeerThread& AThread, TKAVUXML& aMsg) {
    const std::string idText = aMsg.Values("id");
    const TMessageId id = StrToId(idText);
    const std::string command = aMsg.Command;

    if (command == "receive") {
        RequireType(aMsg);
        const std::string type = aMsg.TypeValue;
        if (type == "sms") {
            TStringList* attrs = aMsg.AttributesOf("content");
            const std::string coding = attrs != nullptr ? attrs->Values("coding") : std::string();
            if (coding != "text" && coding != "base64")
                RaiseKAVUError(-1, "Bad coding parameter");
            const bool binary = coding == "base64";
            std::string content = TKAVUXML::Unescape(aMsg.Values("content"));
            if (binary)
                content = Base64Decode(content);
            const uint8_t dcs = ByteValue(aMsg, "dcs");
            const uint8_t esm = ByteValue(aMsg, "esm");
            DoReceive(AThread, id, aMsg.Values("msisdn"), aMsg.Values("appaddr"), dcs, esm, binary,
                      content, ParseProtocolDate(aMsg.Values("receive_date")));
            aMsg.Clear();
        } else if (type == "wap") {
            std::string respContentType;
            bool respBinary = false;
            std::string respContent;
            DoReceiveWAP(AThread, id, aMsg.Values("msisdn"),
                         TKAVUXML::Unescape(aMsg.Values("http-header")),
                         TKAVUXML::Unescape(aMsg.Values("content")), respContentType, respBinary,
                         respContent);
            // The answer's content element carries its type: without content there is
            // nothing to carry it.
            if (respContent.empty())
                RaiseKAVUError(-1, "WAP response content is empty");
            aMsg.Clear();
            aMsg.SetValue("content_type", TKAVUXML::Escape(respContentType));
            aMsg.SetValue("content",
                          TKAVUXML::Escape(respBinary ? Base64Encode(respContent) : respContent));
            aMsg.AttributesOf("content")->SetValue("type", respBinary ? "base64" : "text");
        } else if (type == "mms-xml") {
            const std::string content = ContentXML(aMsg.Data());
            DoReceiveMMSXML(AThread, idText, JoinAddresses(aMsg, "src", "from"),
                            JoinAddresses(aMsg, "dst", "to"), JoinAddresses(aMsg, "dst", "cc"),
                            JoinAddresses(aMsg, "dst", "bcc"), content);
            aMsg.Clear();
        } else {
            RaiseBadType();
        }
        aMsg.Command = "rcv_rsp";
        aMsg.TypeName = "type";
        aMsg.TypeValue = type;
        aMsg.SetValue("id", idText);
    } else if (command == "error") {
        RequireType(aMsg);
        const std::string type = aMsg.TypeValue;
        if (type != "sms" && type != "wap")
            RaiseBadType();
        DoError(AThread, id, type, aMsg.IntValue("err_code"));
        aMsg.Clear();
        aMsg.Command = "err_rsp";
        aMsg.SetValue("id", IdToStr(id));
    } else if (command == "accepted") {
        DoAccepted(AThread, id, aMsg.Values("msisdn"), aMsg.IntValue("err_code"));
        aMsg.Clear();
        aMsg.Command = "acc_rsp";
        aMsg.SetValue("id", IdToStr(id));
    } else if (command == "receipt") {
        RequireType(aMsg);
        const std::string type = aMsg.TypeValue;
        if (type == "sms") {
            DoReceipt(AThread, id, aMsg.Values("msisdn"),
                      ParseProtocolDate(aMsg.Values("submit_Date")),
                      ParseProtocolDate(aMsg.Values("done_date")));
            aMsg.Clear();
            aMsg.SetValue("id", IdToStr(id));
        } else if (type == "mms") {
            DoReceiptMMS(AThread, idText, aMsg.Values("msisdn"));
            aMsg.Clear();
            aMsg.SetValue("id", idText);
        } else {
            RaiseBadType();
        }
        aMsg.Command = "rec_rsp";
        aMsg.TypeName = "type";
        aMsg.TypeValue = type;
    } else if (command == "inquire_link") {
        aMsg.Clear();
        aMsg.Command = "inq_rsp";
    } else {
        RaiseKAVUError(-1, "Bad command");
    }
}
