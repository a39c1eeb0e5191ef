// The listener at which the application posts its requests: its start and stop from the
// box "&Active", and the pipeline that checks each request and hands it to the dispatcher.
#include <algorithm>

#include "framework/AuxStr.h"
#include "framework/term/Terminal.h"
#include "platform/gui/Application.h"
#include "protocol/KAVUClient.h"
#include "testserver/KAVUServerFrm.h"

namespace {

// One binding from "address:port": port 80 when its text is empty or no number; port 0
// lets the system choose. A number outside 0..65535, however long, is a bad setting.
TIdSocketHandle ParseBinding(const std::string& aItem) {
    const size_t colon = aItem.find(':');
    TIdSocketHandle b;
    b.IP = aItem.substr(0, colon);
    b.Port = 80;
    if (colon == std::string::npos)
        return b;
    const std::string text = aItem.substr(colon + 1);
    const size_t first = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
    if (text.size() == first || text.find_first_not_of("0123456789", first) != std::string::npos)
        return b;
    int32_t port = -1;
    if (!TryDecimalToInt(text, port) || port < 0 || port > 65535)
        throw Exception(
            Format("Invalid port %s in GP_IP_XA_GP \"%s\"", text.c_str(), aItem.c_str()));
    b.Port = static_cast<uint16_t>(port);
    return b;
}

} // namespace

void TForm1::ConfigureListener() {
    TIdHTTPServer& server = *FHTTPServer;
    server.ClearBindings();
    // Present but empty reads like a missing key.
    std::string list = ServerSetting("GP_IP_XA_GP");
    if (list.empty())
        list = "0.0.0.0:0";
    server.SetSSLOptions(ServerSSLSettings("GP")); // the start refuses a method outside 0..4
    // Items are taken while text remains: a ";" at the very end adds nothing, an empty item
    // between two adds a binding on every address at port 80.
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(';', pos);
        if (end == std::string::npos)
            end = list.size();
        const TIdSocketHandle b = ParseBinding(TrimControls(list.substr(pos, end - pos)));
        server.AddBinding(b.IP, b.Port);
        pos = end + 1;
    }
}

void TForm1::EnabledClick() {
    if (FBusy)
        return;
    std::exception_ptr failure;
    try {
        if (!FHTTPServer->Active())
            ConfigureListener();
        FHTTPServer->SetActive(Enabled->isChecked());
        if (!FHTTPServer->Active())
            ListenerStopped();
    } catch (...) {
        failure = std::current_exception();
    }
    // The box always shows what the listener does.
    FBusy = true;
    Enabled->setChecked(FHTTPServer->Active());
    FBusy = false;
    if (failure)
        std::rethrow_exception(failure);
}

void TForm1::ListenerStopped() {
    std::lock_guard<TCriticalSection> guard(FLock);
    EndSession();
    FHTTPClient->Disconnect(); // also one that a test message opened outside a session
}

std::unique_ptr<TStream> TForm1::HTTPServerCreatePostStream(TIdPeerThread&) {
    return std::make_unique<TStringStream>();
}

void TForm1::Refuse(TIdHTTPResponseInfo& AResponseInfo, int aStatus) {
    AResponseInfo.SetResponseNo(aStatus);
    AResponseInfo.SetContentType("");
    AResponseInfo.SetContentText("");
    AResponseInfo.SetCloseConnection(true);
    Log->AddLine(Format("Response: %d %s", aStatus, AResponseInfo.ResponseText().c_str()));
}

void TForm1::HTTPServerCommandGet(TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo) noexcept {
    try {
        Log->AddLine(Format("Request from \"%s\"", ARequestInfo.RemoteIP().c_str()));
        const bool dump = FDumpAll.load();
        if (dump)
            Log->AddLine(MaskPassword(ARequestInfo.Body()));

        // A caller refused at its connect is closed after this answer.
        int refusal = 0;
        if (!AThread.Admitted() ||
            !CallerAllowed(ServerSetting("XA_IP_XA_GP"), ARequestInfo.RemoteIP()))
            refusal = 401;
        else if (ARequestInfo.CommandType() != THTTPCommandType::hcPOST)
            refusal = 405;
        else if (!ARequestInfo.ContentType().starts_with("text/xml"))
            refusal = 415;
        else if (ARequestInfo.Document() != ServerSetting("GP_PATH"))
            refusal = 404;
        if (refusal != 0) {
            Refuse(AResponseInfo, refusal);
            return;
        }

        TKAVUXML msg;
        try {
            msg.LoadFromXMLStream(*ARequestInfo.PostStream());
        } catch (...) {
            Refuse(AResponseInfo, 200); // not a message: no answer to give
            return;
        }
        std::string summary = "-" + msg.Command;
        std::string outcome;
        HandleMessage(msg, summary, outcome, &AThread);
        Log->AddLine(summary);
        const std::string answer = msg.Data();
        AResponseInfo.SetResponseNo(200);
        AResponseInfo.SetContentType(KAVUContentType);
        AResponseInfo.SetContentText(answer);
        Log->AddLine(" " + msg.Command + " " + outcome);
        if (dump)
            Log->AddLine(answer);
    } catch (...) {
        try {
            AResponseInfo.SetResponseNo(500);
            AResponseInfo.SetContentText("");
            AResponseInfo.SetCloseConnection(true);
        } catch (...) {
        }
    }
}

void TForm1::HTTPServerDisconnect(TIdPeerThread& AThread) noexcept {
    try {
        Log->AddLine("Client disconnected");
    } catch (...) {
    }
    // Only a connection joined to the session ends it: a scan, a refusal, a wrong password
    // or the late end of a previous session's connection leave it open.
    std::lock_guard<TCriticalSection> guard(FLock);
    const auto joined = std::find(FJoined.begin(), FJoined.end(), &AThread);
    if (joined == FJoined.end())
        return;
    FJoined.erase(joined);
    EndSession();
}
