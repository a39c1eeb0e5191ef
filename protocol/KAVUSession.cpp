/*
 * Session requests. Hello logs in with the USER and PASSWORD settings, stores the version and
 * seeds the id counters; by closes; inquire_link probes the link and reports any failure as false.
 */
#include "protocol/KAVUClient.h"

bool TKAVUClient::Hello() {
    TKAVUXML msg;
    msg.Command = "hello";
    msg.SetValue("name", TKAVUXML::Escape(Param("USER")));
    msg.SetValue("password", TKAVUXML::Escape(Param("PASSWORD")));
    Transact(msg, false);
    msg.CheckCommand("hello_rsp");
    msg.CheckError(HelloErrors, "err_code");
    const std::string id = msg.Values("id");
    const bool hasId = !id.empty();
    {
        // Callback threads read Params while the server runs.
        std::lock_guard<TCriticalSection> guard(FLock);
        FParams.SetValue("VERSION", msg.Values("ver"));
    }
    // For example, id "1000" sets the sms counter to 1000 and the mms counter to 1000 + 2^32.
    // Without an id, both counters keep their values.
    if (hasId) {
        SetIdCounter(idSMS, static_cast<uint64_t>(StrToId(id)));
        SetIdCounter(idMMS, GetIdCounter(idSMS) + MMSIdBase);
    }
    return hasId;
}

void TKAVUClient::Bye() {
    TKAVUXML msg;
    msg.Command = "by";
    Transact(msg, false);
    msg.CheckCommand("by_rsp");
    msg.CheckError(ByErrors, "err_code");
}

bool TKAVUClient::InquireLink() noexcept {
    try {
        TKAVUXML msg;
        msg.Command = "inquire_link";
        Transact(msg, true);
        msg.CheckCommand("inq_rsp");
        return true;
    } catch (...) {
        return false;
    }
}
