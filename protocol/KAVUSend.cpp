/*
 * Builds the two send requests. SendSMS fills a flat message of id, addresses, dates, billing and
 * content. SendMMSXML writes repeated src and dst elements and then splices the caller's raw XML
 * into the serialized text. Both draw the id first, call Transact with the session check, expect
 * snd_rsp, turn err_code into EKAVUError through CheckSendError, and return the id they sent.
 */
#include "protocol/KAVUClient.h"

#include "framework/AuxStr.h"
#include "protocol/KAVUDates.h"

namespace {

// One element per address of a ";"-separated list, with its role and address kind.
void AddAddresses(TKAVUXML& aMsg, const std::string& aElement, const std::string& aType,
                  const std::string& aAddresses) {
    // Entries that trim to nothing are skipped. "a@b;123" gives two elements, the first with
    // domain smtp and the second plmn.
    size_t pos = 0;
    while (pos < aAddresses.size()) {
        size_t end = aAddresses.find(';', pos);
        if (end == std::string::npos)
            end = aAddresses.size();
        const std::string address = TrimControls(aAddresses.substr(pos, end - pos));
        pos = end + 1;
        if (address.empty())
            continue;
        // Add keeps repeated names such as "dst" as separate lines. Attributes creates each line's
        // list on first access.
        const int line = aMsg.Add(aElement + "=" + address);
        TStringList* attrs = aMsg.Attributes(line);
        attrs->Add("type=" + aType);
        attrs->Add(std::string("domain=") +
                   (address.find('@') != std::string::npos ? "smtp" : "plmn"));
    }
}

// The billing elements both kinds of send carry.
void SetBilling(TKAVUXML& aMsg, const std::string& aBillKey, const std::string& aEvBillId,
                const std::string& aBillPhn) {
    if (!aBillKey.empty())
        aMsg.SetValue("billkey", TKAVUXML::Escape(aBillKey));
    if (!aEvBillId.empty())
        aMsg.SetValue("evbill-id", TKAVUXML::Escape(aEvBillId));
    if (!aBillPhn.empty()) {
        aMsg.SetValue("billmsisdn", TKAVUXML::Escape(aBillPhn));
        aMsg.AttributesOf("billmsisdn")
            ->SetValue("type", TKAVUClient::IsAlias(aBillPhn) ? "alias" : "open");
    }
}

// Control characters cannot travel as text.
bool NeedsBase64(const std::string& S) {
    for (char c : S)
        if (static_cast<unsigned char>(c) < 32)
            return true;
    return false;
}

} // namespace

bool TKAVUClient::IsAlias(const std::string& aPhn) noexcept {
    // Length is the only test: sixteen characters or more count as an alias.
    return aPhn.size() >= 16;
}

void TKAVUClient::CheckSendError(const TKAVUXML& aMsg) {
    const int32_t code = aMsg.IntValue("err_code");
    if (code >= 400)
        // The platform reports HTTP failures of its own as codes of 400 and above.
        RaiseKAVUError(code, Format("%d %s", code, HTTPReasonPhrase(code).c_str()));
    // A code of 0 passes, and any other code below 400 raises with its table text or as unknown.
    aMsg.CheckError(SendErrors, "err_code");
}

TMessageId TKAVUClient::SendSMS(const std::string& aPhn, const std::string& aAppPhn,
                                const std::string& aContent, bool aBinary,
                                const std::string& aBillKey, const std::string& aEvBillId,
                                const std::string& aBillPhn, uint8_t aDCS, uint8_t aESM,
                                TDateTime aExpiration, TDateTime aDelivery, int32_t aFlags,
                                bool aMMS) {
    // The id is drawn before the checks below, so a call rejected for empty input still uses up a
    // counter value.
    const TMessageId id = static_cast<TMessageId>(NextId(aMMS ? idMMS : idSMS));
    // The elements that carry the type and coding attributes cannot be left out.
    if (aPhn.empty())
        RaiseKAVUError(-1, "Phone number is empty");
    if (aContent.empty())
        RaiseKAVUError(-1, "Message content is empty");

    TKAVUXML msg;
    msg.Command = "send";
    msg.TypeName = "type";
    msg.TypeValue = aMMS ? "mms" : "sms";
    msg.SetValue("id", IdToStr(id));
    msg.SetValue("msisdn", aPhn);
    // An empty application address falls back to the APP_ADDR setting, which is read under the
    // lock.
    msg.SetValue("appaddr", aAppPhn.empty() ? Param("APP_ADDR") : aAppPhn);
    msg.AttributesOf("msisdn")->SetValue("type", IsAlias(aPhn) ? "alias" : "msisdn");
    msg.SetValue("flags", std::to_string(aFlags));
    msg.SetValue("expiration", FormatProtocolDate(aExpiration));
    msg.SetValue("delivery", FormatProtocolDate(aDelivery));
    SetBilling(msg, aBillKey, aEvBillId, aBillPhn);
    if (aDCS != 0)
        msg.SetValue("dcs", std::to_string(aDCS));
    if (aESM != 0)
        msg.SetValue("esm", std::to_string(aESM));
    // Any byte below 32, such as a newline, forces base64 even when aBinary is false, and the
    // coding attribute records the choice.
    const bool binary = aBinary || NeedsBase64(aContent);
    msg.SetValue("content", TKAVUXML::Escape(binary ? Base64Encode(aContent) : aContent));
    msg.AttributesOf("content")->SetValue("coding", binary ? "base64" : "text");

    Transact(msg, true);
    msg.CheckCommand("snd_rsp");
    CheckSendError(msg);
    return id;
}

TMessageId TKAVUClient::SendMMSXML(const std::string& aFrom, const std::string& aTo,
                                   const std::string& aCC, const std::string& aBCC,
                                   const std::string& aContent, const std::string& aBillKey,
                                   const std::string& aEvBillId, const std::string& aBillPhn,
                                   std::string& aMessageId) {
    const TMessageId id = static_cast<TMessageId>(NextId(idMMS));
    TKAVUXML msg;
    msg.Command = "send";
    msg.TypeName = "type";
    msg.TypeValue = "mms-xml";
    msg.SetValue("id", IdToStr(id));
    AddAddresses(msg, "src", "from", aFrom.empty() ? Param("APP_ADDR") : aFrom);
    AddAddresses(msg, "dst", "to", aTo);
    AddAddresses(msg, "dst", "cc", aCC);
    AddAddresses(msg, "dst", "bcc", aBCC);
    msg.Add("delivery="); // sent as an empty element
    SetBilling(msg, aBillKey, aEvBillId, aBillPhn);

    // The caller's elements join the message as further children of the root.
    std::string data = msg.Data();
    // Data() has already added the header and UTF-8 encoding, and SetData then decodes and
    // reparses the whole text, caller's part included. Command and type come back from the root's
    // attributes.
    const size_t end = data.find("</message>");
    if (end != std::string::npos)
        data.insert(end, aContent);
    msg.SetData(data);

    Transact(msg, true);
    msg.CheckCommand("snd_rsp");
    CheckSendError(msg);
    // aMessageId comes from the answer's message-id element, while the return value is still the
    // id drawn here.
    aMessageId = msg.Values("message-id");
    return id;
}
