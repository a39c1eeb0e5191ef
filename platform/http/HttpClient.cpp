/*
 * Sends HTTP requests over a connection that is kept between calls and reads their answers.
 * Exchange parses the URL, caching it by its text, and builds the request head from the request
 * object. Then, inside a use guard, it reuses the open transport only when host, port and TLS
 * options match and it is not stale; otherwise it drops it and opens a new one. Head and body go
 * out in one write and one answer is read. The transport pointer, InUse and CloseOnOpen are shared
 * with other threads under Lock, so a Disconnect from another thread only asks the busy transport
 * to close, or marks the next one to close as soon as it opens.
 */
#include "platform/http/HttpClient.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/http/HttpMessage.h"
#include "platform/http/HttpTransport.h"

using namespace kavu_http;

namespace {

struct TUrl {
    bool Https = false;
    std::string Host;
    uint16_t Port = 0;
    std::string Document;
};

[[noreturn]] void BadUrl(const std::string& aUrl) {
    throw EHttpError(0, Format("Invalid URL \"%s\"", aUrl.c_str()));
}

TUrl ParseUrl(const std::string& aUrl) {
    // A blank or control character would split the request line or a header line.
    for (char c : aUrl)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
            BadUrl(aUrl);
    TUrl u;
    size_t p = aUrl.find("://");
    if (p == std::string::npos)
        BadUrl(aUrl);
    std::string scheme = aUrl.substr(0, p);
    if (SameText(scheme, "https"))
        u.Https = true;
    else if (!SameText(scheme, "http"))
        BadUrl(aUrl);
    std::string rest = aUrl.substr(p + 3);
    size_t slash = rest.find_first_of("/?");
    std::string hostPort = rest.substr(0, slash);
    u.Document = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    if (u.Document[0] == '?')
        u.Document.insert(0, "/");
    std::string portText;
    // A bracketed literal keeps its host without the brackets: "[::1]:8443" gives Host "::1" and
    // port text "8443".
    if (!hostPort.empty() && hostPort[0] == '[') {
        size_t close = hostPort.find(']');
        if (close == std::string::npos)
            BadUrl(aUrl);
        u.Host = hostPort.substr(1, close - 1);
        std::string after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                BadUrl(aUrl);
            portText = after.substr(1);
        }
    } else {
        // Without brackets the first colon splits host from port, so an unbracketed "::1" leaves
        // an empty host and is rejected, and "h:1:2" fails the digit check below.
        size_t colon = hostPort.find(':');
        u.Host = hostPort.substr(0, colon);
        if (colon != std::string::npos)
            portText = hostPort.substr(colon + 1);
    }
    if (u.Host.empty())
        BadUrl(aUrl);
    if (portText.empty()) {
        u.Port = u.Https ? 443 : 80;
    } else {
        // At most five digits keeps stoul from overflowing; "99999" passes this check and is
        // rejected by the 65535 bound.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            BadUrl(aUrl);
        unsigned long port = std::stoul(portText);
        if (port > 65535)
            BadUrl(aUrl);
        u.Port = static_cast<uint16_t>(port);
    }
    return u;
}

// Rebuilds the Host header value: a host containing ':' gets its brackets back, and the port is
// shown only when it is not the scheme's default, so https on 443 gives "h" while http on 8080
// gives "h:8080".
std::string HostHeader(const TUrl& u) {
    std::string h = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
    if (u.Port != (u.Https ? 443 : 80))
        h += ":" + std::to_string(u.Port);
    return h;
}

} // namespace

// ---------------------------------------------------------------------------

void TIdHTTPRequest::SetHeaders() {
    // Rebuilt from scratch on every call; fields left empty send no header, and Content-Length is
    // left out only while it is negative, so a zero-length body still sends "0". Custom lines
    // follow the fixed headers as they are.
    FRawHeaders.Clear();
    auto add = [this](std::string_view aName, std::string_view aValue) {
        if (!aValue.empty())
            FRawHeaders.Add(aName, aValue);
    };
    add("Host", FHost);
    add("Content-Type", FContentType);
    if (FContentLength >= 0)
        add("Content-Length", std::to_string(FContentLength));
    add("Accept", FAccept);
    add("Accept-Charset", FAcceptCharset);
    add("User-Agent", FUserAgent);
    add("Connection", FConnection);
    for (const std::string& line : FCustomHeaders.Lines())
        FRawHeaders.Add(line);
}

void TIdHTTPResponse::Clear() {
    FResponseCode = 0;
    FResponseText.clear();
    FRawHeaders.Clear();
    // -1 marks that no answer body has been read yet.
    FContentLength = -1;
    FKeepAlive = false;
}

// ---------------------------------------------------------------------------

struct TIdHTTP::TImpl {
    std::string Host;
    uint16_t Port = 80;
    std::string BoundIP;
    uint16_t BoundPort = 0;
    int ConnectTimeout = 0;
    int ReadTimeout = 0;
    TIdHTTPProtocolVersion Version = TIdHTTPProtocolVersion::pv1_1;
    int MaxLineLength = 16384;
    int MaxHeaderSize = 65536;
    int64_t MaxContentSize = 16 * 1024 * 1024;
    int RecvBufferSize = 32768;
    TIdSSLOptions SSL;
    TTlsContext TlsContext;
    // The options TlsContext was built from; OpenConnection builds a new context whenever they
    // differ.
    TIdSSLOptions TlsContextFor;
    std::unique_ptr<TIdHTTPRequest> Request = std::make_unique<TIdHTTPRequest>();
    TIdHTTPResponse Response;
    std::string RequestLine;
    // The last URL posted to, as parsed: most posts go to the same one.
    std::string LastUrl;
    TUrl LastParsed;
    std::string LastHostHeader;
    explicit TImpl(TComponent& aHolder) : InterceptRef(aHolder) {}
    TComponentRef<TIdConnectionIntercept> InterceptRef;

    // Other threads may close the connection: Lock guards the Transport pointer and InUse.
    // While InUse, only the using thread touches the transport; others ask it to close.
    std::mutex Lock;
    std::unique_ptr<TTransport> Transport;
    std::unique_ptr<THttpReader> Reader; // of Transport; used by the exchange's thread only
    bool InUse = false;
    // A Disconnect from another thread while InUse and no transport was open: the
    // transport the exchange opens next is closed at once. Under Lock.
    bool CloseOnOpen = false;
    std::atomic<bool> IsConnected{false};
    // What the open transport is connected to; Exchange compares these to decide whether it can be
    // reused.
    std::string ConnHost;
    uint16_t ConnPort = 0;
    TIdSSLOptions ConnSSL;

    // Takes the transport out, under Lock; its reader goes with it, as it refers to it.
    std::unique_ptr<TTransport> TakeTransport() noexcept {
        // The reader goes first because it holds a reference to the transport that is being moved
        // out.
        Reader.reset();
        return std::move(Transport);
    }
};

namespace {

// Marks the transport as in use by this thread for one operation.
class TUseGuard {
public:
    // Marks the transport in use under Lock. The destructor also clears CloseOnOpen, so a close
    // requested for this operation's next connection does not carry over to a later one.
    TUseGuard(std::mutex& aLock, bool& aInUse, bool& aCloseOnOpen)
        : FLock(aLock), FInUse(aInUse), FCloseOnOpen(aCloseOnOpen) {
        std::lock_guard<std::mutex> g(FLock);
        FInUse = true;
    }
    ~TUseGuard() {
        std::lock_guard<std::mutex> g(FLock);
        FInUse = false;
        FCloseOnOpen = false;
    }
    TUseGuard(const TUseGuard&) = delete;
    TUseGuard& operator=(const TUseGuard&) = delete;

private:
    std::mutex& FLock;
    bool& FInUse;
    bool& FCloseOnOpen;
};

} // namespace

TIdHTTP::TIdHTTP(TComponent* AOwner) : TComponent(AOwner), FImpl(std::make_unique<TImpl>(*this)) {}

// Takes the transport out under Lock and destroys it after the lock is released, without calling
// Close or firing events.
TIdHTTP::~TIdHTTP() {
    std::unique_ptr<TTransport> t;
    {
        std::lock_guard<std::mutex> g(FImpl->Lock);
        t = FImpl->TakeTransport();
    }
}

void TIdHTTP::BeforeDestruction() noexcept {
    TComponent::BeforeDestruction();
    // Any event is skipped here, since DropConnection checks IsDestroying.
    DropConnection(false);
}

const std::string& TIdHTTP::Host() const noexcept {
    return FImpl->Host;
}
void TIdHTTP::SetHost(const std::string& aValue) {
    FImpl->Host = aValue;
}
uint16_t TIdHTTP::Port() const noexcept {
    return FImpl->Port;
}
void TIdHTTP::SetPort(uint16_t aValue) {
    FImpl->Port = aValue;
}
const std::string& TIdHTTP::BoundIP() const noexcept {
    return FImpl->BoundIP;
}
void TIdHTTP::SetBoundIP(const std::string& aValue) {
    FImpl->BoundIP = aValue;
}
uint16_t TIdHTTP::BoundPort() const noexcept {
    return FImpl->BoundPort;
}
void TIdHTTP::SetBoundPort(uint16_t aValue) {
    FImpl->BoundPort = aValue;
}
int TIdHTTP::ConnectTimeout() const noexcept {
    return FImpl->ConnectTimeout;
}
void TIdHTTP::SetConnectTimeout(int aValue) {
    FImpl->ConnectTimeout = aValue;
}
int TIdHTTP::ReadTimeout() const noexcept {
    return FImpl->ReadTimeout;
}
void TIdHTTP::SetReadTimeout(int aValue) {
    FImpl->ReadTimeout = aValue;
}
TIdHTTPProtocolVersion TIdHTTP::ProtocolVersion() const noexcept {
    return FImpl->Version;
}
void TIdHTTP::SetProtocolVersion(TIdHTTPProtocolVersion aValue) {
    FImpl->Version = aValue;
}
int TIdHTTP::MaxLineLength() const noexcept {
    return FImpl->MaxLineLength;
}
void TIdHTTP::SetMaxLineLength(int aValue) {
    FImpl->MaxLineLength = aValue;
}
int TIdHTTP::MaxHeaderSize() const noexcept {
    return FImpl->MaxHeaderSize;
}
void TIdHTTP::SetMaxHeaderSize(int aValue) {
    FImpl->MaxHeaderSize = aValue;
}
int64_t TIdHTTP::MaxContentSize() const noexcept {
    return FImpl->MaxContentSize;
}
void TIdHTTP::SetMaxContentSize(int64_t aValue) {
    FImpl->MaxContentSize = aValue;
}
int TIdHTTP::RecvBufferSize() const noexcept {
    return FImpl->RecvBufferSize;
}
void TIdHTTP::SetRecvBufferSize(int aValue) {
    // Values of zero or below become 1.
    FImpl->RecvBufferSize = aValue > 0 ? aValue : 1;
}

const TIdSSLOptions& TIdHTTP::SSLOptions() const noexcept {
    return FImpl->SSL;
}
void TIdHTTP::SetSSLOptions(const TIdSSLOptions& aValue) {
    CheckSslMethod(aValue.Method);
    FImpl->SSL = aValue;
    // The files are read again for the next connection: they may have changed in place.
    FImpl->TlsContext.reset();
}

TIdHTTPRequest& TIdHTTP::Request() noexcept {
    return *FImpl->Request;
}
void TIdHTTP::SetRequest(std::unique_ptr<TIdHTTPRequest> aRequest) {
    FImpl->Request = aRequest ? std::move(aRequest) : std::make_unique<TIdHTTPRequest>();
}
const TIdHTTPResponse& TIdHTTP::Response() const noexcept {
    return FImpl->Response;
}
const std::string& TIdHTTP::RequestLine() const noexcept {
    return FImpl->RequestLine;
}

TIdConnectionIntercept* TIdHTTP::Intercept() const noexcept {
    return FImpl->InterceptRef.Get();
}
void TIdHTTP::SetIntercept(TIdConnectionIntercept* aValue) {
    FImpl->InterceptRef.Set(aValue);
}

void TIdHTTP::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == TOperation::opRemove)
        FImpl->InterceptRef.Forget(AComponent);
}

bool TIdHTTP::Connected() const noexcept {
    return FImpl->IsConnected.load();
}

// Opens to Host and Port with the stored SSL options; Exchange overwrites Host and Port from each
// URL.
void TIdHTTP::Connect() {
    if (Connected())
        return;
    TUseGuard use(FImpl->Lock, FImpl->InUse, FImpl->CloseOnOpen);
    OpenConnection(FImpl->Host, FImpl->Port, FImpl->SSL);
}

bool TIdHTTP::CheckConnected() {
    TUseGuard use(FImpl->Lock, FImpl->InUse, FImpl->CloseOnOpen);
    // A stale transport is dropped, with events, before answering; the result is true only when
    // there is both a transport and the connected flag.
    if (FImpl->Transport && FImpl->Transport->Stale())
        DropConnection(true);
    return FImpl->Transport != nullptr && Connected();
}

void TIdHTTP::OpenConnection(const std::string& aHost, uint16_t aPort, const TIdSSLOptions& aSSL) {
    TImpl& I = *FImpl;
    CheckSslMethod(aSSL.Method);
    // A TLS context is reused while the options are equal and discarded when TLS is off.
    if (!aSSL.UseTls()) {
        I.TlsContext.reset();
    } else if (!I.TlsContext || !(I.TlsContextFor == aSSL)) {
        I.TlsContext = MakeClientContext(aSSL);
        I.TlsContextFor = aSSL;
    }
    auto t = std::make_unique<TTransport>(aSSL.UseTls() ? I.TlsContext : nullptr);
    t->OnSent = [this](std::string_view aData) {
        if (TIdConnectionIntercept* i = FImpl->InterceptRef.Get(); i && i->OnSend)
            i->OnSend(i, std::string(aData));
    };
    t->OnReceived = [this](std::string_view aData) {
        if (TIdConnectionIntercept* i = FImpl->InterceptRef.Get(); i && i->OnReceive)
            i->OnReceive(i, std::string(aData));
    };
    TTransport* raw = t.get();
    {
        // The transport is published before the slow connect, so a Disconnect from another thread
        // can RequestClose it meanwhile; a close that was asked for before it existed is applied
        // here.
        std::lock_guard<std::mutex> g(I.Lock);
        I.Reader.reset(); // it read the connection before
        I.Transport = std::move(t);
        if (I.CloseOnOpen)
            I.Transport->RequestClose();
    }
    // On a failed connect or handshake the transport is removed and the exception rethrown;
    // IsConnected is set and the connect events fire only after both steps succeed.
    try {
        const std::string target = Format("%s:%u", aHost.c_str(), static_cast<unsigned>(aPort));
        raw->ConnectTcp(TTransport::Resolve(aHost, aPort), I.BoundIP, I.BoundPort, I.ConnectTimeout,
                        target);
        raw->StartTls(aHost, DeadlineIn(I.ReadTimeout), target);
    } catch (...) {
        std::lock_guard<std::mutex> g(I.Lock);
        I.TakeTransport();
        throw;
    }
    I.ConnHost = aHost;
    I.ConnPort = aPort;
    I.ConnSSL = aSSL;
    I.IsConnected.store(true);
    if (TIdConnectionIntercept* i = I.InterceptRef.Get(); i && i->OnConnect)
        i->OnConnect(i);
    if (OnConnected)
        OnConnected(this);
}

void TIdHTTP::DropConnection(bool aFireEvents) noexcept {
    std::unique_ptr<TTransport> t;
    {
        std::lock_guard<std::mutex> g(FImpl->Lock);
        t = FImpl->TakeTransport();
    }
    if (!t)
        return;
    // Closing happens outside Lock, so another thread's Disconnect is never held up by a slow
    // close.
    t->Close();
    t.reset();
    bool was = FImpl->IsConnected.exchange(false);
    // Events fire only for a connection that was marked connected, when asked for, and not during
    // destruction.
    if (!was || !aFireEvents || IsDestroying())
        return;
    try {
        if (TIdConnectionIntercept* i = FImpl->InterceptRef.Get(); i && i->OnDisconnect)
            i->OnDisconnect(i);
        if (OnDisconnected)
            OnDisconnected(this);
    } catch (...) {
        // The exchange's own failure is what the caller needs to see.
    }
}

// Three cases: no transport (mark the next one to close if an exchange is running), a transport in
// use (ask it to close and leave cleanup to its thread), or an idle transport (close it here).
// Exceptions from these events reach the caller.
void TIdHTTP::Disconnect() {
    std::unique_ptr<TTransport> t;
    {
        std::lock_guard<std::mutex> g(FImpl->Lock);
        if (!FImpl->Transport) {
            // Between two connections of an exchange: the next one must not outlive this.
            if (FImpl->InUse)
                FImpl->CloseOnOpen = true;
            return;
        }
        if (FImpl->InUse) {
            // Another thread is inside an exchange: it sees the close and cleans up.
            FImpl->Transport->RequestClose();
            return;
        }
        t = FImpl->TakeTransport();
    }
    t->Close();
    t.reset();
    if (!FImpl->IsConnected.exchange(false) || IsDestroying())
        return;
    if (TIdConnectionIntercept* i = FImpl->InterceptRef.Get(); i && i->OnDisconnect)
        i->OnDisconnect(i);
    if (OnDisconnected)
        OnDisconnected(this);
}

void TIdHTTP::Post(const std::string& AURL, TStream& ASource, TStream& AResponseContent) {
    // The whole source is sent from its start, whatever its current position.
    ASource.SetPosition(0);
    std::string body = ASource.ReadRest();
    Exchange("POST", AURL, body, AResponseContent);
}

std::string TIdHTTP::Post(const std::string& AURL, const std::string& ASource) {
    TMemoryStream answer;
    Exchange("POST", AURL, ASource, answer);
    return answer.DataString();
}

void TIdHTTP::Exchange(const std::string& aMethod, const std::string& AURL,
                       const std::string& aBody, TStream& AResponseContent) {
    TImpl& I = *FImpl;
    // A URL that fails to parse throws before LastUrl changes, so it is parsed again on the next
    // call.
    if (AURL != I.LastUrl) {
        I.LastParsed = ParseUrl(AURL);
        I.LastHostHeader = HostHeader(I.LastParsed);
        I.LastUrl = AURL;
    }
    const TUrl& u = I.LastParsed;
    if (u.Https && !I.SSL.UseTls())
        throw ETlsConfigError("An https URL needs an SSL method of 1 to 4");
    // An http URL goes in the clear whatever the TLS settings are.
    TIdSSLOptions ssl = u.Https ? I.SSL : TIdSSLOptions{};
    I.Host = u.Host;
    I.Port = u.Port;

    TIdHTTPRequest& rq = *I.Request;
    rq.SetHost(I.LastHostHeader);
    // Always set, so even an empty body sends "Content-Length: 0".
    rq.SetContentLength(static_cast<int64_t>(aBody.size()));
    rq.SetHeaders();
    const char* version = I.Version == TIdHTTPProtocolVersion::pv1_0 ? "1.0" : "1.1";
    I.RequestLine = aMethod + " " + u.Document + " HTTP/" + version;
    I.Response.Clear();
    // Head and body leave in one write.
    std::string wire;
    AppendHead(wire, I.RequestLine, rq.RawHeaders(), aBody.size());
    wire += aBody;

    {
        TUseGuard use(I.Lock, I.InUse, I.CloseOnOpen);
        // Reuse needs the same host, port and TLS options and a live flag; dropping a mismatched
        // or stale transport fires the disconnect events.
        bool same = I.Transport && I.IsConnected.load() && I.ConnHost == u.Host &&
                    I.ConnPort == u.Port && I.ConnSSL == ssl;
        if (I.Transport && (!same || I.Transport->Stale()))
            DropConnection(true);
        if (!I.Transport)
            OpenConnection(u.Host, u.Port, ssl);
        try {
            I.Transport->WriteAll(wire, DeadlineIn(I.ReadTimeout));
            // The whole answer is bounded from the end of the request.
            ReadResponse(AResponseContent, DeadlineIn(I.ReadTimeout));
        } catch (...) {
            DropConnection(true);
            throw;
        }
        // The connection is dropped when the server does not keep it alive, or when another thread
        // asked it to close during this exchange.
        if (!I.Response.KeepAlive() || I.Transport->CloseRequested())
            DropConnection(true);
    }
    // The status check comes after the guard is released, so a non-2xx answer on a kept-alive
    // connection leaves it open for reuse.
    int code = I.Response.ResponseCode();
    if (code < 200 || code > 299)
        throw EHttpError(code, I.Response.ResponseText());
}

void TIdHTTP::ReadResponse(TStream& AResponseContent, int64_t aDeadline) {
    TImpl& I = *FImpl;
    THttpLimits limits;
    // Clamps the configured limits: a header size of at least 1, and no negative line length or
    // body size.
    limits.MaxHeaderSize = static_cast<size_t>(std::max(1, I.MaxHeaderSize));
    limits.MaxLineLength = static_cast<size_t>(std::max(0, I.MaxLineLength));
    limits.MaxBodySize = static_cast<uint64_t>(std::max<int64_t>(0, I.MaxContentSize));
    // The reader is created lazily and kept with its transport across answers; replacing or taking
    // out the transport resets it.
    if (!I.Reader)
        I.Reader = std::make_unique<THttpReader>(*I.Transport,
                                                 static_cast<size_t>(I.RecvBufferSize), "answer");
    THttpReader& reader = *I.Reader;
    THttpMessage answer;
    try {
        do {
            if (!reader.Read(answer, false, limits, {.Deadline = aDeadline}))
                throw EConnClosedGracefully(
                    "Connection closed by the peer before the answer was complete");
            // An interim answer (1xx but 101) is not the answer: the real one follows.
        } while (answer.Status >= 100 && answer.Status < 200 && answer.Status != 101);
    } catch (const EHttpMessageError& e) {
        // Malformed answers are reported as an HTTP error with code 0.
        throw EHttpError(0, e.Message());
    }
    I.Response.FResponseCode = answer.Status;
    I.Response.FResponseText = std::move(answer.FirstLine);
    I.Response.FRawHeaders = std::move(answer.Headers);
    // This is the size of the body actually read, not a header's claim.
    I.Response.FContentLength = static_cast<int64_t>(answer.Body.size());
    // Bytes past the answer were not asked for: the connection cannot be trusted again.
    I.Response.FKeepAlive = answer.KeepAlive && !reader.HasPending() && !I.Transport->Buffered();
    if (!answer.Body.empty())
        AResponseContent.WriteBuffer(answer.Body.data(), static_cast<int64_t>(answer.Body.size()));
}
