/*
 * Builds TKAVUClient's two links to the game platform: an HTTP client that posts XML requests and
 * a one-slot HTTP server that takes the platform's callbacks. Settings sit in FParams behind FLock
 * and are read through Param by both sides. InternalOpen sets up and starts both, logs in with
 * Hello and waits for the platform to connect back; InternalClose ends the session and tears both
 * down. Transact posts, logs, stamps activity and loads the answer, and on a lost-session nak it
 * logs in again and reposts once. BeginBusy and EndBusy bracket these steps so OnBusyChanged fires
 * only at the edges.
 */
#include "protocol/KAVUClient.h"

#include "framework/AuxStr.h"

// Used as the callback server's software name and also read back as the request client's user
// agent.
const char* const KAVUServerSoftware = "KAVU component library 1.00";
// Content type of every posted request and of every callback answer.
const char* const KAVUContentType = "text/xml charset=utf-8";
// Index 0 is used for HTTP/1.0 and index 1 for HTTP/1.1 when LogRequest rebuilds the request line.
const char* const ProtocolVersionText[2] = {"1.0", "1.1"};

namespace {

// Texts of the errors that InternalOpen and Transact raise themselves.
const char* const SNoHost = "No host defined";
const char* const SMainSessionExists = "Main session already exists";
const char* const SNoCallbackConnection = "Connection from game platform was not established";
const char* const SChildSessionOnReconnect = "Error when reconnecting, child session opened";

// Runs aBody, then aCleanup on every path; a failure of the cleanup replaces the body's.
template <class TBody, class TCleanup> void TryFinally(TBody&& aBody, TCleanup&& aCleanup) {
    try {
        aBody();
    } catch (...) {
        aCleanup();
        throw;
    }
    aCleanup();
}

// The five request-id counters.
size_t CounterIndex(uint8_t aIndex) {
    // Any index above idMMS throws EListError before the counter array is touched, so valid
    // indices run from 0 through idMMS.
    if (aIndex > idMMS)
        throw EListError(Format("List index out of bounds (%d)", aIndex));
    return aIndex;
}

// A failure of the traffic log never fails the exchange.
void LogTraffic(TKAVUClient& aClient, uint8_t aChannel, const std::string& aText) noexcept {
    try {
        aClient.Log(aChannel, aText);
    } catch (...) {
    }
}

void LogRequest(TKAVUClient& aClient, const std::string& aPath, const TStringStream& aBody,
                bool aMaskPassword) noexcept {
    try {
        TKAVUHTTP& http = aClient.HttpClient();
        // The logged request line is rebuilt from the client's settings, not taken from the bytes
        // sent. Any protocol version other than 1.1 is shown as 1.0.
        const int version = http.ProtocolVersion() == TIdHTTPProtocolVersion::pv1_1 ? 1 : 0;
        LogTraffic(aClient, chRequestLine,
                   "POST " + aPath + " HTTP/" + ProtocolVersionText[version]);
        LogTraffic(aClient, chRequestHeaders, http.Request().RawHeaders().Text());
        const std::string& body = aBody.DataString();
        // Transact passes true only for hello requests, so only their bodies go through
        // MaskPassword.
        if (!body.empty())
            LogTraffic(aClient, chRequestBody, aMaskPassword ? MaskPassword(body) : body);
    } catch (...) {
    }
}

} // namespace

// ---------------------------------------------------------------------------
// TKAVUHTTPRequest, TKAVUHTTP

void TKAVUHTTPRequest::SetHeaders() {
    TIdHTTPRequest::SetHeaders();
    // Set after the base headers, so keep-alive overrides any Connection value the base set.
    RawHeaders().SetValue("Connection", "keep-alive");
}

TKAVUHTTP::TKAVUHTTP(TComponent* AOwner) : TIdHTTP(AOwner) {
    // Installing TKAVUHTTPRequest makes every request of this client use the SetHeaders override
    // above.
    SetRequest(std::make_unique<TKAVUHTTPRequest>());
}

// ---------------------------------------------------------------------------
// TKAVUClient: construction and settings

TKAVUClient::TKAVUClient(TComponent* AOwner) : TLogConnection(AOwner) {
    FHttpServer.reset(new TIdHTTPServer(nullptr));
    TIdHTTPServer& server = *FHttpServer;
    // Each server event is routed to the member for that role, so admission, body streams and
    // request handling all run on the server's connection threads.
    server.OnCreatePostStream = [this](TIdPeerThread& AThread) {
        return ServerCreatePostStream(AThread);
    };
    server.OnAdmit = [this](TIdPeerThread& AThread) { return ServerAdmit(AThread); };
    server.OnCommandGet = [this](TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo) {
        ServerCommandGet(AThread, ARequestInfo, AResponseInfo);
    };
    // One connection at a time: the platform's callback connection holds the only slot, and
    // InternalOpen waits for that slot to be taken.
    server.SetMaxConnections(1);
    server.SetKeepAlive(true);
    server.SetServerSoftware(KAVUServerSoftware);
    server.SetName("HttpServer");

    // Cookies and redirects: the client keeps none and follows none.
    FHttpClient.reset(new TKAVUHTTP(nullptr));
    TKAVUHTTP& client = *FHttpClient;
    client.SetProtocolVersion(TIdHTTPProtocolVersion::pv1_1);
    client.SetMaxLineLength(16384);
    client.SetRecvBufferSize(32768);
    client.Request().SetContentType(KAVUContentType);
    client.Request().SetAccept("text/xml");
    client.Request().SetAcceptCharset("utf-8");
    // Reads back the server software name, so both directions identify themselves the same way.
    client.Request().SetUserAgent(server.ServerSoftware());
    client.SetName("HttpClient");

    // The MMS counter starts at MMSIdBase, so the first MMS id that NextId hands out is MMSIdBase
    // + 1.
    SetIdCounter(idMMS, MMSIdBase);
}

TKAVUClient::~TKAVUClient() {
    // Deleted without Free: still close the session while the members are whole.
    if (!IsDestroying())
        TKAVUClient::BeforeDestruction();
}

void TKAVUClient::BeforeDestruction() noexcept {
    // Closes an open session ("by" included) without close events.
    TLogConnection::BeforeDestruction();
    // Joins every callback thread now, while everything those threads call is still whole.
    FHttpServer->BeforeDestruction();
}

void TKAVUClient::SetParams(const TStringList& aValue) {
    // Callback threads read FParams through Param, so writes and reads both hold FLock.
    std::lock_guard<TCriticalSection> guard(FLock);
    FParams.Assign(aValue);
}

std::string TKAVUClient::Param(const std::string& aName) const {
    std::lock_guard<TCriticalSection> guard(FLock);
    // Returns a copy taken under the lock, so the caller keeps a stable value even if SetParams
    // runs meanwhile.
    return FParams.Values(aName);
}

TIdSSLOptions TKAVUClient::SSLParams(const std::string& aSide) const {
    // aSide selects the key prefix: GP reads GP_SSL_METHOD, GP_SSL_CRT, GP_SSL_KEY and
    // GP_SSL_ROOT_CRT. With method 0 the file names stay empty.
    TIdSSLOptions ssl;
    // A method that is not a number fails: taking it for 0 would send in the clear.
    ssl.Method = SslMethodFromText(Param(aSide + "_SSL_METHOD"));
    if (ssl.Method != 0) {
        ssl.CertFile = Param(aSide + "_SSL_CRT");
        ssl.KeyFile = Param(aSide + "_SSL_KEY");
        ssl.RootCertFile = Param(aSide + "_SSL_ROOT_CRT");
    }
    return ssl;
}

TIdServerIntercept* TKAVUClient::ServerIntercept() const noexcept {
    return FHttpServer->Intercept();
}
void TKAVUClient::SetServerIntercept(TIdServerIntercept* aValue) {
    FHttpServer->SetIntercept(aValue);
}
TIdConnectionIntercept* TKAVUClient::ClientIntercept() const noexcept {
    return FHttpClient->Intercept();
}
void TKAVUClient::SetClientIntercept(TIdConnectionIntercept* aValue) {
    FHttpClient->SetIntercept(aValue);
}

void TKAVUClient::SetHTTPReadTimeout(int aValue) {
    // Stored atomically because callback threads read HTTPReadTimeout while waiting for the
    // session. The server takes the value only in InternalOpen, so a change reaches its read
    // timeout at the next open.
    FHTTPReadTimeout.store(aValue);
    FHttpClient->SetReadTimeout(aValue);
}

int64_t TKAVUClient::LastActivity() const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FLastActivity;
}

void TKAVUClient::StampActivity() {
    // The clock is read before FLock is taken, so the lock is held only for the store.
    const int64_t now = MonotonicMs();
    std::lock_guard<TCriticalSection> guard(FLock);
    FLastActivity = now;
}

std::unique_ptr<TStream> TKAVUClient::ServerCreatePostStream(TIdPeerThread&) {
    // Each callback request body is collected in a fresh in-memory string stream.
    return std::make_unique<TStringStream>();
}

// ---------------------------------------------------------------------------
// Request ids and busy sections

uint64_t TKAVUClient::NextId(uint8_t aIndex) {
    std::lock_guard<TCriticalSection> guard(FLock);
    // Pre-increment: a counter at 0 hands out 1 and is left at 1.
    return ++FIdCounters[CounterIndex(aIndex)]; // unsigned: wraps at 2^64
}

uint64_t TKAVUClient::GetIdCounter(uint8_t aIndex) const {
    std::lock_guard<TCriticalSection> guard(FLock);
    return FIdCounters[CounterIndex(aIndex)];
}

void TKAVUClient::SetIdCounter(uint8_t aIndex, uint64_t aValue) {
    std::lock_guard<TCriticalSection> guard(FLock);
    FIdCounters[CounterIndex(aIndex)] = aValue;
}

void TKAVUClient::BeginBusy() {
    // Only the step from 0 to 1 raises OnBusyChanged(true), so nested opens and exchanges report
    // busy once.
    if (++FBusyCount == 1)
        DoBusyChanged(true);
}

void TKAVUClient::EndBusy() {
    // An unmatched EndBusy is ignored, which keeps the count from going below zero.
    if (FBusyCount <= 0)
        return;
    if (--FBusyCount == 0)
        DoBusyChanged(false);
}

void TKAVUClient::DoBusyChanged(bool aBusy) {
    if (OnBusyChanged)
        OnBusyChanged(this, aBusy);
}

// ---------------------------------------------------------------------------
// Event raisers

void TKAVUClient::DoReceiveWAP(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                               const std::string& aHttpHeader, const std::string& aContent,
                               std::string& aRespContentType, bool& aBinary,
                               std::string& aRespContent) {
    // With no handler the out parameters keep the caller's values. HandleCallback passes them in
    // empty, so an unhandled WAP callback ends in its empty-content error.
    if (OnReceiveWAP)
        OnReceiveWAP(this, AThread, aId, aPhn, aHttpHeader, aContent, aRespContentType, aBinary,
                     aRespContent);
}

void TKAVUClient::DoReceiveMMSXML(TIdPeerThread& AThread, const std::string& aId,
                                  const std::string& aFrom, const std::string& aTo,
                                  const std::string& aCC, const std::string& aBCC,
                                  const std::string& aContent) {
    if (OnReceiveMMSXML)
        OnReceiveMMSXML(this, AThread, aId, aFrom, aTo, aCC, aBCC, aContent);
}

void TKAVUClient::DoReceive(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                            const std::string& aAppPhn, uint8_t aDCS, uint8_t aESM, bool aBinary,
                            const std::string& aContent, TDateTime aSCTS) {
    // Each raiser only forwards to its assigned handler; with none, HandleCallback still builds
    // the answer.
    if (OnReceive)
        OnReceive(this, AThread, aId, aPhn, aAppPhn, aDCS, aESM, aBinary, aContent, aSCTS);
}

void TKAVUClient::DoError(TIdPeerThread& AThread, TMessageId aId, const std::string& aType,
                          int32_t aErrCode) {
    if (OnError)
        OnError(this, AThread, aId, aType, aErrCode);
}

void TKAVUClient::DoAccepted(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                             int32_t aErrCode) {
    if (OnAccepted)
        OnAccepted(this, AThread, aId, aPhn, aErrCode);
}

void TKAVUClient::DoReceipt(TIdPeerThread& AThread, TMessageId aId, const std::string& aPhn,
                            TDateTime aSCTS, TDateTime aDelivered) {
    if (OnReceipt)
        OnReceipt(this, AThread, aId, aPhn, aSCTS, aDelivered);
}

void TKAVUClient::DoReceiptMMS(TIdPeerThread& AThread, const std::string& aId,
                               const std::string& aPhn) {
    if (OnReceiptMMS)
        OnReceiptMMS(this, AThread, aId, aPhn);
}

// ---------------------------------------------------------------------------
// Open and close

void TKAVUClient::InternalOpen() {
    std::string host;
    int32_t port = 0;
    // The platform's request address is required; if it does not parse, the open stops before
    // either side is touched.
    if (!ParseHostPort(Param("GP_IP_XA_GP"), host, port))
        RaiseKAVUError(-1, SNoHost);
    TKAVUHTTP& client = *FHttpClient;
    client.SetHost(host);
    client.SetPort(static_cast<uint16_t>(port));
    // The local address for requests is optional; when it does not parse, the client binding is
    // left as it was.
    if (ParseHostPort(Param("XA_IP_XA_GP"), host, port)) {
        client.SetBoundIP(host);
        client.SetBoundPort(static_cast<uint16_t>(port));
    }

    client.SetSSLOptions(SSLParams("GP")); // refuses a method outside 0..4

    TIdHTTPServer& server = *FHttpServer;
    // Stopping and clearing first keeps a reopen from adding bindings to those of the previous
    // open.
    server.Stop();
    server.ClearBindings();
    std::string list = Param("XA_IP_GP_XA");
    if (list.empty())
        list = "0.0.0.0:0";
    // An entry for which NextHostPort returns false adds no binding.
    for (int32_t pos = 1; pos <= static_cast<int32_t>(list.size());)
        if (NextHostPort(list, host, port, pos))
            server.AddBinding(host, static_cast<uint16_t>(port));

    server.SetSSLOptions(SSLParams("XA"));
    // A started callback is bounded as the request direction's answers are.
    server.SetReadTimeout(std::max(0, HTTPReadTimeout()));
    server.Start();

    // Busy covers the login and the wait for the callback connection, and TryFinally ends it on
    // every path.
    BeginBusy();
    TryFinally(
        [&] {
            try {
                // A false result from Hello means a main session already exists. Bye is then tried
                // with its failure ignored, and the open fails.
                if (!Hello()) {
                    try {
                        Bye();
                    } catch (...) {
                    }
                    RaiseKAVUError(-1, SMainSessionExists);
                }
            } catch (...) {
                // Any failure of the login step, including the error just raised, closes both
                // sides before it propagates.
                InternalClose();
                throw;
            }

            // The platform's callback connection counts once it holds the server's slot
            // (admitted and past TLS). The wait ends when more than the timeout has passed.
            const int timeout = FGPHTTPConnectionTimeout;
            // Example: a timeout of 5000 waits 5001, while zero or a negative value is passed on
            // unchanged.
            if (!server.WaitForConnection(timeout > 0 ? timeout + 1 : timeout)) {
                InternalClose();
                RaiseKAVUError(-1, SNoCallbackConnection);
            }
        },
        [&] { EndBusy(); });
}

void TKAVUClient::NotifySessionChanged() {
    // Taken so that no waiter misses the change between its check and its wait.
    std::lock_guard<std::mutex> g(FSessionLock);
    FSessionChanged.notify_all();
}

void TKAVUClient::DoAfterOpen() {
    // Wakes callbacks waiting in ServerCommandGet for the session, which then check Active again
    // before going on.
    NotifySessionChanged();
    TLogConnection::DoAfterOpen();
}

void TKAVUClient::InternalClose() {
    BeginBusy();
    TryFinally(
        [&] {
            // Bye is sent only for an active session and its failure is ignored, so the close goes
            // on to the connections.
            if (Active()) {
                try {
                    Bye();
                } catch (...) {
                }
            }
            // The request connection drops first, then the callback connections are cut, and only
            // after that does the server stop.
            FHttpClient->Disconnect();
            try {
                FHttpServer->TerminateConnections();
            } catch (...) {
            }
            NotifySessionChanged(); // waiting callbacks see their connection ended
            try {
                FHttpServer->Stop();
            } catch (...) {
            }
        },
        [&] { EndBusy(); });
}

// ---------------------------------------------------------------------------
// One request exchange

void TKAVUClient::Transact(TKAVUXML& aMsg, bool aCheckActive) {
    // With aCheckActive false, the exchange also runs on a closed session.
    if (aCheckActive)
        CheckActive();
    BeginBusy();
    // The depth tells the outermost exchange apart from ones started inside it, such as the Hello
    // of a re-login, which must not retry on their own.
    ++FTransactDepth;
    TryFinally(
        [&] {
            TStringStream body;
            // The body is serialized once, so a repost sends the same bytes.
            aMsg.SaveToXMLStream(body);
            TStringStream answer;
            int resent = 0;
            const bool isHello = aMsg.Command == "hello";
            TKAVUHTTP& client = *FHttpClient;
            client.Request().SetConnection("keep-alive");

            std::string host;
            int32_t port = 0;
            // Host and port are read once per exchange, while GP_PATH and the SSL method are read
            // again for each post.
            if (!ParseHostPort(Param("GP_IP_XA_GP"), host, port))
                RaiseKAVUError(-1, SNoHost);

            for (;;) {
                answer.Clear();
                const std::string path = Param("GP_PATH");
                // Any SSL method above 0 switches the scheme to https.
                const char* scheme =
                    SslMethodFromText(Param("GP_SSL_METHOD")) > 0 ? "https" : "http";
                const std::string url =
                    std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
                try {
                    client.Post(url, body, answer);
                } catch (...) {
                    // A failed post still logs the request before the failure propagates.
                    LogRequest(*this, path, body, isHello);
                    throw;
                }
                if (TrafficLogged()) {
                    LogRequest(*this, path, body, isHello);
                    LogTraffic(*this, chStatusLine, client.Response().ResponseText());
                    LogTraffic(*this, chResponseHeaders, client.Response().RawHeaders().Text());
                    LogTraffic(*this, chResponseBody, answer.DataString());
                }
                // Activity is stamped only after a post got an answer.
                StampActivity();

                // A non-200 answer returns without being loaded, which leaves aMsg holding the
                // request for the caller's checks.
                if (client.Response().ResponseCode() != 200)
                    return;
                aMsg.LoadFromXMLStream(answer);
                // Only an outermost exchange answered with nak goes on; nested exchanges return
                // the nak as it is.
                if (FTransactDepth != 1 || aMsg.Command != "nak")
                    return;

                const std::string code = aMsg.Values("err_code");
                // Only the first err_code 2 is retried. Hello is tried, and if it returns false,
                // Bye and a second Hello follow; a second false raises the child-session error.
                // Any failure there closes the client and propagates.
                if (resent == 0 && code == "2") {
                    // The platform lost the session: log in again and post once more.
                    try {
                        if (!Hello()) {
                            Bye();
                            if (!Hello())
                                RaiseKAVUError(-1, SChildSessionOnReconnect);
                        }
                    } catch (...) {
                        try {
                            Close();
                        } catch (...) {
                        }
                        throw;
                    }
                    ++resent;
                    continue;
                }

                // A second err_code 2, after the repost, closes the client before the error is
                // raised.
                if (code == "2") {
                    try {
                        Close();
                    } catch (...) {
                    }
                }
                // Example: err_code 5 with err_desc Bad nick raises code 5 with the text Bad nick
                // (5). err_code x with no description raises -1 with the text Error code: x.
                const std::string desc = TrimStr(TKAVUXML::Unescape(aMsg.Values("err_desc")));
                int32_t errorCode = -1;
                if (!TryStrToInt(code, errorCode))
                    errorCode = -1;
                if (!desc.empty())
                    RaiseKAVUError(errorCode, Format("%s (%s)", desc.c_str(), code.c_str()));
                RaiseKAVUError(errorCode, Format("Error code: %s", code.c_str()));
            }
        },
        [&] {
            // Depth and busy are restored on every path, also when a repost throws.
            --FTransactDepth;
            EndBusy();
        });
}
