/*
 * Builds the client's data module in code: a session engine, two file-and-pane loggers and two
 * timers, wired to handlers that read the settings at each open, log callbacks and keep the link
 * alive. The 200 ms Timer2 drives opens: automation objects add connect requests under FLock, and
 * a failed link check schedules a reconnect that the tick retries one delay apart. Timer1 runs
 * only while the session is open and shows its age. Automation objects are listed under FLock,
 * told of each open and close, and destroyed through their destroyers when the module goes;
 * DataModuleReady marks the module's lifetime for them.
 */
#include "client/dm_KAVU.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "client/KAVUClntF.h"
#include "framework/AuxProj.h"
#include "framework/AuxStr.h"
#include "platform/core/Fixups.h"
#include "platform/gui/StatusBar.h"

// Set at the end of the constructor by DataModuleCreate, reset first thing in DataModuleDestroy.
TEvent DataModuleReady(true, false);
TKAVUDM* KAVUDM = nullptr;

const char* const SectionClient = "KAVU-Client";
const char* const SectionKAVU = "KAVU";

namespace {

// Logger channels: Log writes on chMessage, a failed Timer2 tick on chFailure.
constexpr uint8_t chMessage = 1;
constexpr uint8_t chFailure = 3;

// Points a logger at a pane of the main window once that window has loaded.
void BindPane(TFileTermLogger* aLogger, const std::string& aPath) {
    // The fixup runs once the component at aPath exists; a component of another type reaches
    // SetTerminal as null.
    AddGlobalFixup(aLogger, aPath,
                   [aLogger](TComponent* c) { aLogger->SetTerminal(dynamic_cast<TTerminal*>(c)); });
}

} // namespace

TMemIniFile& ClientSettings() {
    // Throwing here makes KAVUClientBeforeOpen raise rather than open with defaults.
    if (!IniFile)
        throw Exception("The settings file is not loaded");
    return *IniFile;
}

std::string SessionAgeText(TDateTime aAge) {
    // Age is in days; a negative age counts as 0 and the value is rounded to whole milliseconds.
    // Example: 3725 s gives ms 3725000, h 1, min 62 % 60 = 2, s 3725 % 60 = 5, so "1 h 2 min 5 s".
    const int64_t ms = std::llround(std::max(0.0, aAge) * 86400000.0);
    const int64_t days = ms / 86400000, rest = ms % 86400000;
    const int64_t h = rest / 3600000, min = rest / 60000 % 60, s = rest / 1000 % 60;
    // A zero age yields an empty string; without seconds the text keeps a trailing space, as in "1
    // h ".
    std::string r;
    if (days > 0)
        r += std::to_string(days) + " d ";
    if (h != 0)
        r += std::to_string(h) + " h ";
    if (min != 0)
        r += std::to_string(min) + " min ";
    if (s != 0)
        r += std::to_string(s) + " s";
    return r;
}

// ---------------------------------------------------------------------------

TKAVUDM::TKAVUDM(TComponent* AOwner) : TComponent(AOwner) {
    // Set before anything else so code run during construction finds the module through the
    // global; the destructor clears it only while it still points here.
    KAVUDM = this;
    SetName("KAVUDM");
    // Every component starts in loading state; the loop below ends loading for all of them only
    // after each one is configured and wired.
    BeginLoading();

    // The components in the order of the resource, with its settings.
    Timer1 = new TTimer(this);
    Timer1->BeginLoading();
    Timer1->SetName("Timer1");
    // Timer1 starts off; KAVUClientAfterOpen enables it and KAVUClientAfterClose disables it.
    Timer1->SetEnabled(false);
    Timer1->SetInterval(1000);
    Timer1->OnTimer = [this](TObject* Sender) { Timer1Timer(Sender); };

    HTTPLogger = new TFileTermLogger(this);
    HTTPLogger->BeginLoading();
    HTTPLogger->SetName("HTTPLogger");
    HTTPLogger->SetAutoOpen(true);
    HTTPLogger->SetLogFlags({lfDivideNames, lfDivideChannels, lfDivideStream});
    HTTPLogger->SetMaxLineLength(0);
    HTTPLogger->SetLogFile(TFileLogger::NullDeviceName);
    HTTPLogger->SetTermChar(true);

    // Timer2 is not disabled here and ticks every 200 ms; it opens the session for automation
    // objects and retries reconnects.
    Timer2 = new TTimer(this);
    Timer2->BeginLoading();
    Timer2->SetName("Timer2");
    Timer2->SetInterval(200);
    Timer2->OnTimer = [this](TObject* Sender) { Timer2Timer(Sender); };

    KAVUClient = new TKAVUClient(this);
    KAVUClient->BeginLoading();
    KAVUClient->SetName("KAVUClient");
    KAVUClient->SetLogger(HTTPLogger);
    KAVUClient->SetLogName("KAVU Client");
    // Constructor defaults; KAVUClientBeforeOpen replaces them with the settings' values and keeps
    // these when a key is absent.
    KAVUClient->SetHTTPReadTimeout(5000);
    KAVUClient->SetGPHTTPConnectionTimeout(3000);
    TKAVUClient& c = *KAVUClient;
    c.BeforeOpen = [this](TConnection* Sender) { KAVUClientBeforeOpen(Sender); };
    c.AfterOpen = [this](TConnection* Sender) { KAVUClientAfterOpen(Sender); };
    c.AfterClose = [this](TConnection* Sender) { KAVUClientAfterClose(Sender); };
    c.OnFormatLog = [this](TComponent* Sender, uint8_t aChannel, std::string& aText) {
        KAVUClientFormatLog(Sender, aChannel, aText);
    };
    using namespace std::placeholders;
    // Each placeholder forwards one callback argument in order, so their count must match the
    // handler's parameter list.
    c.OnReceiveWAP =
        std::bind(&TKAVUDM::KAVUClientReceiveWAP, this, _1, _2, _3, _4, _5, _6, _7, _8, _9);
    c.OnReceiveMMSXML =
        std::bind(&TKAVUDM::KAVUClientReceiveMMSXML, this, _1, _2, _3, _4, _5, _6, _7, _8);
    c.OnReceive =
        std::bind(&TKAVUDM::KAVUClientReceive, this, _1, _2, _3, _4, _5, _6, _7, _8, _9, _10);
    c.OnError = std::bind(&TKAVUDM::KAVUClientError, this, _1, _2, _3, _4, _5);
    c.OnAccepted = std::bind(&TKAVUDM::KAVUClientAccepted, this, _1, _2, _3, _4, _5);
    c.OnReceipt = std::bind(&TKAVUDM::KAVUClientReceipt, this, _1, _2, _3, _4, _5, _6);
    c.OnReceiptMMS = std::bind(&TKAVUDM::KAVUClientReceiptMMS, this, _1, _2, _3, _4);

    Logger = new TFileTermLogger(this);
    Logger->BeginLoading();
    Logger->SetName("Logger");
    Logger->SetAutoOpen(true);
    Logger->SetLogFlags({lfDivideNames, lfDivideChannels, lfDivideStream, lfStamp, lfAutoCR});
    Logger->SetMaxLineLength(0);
    Logger->SetLogFile(TFileLogger::NullDeviceName);
    Logger->SetTermChar(false);

    // The panes belong to the main window, which is created after this module.
    BindPane(HTTPLogger, "KAVUForm.Log2");
    BindPane(Logger, "KAVUForm.Log1");

    // Loaded runs on each owned component first, then on the module itself; DataModuleCreate comes
    // last, so DataModuleReady is signalled only once everything is wired.
    for (int i = 0; i < ComponentCount(); ++i)
        Components(i)->Loaded();
    TComponent::Loaded();
    DataModuleCreate(this);
}

TKAVUDM::~TKAVUDM() {
    if (KAVUDM == this)
        KAVUDM = nullptr;
}

void TKAVUDM::BeforeDestruction() noexcept {
    // Marks the components as being destroyed first, so the close fires no events.
    TComponent::BeforeDestruction();
    // The fixups registered by BindPane hold raw logger pointers; they are withdrawn before the
    // loggers go, so a later window load cannot bind them.
    RemoveGlobalFixups(HTTPLogger);
    RemoveGlobalFixups(Logger);
    try {
        // DataModuleDestroy closes the session and destroys the automation objects while the
        // components still exist.
        DataModuleDestroy(this);
    } catch (...) {
        // Nothing may leave a destruction.
    }
}

void TKAVUDM::DataModuleCreate(TObject*) {
    {
        std::lock_guard<TCriticalSection> g(FLock);
        // Starts the list empty, then releases the automation objects waiting on DataModuleReady.
        FAutoObjects.clear();
    }
    DataModuleReady.SetEvent();
}

void TKAVUDM::DataModuleDestroy(TObject*) {
    // Reset before the close, so automation objects created from now on wait instead of
    // registering with a module that is going.
    DataModuleReady.ResetEvent();
    try {
        KAVUClient->Close();
    } catch (...) {
        // The objects below are destroyed all the same.
    }
    // An object may be released by its client at any moment: outside the lock only the
    // calls that stay safe then are made, never one on the object itself.
    std::vector<std::function<void()>> destroyers;
    {
        std::lock_guard<TCriticalSection> g(FLock);
        for (TAutoKAVUObject* o : FAutoObjects)
            destroyers.push_back(o->Destroyer());
        FAutoObjects.clear();
    }
    // Destroyers run in list order; an empty one is skipped.
    for (const std::function<void()>& destroy : destroyers) {
        try {
            if (destroy)
                destroy();
        } catch (...) {
            // The others are destroyed all the same.
        }
    }
}

void TKAVUDM::Log(const std::string& S) {
    // Empty log name on channel chMessage, written with the stamping and line-end flags set in the
    // constructor.
    Logger->Log("", chMessage, S);
}

void TKAVUDM::NotifyAutoObjects() {
    // Called from AfterOpen and AfterClose; each listed object is told while FLock is held, so no
    // object is added or removed meanwhile.
    std::lock_guard<TCriticalSection> g(FLock);
    for (TAutoKAVUObject* o : FAutoObjects)
        o->ConnectionChanged();
}

void TKAVUDM::AddAutoObject(TAutoKAVUObject* aObject) {
    std::lock_guard<TCriticalSection> g(FLock);
    // There is no duplicate check: adding an object twice lists it twice and counts two connect
    // requests, and Timer2 consumes one request per tick.
    FAutoObjects.push_back(aObject);
    ++FConnectRequests;
}

void TKAVUDM::RemoveAutoObject(TAutoKAVUObject* aObject) {
    std::lock_guard<TCriticalSection> g(FLock);
    // Erase-remove drops every entry equal to aObject; an object that is not listed leaves the
    // list unchanged, and the connect request it added stays counted.
    FAutoObjects.erase(std::remove(FAutoObjects.begin(), FAutoObjects.end(), aObject),
                       FAutoObjects.end());
}

int TKAVUDM::AutoObjectCount() const {
    std::lock_guard<TCriticalSection> g(FLock);
    return static_cast<int>(FAutoObjects.size());
}

int TKAVUDM::ConnectRequests() const {
    std::lock_guard<TCriticalSection> g(FLock);
    return FConnectRequests;
}

// ---------------------------------------------------------------------------
// Open and close

void TKAVUDM::KAVUClientBeforeOpen(TConnection*) {
    // Every open rereads these values from the loaded settings, so they apply from the next open
    // on; a missing key keeps the engine's current value, and a missing log file falls back to the
    // null device.
    TMemIniFile& ini = ClientSettings();
    TKAVUClient& c = *KAVUClient;
    // Both timeouts are in seconds, which Timer2 multiplies by 1000; the default is 60.
    FReconnectTimeout = ini.ReadInteger(SectionClient, "ReconnectTimeout", 60);
    FInquireLinkTimeout = ini.ReadInteger(SectionClient, "InquireLinkTimeout", 60);
    Logger->SetLogFile(ini.ReadString(SectionClient, "LogFile", TFileLogger::NullDeviceName));
    HTTPLogger->SetLogFile(
        ini.ReadString(SectionClient, "HttpLogFile", TFileLogger::NullDeviceName));
    c.SetGPHTTPConnectionTimeout(
        ini.ReadInteger(SectionClient, "GPHTTPConnectionTimeout", c.GPHTTPConnectionTimeout()));
    c.SetHTTPReadTimeout(ini.ReadInteger(SectionClient, "HTTPReadTimeout", c.HTTPReadTimeout()));
    c.HttpClient().SetConnectTimeout(
        ini.ReadInteger(SectionClient, "HTTPConnectTimeout", c.HttpClient().ConnectTimeout()));

    // The whole KAVU section becomes the engine's parameters; only the password is decoded first.
    TStringList params;
    ini.ReadSectionValues(SectionKAVU, params);
    // The line is rewritten under the name it had in the file.
    const int i = params.IndexOfName("Password");
    if (i >= 0) {
        const std::string name = params.Names(i);
        try {
            params.Put(i, name + "=" + UnprotectPassword(params.ValueFromIndex(i)));
        } catch (const EProtectError& e) {
            // Never sent as it stands: the open fails and the operator enters it again.
            std::string keyFile;
            try {
                // The key file's name is added when it can be found; the nested catch keeps a
                // second protection error from replacing the first.
                keyFile = " with the key file \"" + ProtectKeyFileName() + "\"";
            } catch (const EProtectError&) {
                // No folder for a key at all, which the reason below says.
            }
            throw EProtectError(Format("The setting \"%s\" of section \"%s\" cannot be used%s. %s. "
                                       "Enter the password again in the settings dialog.",
                                       name.c_str(), SectionKAVU, keyFile.c_str(),
                                       e.Message().c_str()));
        }
    }
    // The decoded list lives only in this local copy and the engine; it is never written back to
    // the settings file.
    c.SetParams(params);
    Log("Connecting to KAVU " + c.Params().Values("GP_IP_XA_GP"));
}

void TKAVUDM::KAVUClientAfterOpen(TConnection*) {
    Log("Connected");
    if (KAVUForm)
        KAVUForm->UpdateButtons();
    NotifyAutoObjects();
    // A successful open ends any scheduled reconnect, so Timer2 stops retrying.
    FReconnectPending = false;
    // FConnectTime is the zero point for Timer1's session age.
    FConnectTime = Now();
    Timer1->SetEnabled(true);
    Log("Protocol version: " + KAVUClient->Params().Values("VERSION"));
}

void TKAVUDM::KAVUClientAfterClose(TConnection*) {
    // Stopped first, so no age tick follows the close.
    Timer1->SetEnabled(false);
    Log("Disconnected");
    if (KAVUForm)
        KAVUForm->UpdateButtons();
    NotifyAutoObjects();
}

// ---------------------------------------------------------------------------
// Timers

void TKAVUDM::Timer1Timer(TObject*) {
    if (!KAVUForm)
        return;
    // Panel 1 shows SessionAgeText of the time since the last open.
    KAVUForm->StatusBar().SetPanelText(1, SessionAgeText(Now() - FConnectTime));
}

void TKAVUDM::Timer2Timer(TObject*) {
    // FBusy stops a tick that arrives while another is still running from doing anything; TBusyEnd
    // clears it on every exit, exceptions included.
    if (!KAVUForm || FBusy)
        return;
    FBusy = true;
    struct TBusyEnd {
        bool& Busy;
        ~TBusyEnd() { Busy = false; }
    } busyEnd{FBusy};
    // Timer2 stays off while the tick works and is re-enabled only at the end, so a long open or
    // link check delays the next tick instead of stacking ticks.
    Timer2->SetEnabled(false);
    try {
        bool openDue = false;
        {
            std::lock_guard<TCriticalSection> g(FLock);
            // A connect request takes precedence over a reconnect, and each tick consumes only one
            // request, so two requests take two ticks to clear.
            if (FConnectRequests > 0) {
                --FConnectRequests;
                openDue = true;
            } else if (FReconnectPending && std::llabs(MonotonicMs() - FReconnectTick) >
                                                static_cast<int64_t>(FReconnectTimeout) * 1000) {
                openDue = true;
                FReconnectTick = MonotonicMs();
            }
        }
        if (openDue)
            KAVUClient->Open();
        // An open session idle for more than InquireLinkTimeout seconds, by the engine's
        // LastActivity, gets an inquire-link check; with a timeout of 0, any idle time triggers
        // it.
        if (KAVUClient->Active() && std::llabs(MonotonicMs() - KAVUClient->LastActivity()) >
                                        static_cast<int64_t>(FInquireLinkTimeout) * 1000)
            CheckConnection(true);
    } catch (const std::exception& e) {
        // When this log line fails too, the tick ends here and the timer stays off.
        Logger->Log("", chFailure, e.what());
    }
    Timer2->SetEnabled(true);
}

void TKAVUDM::CheckConnection(bool aInquire) {
    TKAVUClient& c = *KAVUClient;
    // A connection the platform has dropped is found without a request on the wire.
    bool ok = c.HttpClient().CheckConnected();
    // The inquire runs only when the connection check passed; either failure leads to the reopen.
    if (ok && aInquire)
        ok = c.InquireLink();
    if (ok)
        return;
    c.Close();
    // The calling thread blocks 500 ms between the close and the reopen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
        c.Open();
    } catch (...) {
        Log("Cannot connect to socket. I'll try reconnect.");
        // With ReconnectTimeout 0 no reconnect is scheduled, so after this failure Timer2 does not
        // retry on its own.
        if (FReconnectTimeout != 0) {
            FReconnectPending = true;
            FReconnectTick = MonotonicMs();
        }
        // Rethrown so the caller sees the failure; from a Timer2 tick it is logged on chFailure.
        throw;
    }
}

// ---------------------------------------------------------------------------
// Traffic log

void TKAVUDM::KAVUClientFormatLog(TComponent*, uint8_t aChannel, std::string& aText) {
    // The engine may call this from several threads; FLock guards FLastLogChannel.
    std::lock_guard<TCriticalSection> g(FLock);
    // Only channels with bit 0x40 are framed. Example: after 0x40, channel 0x60 differs in bit
    // 0x20, so its text gets a line of 40 '<' first, and a following 0x60 gets none. When bits
    // 0x10 and 0x08 are also clear, a line end is appended.
    if (aChannel & 0x40) {
        if (((aChannel ^ FLastLogChannel) & 0x60) != 0)
            aText = std::string(40, (aChannel & 0x20) ? '<' : '>') + "\r\n" + aText;
        if ((aChannel & 0x58) == 0x40)
            aText += "\r\n";
    }
    // Empty texts leave FLastLogChannel alone, so they do not change the framing.
    if (!aText.empty())
        FLastLogChannel = aChannel;
}

// ---------------------------------------------------------------------------
// Callbacks; each runs in the callback server's connection thread.

void TKAVUDM::KAVUClientError(TKAVUClient*, TIdPeerThread&, TMessageId aId,
                              const std::string& aType, int32_t aErrCode) {
    // These callbacks only log, and Log may be called from the connection thread.
    Log("Error- Id=" + IdToStr(aId) + " Type=" + aType + " Code=" + std::to_string(aErrCode));
}

void TKAVUDM::KAVUClientAccepted(TKAVUClient*, TIdPeerThread&, TMessageId aId,
                                 const std::string& aPhn, int32_t aErrCode) {
    Log("Accepted- Id=" + IdToStr(aId) + " Msisdn=" + aPhn + " Code=" + std::to_string(aErrCode));
}

void TKAVUDM::KAVUClientReceipt(TKAVUClient*, TIdPeerThread&, TMessageId aId,
                                const std::string& aPhn, TDateTime aSCTS, TDateTime aDelivered) {
    Log("Receipt- Id=" + IdToStr(aId) + " Msisdn=" + aPhn + " SCTS=" + DateTimeToStr(aSCTS) +
        " Delivered=" + DateTimeToStr(aDelivered));
}

void TKAVUDM::KAVUClientReceive(TKAVUClient*, TIdPeerThread&, TMessageId aId,
                                const std::string& aPhn, const std::string&, uint8_t aDCS,
                                uint8_t aESM, bool aBinary, const std::string& aContent,
                                TDateTime aSCTS) {
    // DCS and ESM print as two hex digits after '$' (240 gives "$F0"); binary content is logged as
    // hex text, other content as it is.
    Log("Received- Id:" + IdToStr(aId) + " Msisdn:" + aPhn +
        Format(" DCS:$%.2X ESM:$%.2X", aDCS, aESM) + " SCTS: \"" + DateTimeToStr(aSCTS) + "\" \"" +
        (aBinary ? StrToHexStr(aContent) : aContent) + "\"");
}

void TKAVUDM::KAVUClientReceiveWAP(TKAVUClient*, TIdPeerThread&, TMessageId aId,
                                   const std::string& aPhn, const std::string&,
                                   const std::string& aContent, std::string& aRespContentType,
                                   bool&, std::string& aRespContent) {
    Log("Received WAP- Id:" + IdToStr(aId) + " Msisdn:" + aPhn + " \"" + aContent + "\"");
    // Every WAP request gets this fixed HTML answer; the binary flag is left as the engine passed
    // it.
    aRespContentType = "text/html";
    aRespContent = "<head>Hello</head>";
}

void TKAVUDM::KAVUClientReceiptMMS(TKAVUClient*, TIdPeerThread&, const std::string& aId,
                                   const std::string& aPhn) {
    Log("Receipt MMS- Id=" + aId + " Msisdn=" + aPhn);
}

void TKAVUDM::KAVUClientReceiveMMSXML(TKAVUClient*, TIdPeerThread&, const std::string& aId,
                                      const std::string& aFrom, const std::string& aTo,
                                      const std::string& aCC, const std::string& aBCC,
                                      const std::string&) {
    // The MMS content argument is not logged, only its addressing.
    Log("Received MMS- Id:" + aId + " From:" + aFrom + ", To: " + aTo + ", CC: " + aCC +
        ", BCC: " + aBCC);
}
