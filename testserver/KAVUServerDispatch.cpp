// The platform model and the dispatcher that turns one request into its answer.
#include <algorithm>
#include <limits>

#include "framework/AuxStr.h"
#include "framework/term/Terminal.h"
#include "platform/gui/Application.h"
#include "platform/protect/Protect.h"
#include "protocol/KAVURoutines.h"
#include "testserver/KAVUServerFrm.h"

namespace {

// Keeps the test platform's state (the session, the sent-sms list and the table of nicks with
// scores) and turns each decoded request into its answer. HandleMessage takes FLock, checks that
// the request belongs to the session, and hands it to one handler per command. Each handler
// rewrites aMsg in place into its answer and adds to the summary and outcome texts that the caller
// logs. Handlers refuse by throwing ENak, and HandleMessage answers that, or any other exception,
// with a nak that uses code 1 for the latter. Nicks are stored as the text "msisdn|nick" with a
// score.
const char* const kPasswordMask = "***";
const char* const kSection = "KAVU";

// A failure that the dispatcher answers with nak and this code.
class ENak : public Exception {
public:
    // Code becomes the err_code of the nak answer, and NakText gives its description.
    explicit ENak(int32_t aCode) : Exception("nak"), Code(aCode) {}
    int32_t Code;
};

// Codes 2 and 3 have their own text; code 1 and any other code fall to the parsing text.
const char* NakText(int32_t aCode) {
    switch (aCode) {
    case 2:
        return "This connection is not authentified. Use HELLO first";
    case 3:
        return "Invalid message";
    default:
        return "Error parsing received message";
    }
}

// A signed 32-bit decimal integer, or nak 1.
int32_t ParseInt32(const std::string& S) {
    int32_t v = 0;
    // Any string that TryDecimalToInt rejects is answered as nak 1.
    if (!TryDecimalToInt(S, v))
        throw ENak(1);
    return v;
}

// Scores stay in the signed 32-bit range: a change or a sum past it is a failure.
int32_t CheckedScore(int64_t aValue) {
    // Example: 2147483647 plus 1 is 2147483648 as a 64-bit value, which is above the maximum, so
    // nak 1 is thrown and nothing is stored.
    if (aValue < std::numeric_limits<int32_t>::min() ||
        aValue > std::numeric_limits<int32_t>::max())
        throw ENak(1);
    return static_cast<int32_t>(aValue);
}

// Replaces the whole message with a bare answer that holds only the command and the id; every
// earlier value is dropped.
void Answer(TKAVUXML& aMsg, const char* aCommand, int32_t aId) {
    aMsg.Clear();
    aMsg.Command = aCommand;
    aMsg.SetValue("id", IntToStr(aId));
}

} // namespace

void TForm1::HandleMessage(TKAVUXML& aMsg, std::string& aSummary, std::string& aOutcome,
                           TIdPeerThread* aConnection) noexcept {
    // Held for the whole dispatch, so requests, callback posts and the session state never
    // interleave.
    std::lock_guard<TCriticalSection> guard(FLock);
    // Code 1 stays for every failure that is not an ENak.
    int32_t code = 1;
    try {
        const std::string command = aMsg.Command;
        // A request on another connection than the session's is outside the session.
        if ((!FConnected || aConnection != FSessionConnection) && command != "hello")
            throw ENak(2);
        // A nick request whose type name is not action, and any unknown command, end as nak 1.
        if (command == "hello")
            Hello(aMsg, aSummary, aOutcome, aConnection);
        else if (command == "by")
            Bye(aMsg);
        else if (command == "send")
            Send(aMsg, aSummary);
        else if (command == "score")
            Score(aMsg, aSummary);
        else if (command == "nick" && aMsg.TypeName == "action")
            Nick(aMsg, aSummary, aOutcome);
        else if (command == "inquire_link") {
            aMsg.Clear();
            aMsg.Command = "inq_rsp";
        } else
            throw ENak(1);
        // A handler that returned normally left its answer in aMsg, so the nak below is skipped.
        return;
    } catch (const ENak& e) {
        code = e.Code;
    } catch (...) {
        // Whatever failed (the callback connection, a setting) is answered alike.
    }
    // The nak replaces whatever the failed handler left half-written in aMsg.
    try {
        aMsg.Clear();
        aMsg.Command = "nak";
        aMsg.SetValue("err_code", IntToStr(code));
        aMsg.SetValue("err_desc", NakText(code));
    } catch (...) {
    }
}

void TForm1::Hello(TKAVUXML& aMsg, std::string& aSummary, std::string& aOutcome,
                   TIdPeerThread* aConnection) {
    // The summary shows the name but only a fixed mask for the password.
    aSummary += Format("name=\"%s\" password=\"%s\"", aMsg.Values("name").c_str(), kPasswordMask);
    // The password may be stored protected, as the client's settings dialog writes it.
    bool usable = true;
    std::string expected = ServerSetting("Password", " ");
    try {
        expected = UnprotectPassword(expected);
    } catch (const EProtectError& e) {
        // Never compared as it stands: the hello is refused as a wrong password is.
        usable = false;
        Log2->AddLine(Format("The stored password (key \"Password\" of section \"%s\") cannot be "
                             "used: %s; the hello is refused",
                             kSection, e.Message().c_str()));
    }
    // Name and password are compared after unescaping; an unusable stored password makes the check
    // fail without any comparison.
    const bool rightUser = usable &&
                           TKAVUXML::Unescape(aMsg.Values("name")) == ServerSetting("User", " ") &&
                           TKAVUXML::Unescape(aMsg.Values("password")) == expected;
    aMsg.Clear();
    aMsg.Command = "hello_rsp";
    // A refused hello is a hello_rsp with err_code 1, not a nak, and it leaves any running session
    // untouched.
    if (!rightUser) {
        aMsg.SetValue("err_code", "1");
        aOutcome += "Unautorized";
        return;
    }
    if (FConnected) {
        // A client whose link went stale without an end is refused here; when it closes this
        // connection, its old session ends and its next hello gets in.
        JoinSession(aConnection);
        // The answer carries err_code 4 and no id, because aMsg was cleared and no id is set on
        // this path.
        aMsg.SetValue("err_code", "4");
        aOutcome += "Already connected";
        return;
    }

    try {
        PrepareCallback();
    } catch (const std::exception& e) {
        // The nak alone would not say which setting is wrong.
        Log2->AddLine(Format("The callback connection to \"%s\" cannot be opened: %s; the hello "
                             "is refused",
                             ServerSetting("XA_IP_GP_XA").c_str(), e.what()));
        // Rethrown so that HandleMessage answers nak 1; FConnected stays false, so the next hello
        // tries again.
        throw;
    }
    // The session starts only once the callback connection is ready.
    FConnected = true;
    FSessionConnection = aConnection;
    JoinSession(aConnection);
    // When FHello2 is set, this hello is answered without an id. The flag is reset at once, so it
    // applies to one hello only, and the Hello2 control is unchecked through QueueCall.
    if (FHello2.exchange(false)) {
        aOutcome += " 2nd connection ";
        QueueCall(this, [this] { Hello2->setChecked(false); });
    } else {
        aMsg.SetValue("id", IntToStr(FSessionId));
    }
    aMsg.SetValue("ver", KAVUTestServerVersion);
    aOutcome += "OK";
}

// Answers by_rsp with no id and ends the session; a later by outside a session is refused earlier,
// by HandleMessage, with nak 2.
void TForm1::Bye(TKAVUXML& aMsg) {
    aMsg.Clear();
    aMsg.Command = "by_rsp";
    Log2->AddLine("Disconnecting \"callback\"");
    EndSession();
}

void TForm1::JoinSession(TIdPeerThread* aConnection) {
    // A null connection, or one already joined, is left alone, so the list holds each connection
    // once.
    if (aConnection && std::find(FJoined.begin(), FJoined.end(), aConnection) == FJoined.end()) {
        FJoined.push_back(aConnection);
        aConnection->SetKept(true);
    }
}

void TForm1::EndSession(bool aCallbackEnding) {
    // Calling this again after the session has ended does nothing.
    if (!FConnected)
        return;
    FConnected = false;
    FSessionConnection = nullptr;
    // Idle connections of an ended session may give their slots to newcomers.
    for (TIdPeerThread* c : FJoined)
        c->SetKept(false);
    FJoined.clear();
    // Its close event finds the session ended already.
    if (!aCallbackEnding)
        FHTTPClient->Disconnect();
}

void TForm1::PrepareCallback() {
    TIdHTTP& client = *FHTTPClient;
    std::string host;
    int32_t port = 0;
    // The local binding is optional: it is set only when GP_IP_GP_XA parses as a host and port.
    if (ParseHostPort(ServerSetting("GP_IP_GP_XA"), host, port)) {
        client.SetBoundIP(host);
        client.SetBoundPort(static_cast<uint16_t>(port));
    }
    // The remote address is required; RaiseKAVUError throws, and Hello logs the failure and
    // rethrows it.
    if (!ParseHostPort(ServerSetting("XA_IP_GP_XA"), host, port))
        RaiseKAVUError(-1, "No XA_HOST_GP_XA");
    FCallbackHost = host;
    // Stored for SendCallback, which builds its URL from them.
    FCallbackPort = static_cast<uint16_t>(port);
    client.SetHost(host);
    client.SetPort(FCallbackPort);
    client.SetSSLOptions(ServerSSLSettings("XA")); // refuses a method outside 0..4
    Log2->AddLine(Format("Connecting \"callback\" to %s:%d", host.c_str(), port));
    // A connection the application has closed meanwhile is no open connection.
    if (!client.CheckConnected())
        client.Connect();
}

void TForm1::Send(TKAVUXML& aMsg, std::string& aSummary) {
    // The application address must equal the APP_ADDR setting, else the answer is nak 3.
    if (aMsg.Values("appaddr") != ServerSetting("APP_ADDR"))
        throw ENak(3);
    const int32_t id = ParseInt32(aMsg.Values("id"));
    // Content that is present but empty is accepted; only missing content is nak 1.
    if (aMsg.IndexOfName("content") < 0)
        throw ENak(1);
    std::string content = TKAVUXML::Unescape(aMsg.Values("content"));
    // Binary content appears as hex in the summary, and text content appears unescaped.
    if (aMsg.AttributesOf("content")->Values("coding") == "base64")
        content = StrToHexStr(Base64Decode(content));
    const std::string msisdn = aMsg.Values("msisdn");
    aSummary += Format("id=\"%s\" msisdn=\"%s\" content=\"%s\"", aMsg.Values("id").c_str(),
                       msisdn.c_str(), content.c_str());
    FSentSms.push_back({msisdn, id});
    // ModelChanged follows every change this file makes to FSentSms or FNicks.
    ModelChanged();
    Answer(aMsg, "snd_rsp", id);
}

int TForm1::FindPair(const std::string& aMsisdn, const std::string& aNick) const {
    // The pair is matched as one text with SameText, so msisdn "+4201" and nick "x" find only an
    // entry stored as "+4201|x".
    const std::string pair = aMsisdn + "|" + aNick;
    for (size_t i = 0; i < FNicks.size(); ++i)
        if (SameText(FNicks[i].Text, pair))
            return static_cast<int>(i);
    return -1;
}

void TForm1::Score(TKAVUXML& aMsg, std::string& aSummary) {
    const int32_t id = ParseInt32(aMsg.Values("id"));
    const std::string msisdn = aMsg.Values("msisdn");
    const std::string balance = aMsg.Values("score_balance");
    aSummary +=
        Format("id=\"%s\" msisdn=\"%s\" nick=\"%s\" score=\"%s\"", aMsg.Values("id").c_str(),
               msisdn.c_str(), aMsg.Values("nick").c_str(), balance.c_str());
    const int entry = FindPair(msisdn, aMsg.Values("nick"));
    // The balance is parsed before the pair is checked, so a malformed balance gives nak 1 even
    // for an unknown pair.
    const int32_t n = balance.empty() ? 0 : ParseInt32(TrimStr(balance));
    if (entry < 0) {
        // The request itself goes back, marked as failed.
        aMsg.Command = "sco_rsp";
        aMsg.SetValue("err_code", "1");
        aMsg.SetValue("id", IntToStr(id));
        return;
    }
    int32_t& score = FNicks[static_cast<size_t>(entry)].Score;
    int32_t nick = score;
    if (!balance.empty()) {
        // A plus or minus sign anywhere makes the balance a change: score 5 with "-3" becomes 2
        // and with "+3" becomes 8, while "3" sets it to 3.
        const bool relative = balance.find_first_of("+-") != std::string::npos;
        nick = CheckedScore(relative ? int64_t{score} + n : n);
    }
    // The sum with the new score, before it is stored: a failure leaves every score as it was.
    const std::string prefix = msisdn + "|";
    int64_t sum = 0;
    // Every nick of the same number counts. With the new value 8 and another nick at 7 for that
    // number, score_game and score_total are both 15.
    for (size_t i = 0; i < FNicks.size(); ++i)
        if ((FNicks[i].Text + "|").starts_with(prefix))
            sum += i == static_cast<size_t>(entry) ? nick : FNicks[i].Score;
    const int32_t game = CheckedScore(sum);
    // An empty balance only reads, so the answer reports the current score and sum.
    if (!balance.empty()) {
        score = nick;
        ModelChanged();
    }
    aMsg.Clear();
    aMsg.SetValue("score_nick", IntToStr(nick));
    aMsg.SetValue("score_game", IntToStr(game));
    aMsg.SetValue("score_total", IntToStr(game));
    aMsg.SetValue("id", IntToStr(id));
    aMsg.Command = "sco_rsp";
}

void TForm1::Nick(TKAVUXML& aMsg, std::string& aSummary, std::string& aOutcome) {
    const int32_t id = ParseInt32(aMsg.Values("id"));
    const std::string action = aMsg.TypeValue;
    const std::string msisdn = aMsg.Values("msisdn");
    aSummary += Format("action=\"%s\" msisdn=\"%s\"", action.c_str(), msisdn.c_str());
    // Each outcome builds a nick_rsp with the request id; a null error code means success and sets
    // no err_code.
    auto answer = [&](const char* aErrCode, const char* aOutcomeWord) {
        Answer(aMsg, "nick_rsp", id);
        if (aErrCode)
            aMsg.SetValue("err_code", aErrCode);
        aOutcome += aOutcomeWord;
    };

    if (action == "add") {
        const std::string nick = aMsg.Values("nick");
        aSummary += Format(" nick=\"%s\"", nick.c_str());
        // A nick is unique over the whole table, and no subscriber number may be one.
        const std::string needle = "|" + nick + "|";
        // Wrapping both texts in bars makes the needle match whole fields only: nick "abc" is
        // found in "|+420|abc|" but not in "|+420|abcd|".
        for (const TNick& n : FNicks)
            if (("|" + n.Text + "|").find(needle) != std::string::npos)
                return answer("2", "already exists");
        FNicks.push_back({msisdn + "|" + nick, 0});
        ModelChanged();
        answer(nullptr, "added");
    } else if (action == "retrieve") {
        Answer(aMsg, "nick_rsp", id);
        aMsg.Add("nick_list#=");
        const std::string needle = msisdn + "|";
        // An entry is listed when its text, plus a trailing bar, contains the number followed by a
        // bar; each nick is the text after the first bar.
        for (const TNick& n : FNicks)
            if ((n.Text + "|").find(needle) != std::string::npos)
                aMsg.Add("nick_list#nick=" + n.Text.substr(n.Text.find('|') + 1));
    } else if (action == "modify") {
        const std::string oldNick = aMsg.Values("old_nick");
        const std::string newNick = aMsg.Values("new_nick");
        aSummary += Format(" nick=\"%s\"->\"%s\"", oldNick.c_str(), newNick.c_str());
        const int entry = FindPair(msisdn, oldNick);
        if (entry < 0)
            return answer("1", "does not exist");
        // The new name is checked only among this number's pairs, unlike add, which checks the
        // whole table.
        if (FindPair(msisdn, newNick) >= 0)
            return answer("2", "already not exists");
        FNicks[static_cast<size_t>(entry)].Text = msisdn + "|" + newNick;
        ModelChanged();
        answer(nullptr, "modified");
    } else if (action == "delete") {
        const std::string nick = aMsg.Values("nick");
        aSummary += Format(" nick=\"%s\"", nick.c_str());
        const int entry = FindPair(msisdn, nick);
        if (entry < 0)
            return answer("1", "does not exist");
        // Erasing shifts the later entries down, so an index from FindPair is valid only within
        // one request.
        FNicks.erase(FNicks.begin() + entry);
        ModelChanged();
        answer(nullptr, "deleted");
    } else {
        // An unknown action is nak 1 before any answer is built.
        throw ENak(1);
    }
}
