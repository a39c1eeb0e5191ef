// The account requests: scores, credit and the subscriber's nicks.
#include <string>

#include "protocol/KAVUClient.h"

namespace {

// Retrieved nicks arrive as answer lines starting with this text; RetrieveNicks keeps only those
// lines and strips the text. For example, the line nick_list#nick=abc yields abc after unescaping.
const char* const NickListPrefix = "nick_list#nick=";

// A sign marks a change of the stored score, a bare number sets it.
std::string BalanceText(bool aRelative, int32_t aScore) {
    // Only a positive relative score gets a plus; a negative one already carries its minus from
    // IntToStr. Example: relative 5 gives +5, relative -3 gives -3, absolute 7 gives 7.
    if (aRelative && aScore > 0)
        return "+" + IntToStr(aScore);
    return IntToStr(aScore);
}

} // namespace

TMessageId TKAVUClient::Score(const std::string& aPhn, const std::string& aNick,
                              const std::string& aType, bool aRelative, int32_t aScore,
                              int32_t& aNickScore, int32_t& aGameScore, int32_t& aTotalScore) {
    // Each score request takes the next id of the idScore counter and returns that same id to the
    // caller.
    const auto id = static_cast<TMessageId>(NextId(idScore));
    TKAVUXML msg;
    msg.Command = "score";
    msg.SetValue("id", IdToStr(id));
    msg.SetValue("msisdn", aPhn);
    msg.SetValue("nick", TKAVUXML::Escape(aNick));
    // A relative zero only reads the scores; a negative absolute score cannot be set.
    if ((aRelative && aScore != 0) || (!aRelative && aScore >= 0)) {
        // When the condition fails, neither type nor score_balance is sent.
        msg.SetValue("type", aType);
        msg.SetValue("score_balance", BalanceText(aRelative, aScore));
    }
    // Transact replaces msg with the answer only when the HTTP status is 200; otherwise msg still
    // holds the request when CheckCommand runs.
    Transact(msg, true);
    msg.CheckCommand("sco_rsp");
    msg.CheckError(ScoreErrors, "err_code");
    aNickScore = msg.IntValue("score_nick");
    aGameScore = msg.IntValue("score_game");
    aTotalScore = msg.IntValue("score_total");
    return id;
}

TMessageId TKAVUClient::DisplayCredit(const std::string& aPhn, const std::string& aEvBillId,
                                      int32_t& aCredit, int32_t& aFree) {
    const auto id = static_cast<TMessageId>(NextId(idDisplay));
    TKAVUXML msg;
    msg.Command = "display";
    msg.SetValue("id", IdToStr(id));
    msg.SetValue("msisdn", aPhn);
    msg.SetValue("evbill-id", TKAVUXML::Escape(aEvBillId));
    Transact(msg, true);
    msg.CheckCommand("dsp_rsp");
    // This answer carries its code in "error", not in "err_code".
    msg.CheckError(DisplayErrors, "error");
    aCredit = msg.IntValue("credit");
    aFree = msg.IntValue("free");
    return id;
}

TMessageId TKAVUClient::NickRequest(TKAVUXML& aMsg) {
    // Every nick action draws from the same idNick counter. The id goes in as the first line,
    // ahead of the values the caller already set.
    const auto id = static_cast<TMessageId>(NextId(idNick));
    aMsg.Command = "nick";
    // Callers fill only TypeValue; the command and the element name set here are shared by add,
    // delete, retrieve and modify.
    aMsg.TypeName = "action";
    aMsg.Insert(0, "id=" + IdToStr(id));
    Transact(aMsg, true);
    aMsg.CheckCommand("nick_rsp");
    // A wrong echo fails before the error code is looked at.
    aMsg.CheckId(id);
    aMsg.CheckError(NickErrors, "err_code");
    return id;
}

TMessageId TKAVUClient::AddNick(const std::string& aPhn, const std::string& aNick) {
    TKAVUXML msg;
    // AddNick and DeleteNick build the same request and differ only in TypeValue.
    msg.TypeValue = "add";
    msg.SetValue("msisdn", aPhn);
    msg.SetValue("nick", TKAVUXML::Escape(aNick));
    return NickRequest(msg);
}

TMessageId TKAVUClient::DeleteNick(const std::string& aPhn, const std::string& aNick) {
    TKAVUXML msg;
    msg.TypeValue = "delete";
    msg.SetValue("msisdn", aPhn);
    msg.SetValue("nick", TKAVUXML::Escape(aNick));
    return NickRequest(msg);
}

TMessageId TKAVUClient::RetrieveNicks(const std::string& aPhn, TStringList* aList) {
    TKAVUXML msg;
    msg.TypeValue = "retrieve";
    msg.SetValue("msisdn", aPhn);
    const TMessageId id = NickRequest(msg);
    // A null list still sends the retrieve and checks its answer; the nicks are just not
    // collected.
    if (aList != nullptr) {
        const std::string prefix = NickListPrefix;
        TStringList nicks;
        for (int i = 0; i < msg.Count(); ++i) {
            const std::string& line = msg.Strings(i);
            if (line.starts_with(prefix))
                nicks.Add(TKAVUXML::Unescape(std::string_view(line).substr(prefix.size())));
        }
        // The caller's list is replaced only after the whole answer has been scanned, and it stays
        // untouched when NickRequest throws.
        aList->Clear();
        aList->AddStrings(nicks);
    }
    return id;
}

TMessageId TKAVUClient::ModifyNick(const std::string& aPhn, const std::string& aOldNick,
                                   const std::string& aNewNick) {
    TKAVUXML msg;
    msg.TypeValue = "modify";
    msg.SetValue("msisdn", aPhn);
    msg.SetValue("old_nick", TKAVUXML::Escape(aOldNick));
    msg.SetValue("new_nick", TKAVUXML::Escape(aNewNick));
    return NickRequest(msg);
}
