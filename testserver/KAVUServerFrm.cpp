// The window itself: creation, the first showing and closing, the counters, the pane
// buttons and the events of the callback connection.
#include "testserver/KAVUServerFrm.h"

#include <QCloseEvent>
#include <QShowEvent>

#include "framework/AuxProj.h"
#include "framework/CmdLine.h"
#include "framework/term/Terminal.h"
#include "platform/core/SysUtils.h"
#include "platform/gui/Application.h"
#include "protocol/KAVUClient.h"
#include "protocol/KAVURoutines.h"

const char* const KAVUTestServerVersion = "KAVU TEST SERVER 0.99";
const char* const KAVUTestServerSoftware = "KAVU test server 1.00";

namespace {
const char* const kSection = "KAVU";
}

std::string ServerSetting(const std::string& aKey, const std::string& aDefault) {
    return IniFile ? IniFile->ReadString(kSection, aKey, aDefault) : aDefault;
}

TIdSSLOptions ServerSSLSettings(const std::string& aSide) {
    TIdSSLOptions ssl;
    // A number outside 0..4 is refused where the options are set; text that is no number
    // fails here, since taking it for 0 would mean plain HTTP. Empty or missing is 0.
    const std::string method = ServerSetting(aSide + "_SSL_METHOD");
    int32_t number = 0;
    ssl.Method = TryStrToInt(method, number) ? number : SslMethodFromText(method);
    if (ssl.Method != 0) {
        ssl.CertFile = ServerSetting(aSide + "_SSL_CRT");
        ssl.KeyFile = ServerSetting(aSide + "_SSL_KEY");
        ssl.RootCertFile = ServerSetting(aSide + "_SSL_ROOT_CRT");
    }
    return ssl;
}

bool TryDecimalToInt(const std::string& S, int32_t& aValue) {
    size_t i = !S.empty() && (S[0] == '-' || S[0] == '+') ? 1 : 0;
    if (i == S.size())
        return false;
    int64_t v = 0;
    for (; i < S.size(); ++i) {
        if (S[i] < '0' || S[i] > '9')
            return false;
        v = v * 10 + (S[i] - '0');
        if (v > int64_t{INT32_MAX} + 1)
            return false;
    }
    if (S[0] == '-')
        v = -v;
    if (v > INT32_MAX)
        return false;
    aValue = static_cast<int32_t>(v);
    return true;
}

namespace {

constexpr int kLowerPaneHeight = 205;

} // namespace

TForm1::TForm1(QWidget* aParent)
    : QWidget(aParent), FHTTPClient(new TIdHTTP(nullptr)), FHTTPServer(new TIdHTTPServer(nullptr)) {
    setupUi(this);
    Log->SetMaxLines(100);
    Log2->SetMaxLines(100);
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);
    Splitter1->setSizes({height() - Panel1->height() - kLowerPaneHeight, kLowerPaneHeight});

    // The listener as the form resource sets it up.
    TIdHTTPServer& server = *FHTTPServer;
    server.SetName("HTTPServer");
    server.SetKeepAlive(true);
    server.SetServerSoftware(KAVUTestServerSoftware);
    server.SetDefaultPort(80);
    // A flood of connections or a request that trickles in must not hold threads for ever;
    // the session's own connections stay however long they are idle, since the session
    // lives as long as they. Messages are a few KB: large bodies, even many at once, must not
    // pile up memory.
    server.SetMaxConnections(kServerMaxConnections);
    // Idle callers never keep a newcomer out: one that finds the connections (or its
    // address's half of them) taken takes the slot of the one idle longest, never the
    // session's own.
    server.SetMaxConnectionsPerIP(kServerMaxConnections / 2);
    server.SetTakeOverIdle(true);
    server.SetReadTimeout(kRequestTimeoutMs);
    server.SetFirstRequestTimeout(kRequestTimeoutMs); // the application says hello at once
    server.SetMaxContentSize(kMaxRequestBody);
    server.SetMaxContentTotal(kMaxRequestBodies);
    // A caller outside XA_IP_XA_GP is known at its connect and never holds one of the
    // connections: it is served apart, a few at a time, to be refused and closed.
    server.OnAdmit = [](TIdPeerThread& AThread) {
        return CallerAllowed(ServerSetting("XA_IP_XA_GP"), AThread.PeerIP());
    };
    server.OnCommandGet = [this](TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo) {
        HTTPServerCommandGet(AThread, ARequestInfo, AResponseInfo);
    };
    server.OnCreatePostStream = [this](TIdPeerThread& AThread) {
        return HTTPServerCreatePostStream(AThread);
    };
    server.OnDisconnect = [this](TIdPeerThread& AThread) { HTTPServerDisconnect(AThread); };

    TIdHTTP& client = *FHTTPClient;
    client.SetName("HTTPClient");
    // A silent application must not hold the window and the model for ever.
    client.SetConnectTimeout(kCallbackTimeoutMs);
    client.SetReadTimeout(kCallbackTimeoutMs);
    client.OnConnected = [this](TObject* Sender) { HTTPClientConnected(Sender); };
    client.OnDisconnected = [this](TObject* Sender) { HTTPClientDisconnected(Sender); };

    connect(Enabled, &QCheckBox::toggled, this, [this] { RunEvent([this] { EnabledClick(); }); });
    connect(Dump, &QCheckBox::toggled, this, [this](bool aOn) { FDumpAll.store(aOn); });
    connect(Hello2, &QCheckBox::toggled, this, [this](bool aOn) { FHello2.store(aOn); });
    auto click = [this](QPushButton* aButton, void (TForm1::*aHandler)()) {
        connect(aButton, &QPushButton::clicked, this,
                [this, aHandler] { RunEvent([this, aHandler] { (this->*aHandler)(); }); });
    };
    click(Button1, &TForm1::Button1Click);
    click(Button2, &TForm1::Button2Click);
    for (QPushButton* b : {Button4, Button3})
        connect(b, &QPushButton::clicked, this,
                [this, b] { RunEvent([this, b] { Button4Click(b); }); });
    click(Button5, &TForm1::Button5Click);
    click(Button6, &TForm1::Button6Click);
    click(Button7, &TForm1::Button7Click);
    click(Button8, &TForm1::Button8Click);
    click(Button9, &TForm1::Button9Click);

    FormCreate();
}

TForm1::~TForm1() {
    // The connection threads use the model and the panes: they end first.
    FHTTPServer->BeforeDestruction();
    {
        // Gone without their end events.
        std::lock_guard<TCriticalSection> guard(FLock);
        FJoined.clear();
    }
    FormDestroy();
}

void TForm1::FormCreate() {
    UpdateCounters();
    TIdHTTP& client = *FHTTPClient;
    client.SetRequest(std::make_unique<TKAVUHTTPRequest>());
    client.Request().SetAccept("text/xml");
    client.Request().SetAcceptCharset("utf-8");
    client.Request().SetContentType("text/xml charset=utf-8");
    client.Request().SetUserAgent(KAVUTestServerVersion);
}

void TForm1::FormShow() {
    if (FindSwitch("A"))
        Enabled->setChecked(true);
    if (FindSwitch("D"))
        Dump->setChecked(true);
}

void TForm1::FormClose() {
    FHTTPServer->Stop();
    ListenerStopped();
}

void TForm1::FormDestroy() {
    std::lock_guard<TCriticalSection> guard(FLock);
    FNicks.clear();
    FSentSms.clear();
}

void TForm1::showEvent(QShowEvent* aEvent) {
    QWidget::showEvent(aEvent);
    if (FShown)
        return;
    FShown = true;
    RunEvent([this] { FormShow(); });
}

void TForm1::closeEvent(QCloseEvent* aEvent) {
    RunEvent([this] { FormClose(); });
    aEvent->accept();
}

// ---------------------------------------------------------------------------
// The model as the window sees it

int TForm1::SentSmsCount() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return static_cast<int>(FSentSms.size());
}

int TForm1::NickCount() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return static_cast<int>(FNicks.size());
}

bool TForm1::SessionOpen() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FConnected;
}

bool TForm1::TakeSentSms(TSentSms& aEntry) {
    std::lock_guard<TCriticalSection> guard(FLock);
    if (FSentSms.empty())
        return false;
    aEntry = FSentSms.front();
    FSentSms.pop_front();
    ModelChanged();
    return true;
}

int32_t TForm1::NextSmsCount() {
    std::lock_guard<TCriticalSection> guard(FLock);
    return ++FSmsCount;
}

int32_t TForm1::NextWapCount() {
    std::lock_guard<TCriticalSection> guard(FLock);
    return ++FWapCount;
}

void TForm1::ModelChanged() {
    if (TApplication::InMainThread()) {
        UpdateCounters();
        return;
    }
    // One refresh waiting is enough: it reads the counts when it runs.
    if (!FRefreshPosted.exchange(true))
        QueueCall(this, [this] {
            FRefreshPosted.store(false);
            UpdateCounters();
        });
}

void TForm1::UpdateCounters() {
    int sent, nicks;
    {
        std::lock_guard<TCriticalSection> guard(FLock);
        sent = static_cast<int>(FSentSms.size());
        nicks = static_cast<int>(FNicks.size());
    }
    for (QPushButton* b : {Button7, Button8, Button9})
        b->setEnabled(sent > 0);
    NumSentAndNick->setText(
        QString::fromLatin1(Format("#received SMS: %d  #nicks: %d", sent, nicks).c_str()));
}

// ---------------------------------------------------------------------------
// Buttons of the panes and events of the callback connection

void TForm1::Button1Click() {
    Log->clear();
}

void TForm1::Button2Click() {
    Log2->clear();
}

void TForm1::HTTPClientConnected(TObject*) {
    Log2->AddLine("\"Callback\" connected");
}

void TForm1::HTTPClientDisconnected(TObject*) {
    Log2->AddLine("\"Callback\" disconnected");
    std::lock_guard<TCriticalSection> guard(FLock);
    EndSession(true);
}
