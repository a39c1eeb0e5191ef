#include "platform/http/HttpServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/core/Sync.h"
#include "platform/http/HttpTransport.h"

using namespace kavu_http;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr int kDefaultHandshakeTimeoutMs = 10000;
// After a refusal the rest of the request is read and dropped for a moment, so that the
// peer sees the answer rather than a reset.
constexpr int kLingerMs = 500;
constexpr size_t kLingerBytes = 256 * 1024;

std::string PercentDecode(const std::string& S) {
    std::string r;
    r.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        int hi, lo;
        if (S[i] == '%' && i + 2 < S.size() && (hi = HexDigitValue(S[i + 1])) >= 0 &&
            (lo = HexDigitValue(S[i + 2])) >= 0) {
            r += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            r += S[i];
        }
    }
    return r;
}

THTTPCommandType DecodeCommand(const std::string& aCommand) {
    static const std::pair<const char*, THTTPCommandType> kinds[] = {
        {"HEAD", THTTPCommandType::hcHEAD},     {"GET", THTTPCommandType::hcGET},
        {"POST", THTTPCommandType::hcPOST},     {"DELETE", THTTPCommandType::hcDELETE},
        {"PUT", THTTPCommandType::hcPUT},       {"TRACE", THTTPCommandType::hcTRACE},
        {"OPTIONS", THTTPCommandType::hcOPTION}};
    for (const auto& k : kinds)
        if (SameText(aCommand, k.first))
            return k.second;
    return THTTPCommandType::hcUnknown;
}

// Splits a raw header block into its first line and its header lines.
void SplitHead(const std::string& aHead, std::string& aFirst, TIdHeaderList& aLines) {
    std::vector<std::string> lines;
    size_t pos = 0;
    bool first = true;
    while (pos < aHead.size()) {
        size_t eol = aHead.find("\r\n", pos);
        if (eol == std::string::npos)
            eol = aHead.size();
        std::string line = aHead.substr(pos, eol - pos);
        pos = eol + 2;
        if (line.empty())
            break;
        if (first)
            aFirst = line;
        else if ((line[0] == ' ' || line[0] == '\t') && !lines.empty())
            lines.back() += line; // a folded line continues the one before
        else
            lines.push_back(line);
        first = false;
    }
    for (const std::string& l : lines)
        aLines.Add(l);
}

} // namespace

// ---------------------------------------------------------------------------

std::string TIdHTTPRequestInfo::Body() const {
    if (!FPostStream)
        return {};
    int64_t pos = FPostStream->Position();
    FPostStream->SetPosition(0);
    std::string r = FPostStream->ReadRest();
    FPostStream->SetPosition(pos);
    return r;
}

void TIdHTTPResponseInfo::SetResponseNo(int aValue) {
    FResponseNo = aValue;
    FResponseText = HTTPReasonPhrase(aValue);
}

std::string TIdHTTPResponseInfo::StatusLine() const {
    if (FHeaderWritten)
        return FSentStatusLine;
    return "HTTP/1.1 " + std::to_string(FResponseNo) + " " + FResponseText;
}

TIdHeaderList TIdHTTPResponseInfo::BuildHeaders() const {
    TIdHeaderList h;
    h.Add(std::string("Connection: ") + (FCloseConnection ? "close" : "keep-alive"));
    std::string type = FContentType;
    if (type.empty() && !FContentText.empty())
        type = "text/html";
    if (!type.empty())
        h.Add("Content-Type: " + type);
    h.Add("Content-Length: " + std::to_string(FContentText.size()));
    if (!FServerSoftware.empty())
        h.Add("Server: " + FServerSoftware);
    for (const std::string& line : FCustomHeaders.Lines())
        h.Add(line);
    return h;
}

TIdHeaderList TIdHTTPResponseInfo::RawHeaders() const {
    return FHeaderWritten ? FSentHeaders : BuildHeaders();
}

std::string TIdHTTPResponseInfo::HeaderText() const {
    return StatusLine() + "\r\n" + RawHeaders().Text() + "\r\n";
}

void TIdHTTPResponseInfo::WriteHeader() {
    if (FHeaderWritten)
        return;
    FSentStatusLine = StatusLine();
    FSentHeaders = BuildHeaders();
    FSentLength = FContentText.size();
    FSentClose = FCloseConnection;
    FHeaderWritten = true;
    if (FWrite)
        FWrite(FSentStatusLine + "\r\n" + FSentHeaders.Text() + "\r\n");
}

void TIdHTTPResponseInfo::WriteContent() {
    if (FContentWritten)
        return;
    FContentWritten = true;
    // The body must match the length the header stated, or the next answer on this
    // connection would be read from the wrong place.
    if (FContentText.size() < FSentLength)
        FSentClose = true;
    if (FWrite && FSentLength > 0)
        FWrite(FContentText.substr(0, FSentLength));
}

// ---------------------------------------------------------------------------

struct TIdPeerThread::TConn {
    TConn(TIdHTTPServer* aServer) : Peer(aServer, this) {}
    std::unique_ptr<TTransport> Transport;
    TIdPeerThread Peer;
    std::thread Thread;
    bool Established = false; // under the server's lock
    bool Closed = false;      // socket closed: its slot is free; under the server's lock
    bool Finished = false;    // under the server's lock
};

void TIdPeerThread::Terminate() noexcept {
    FConn->Transport->RequestClose();
}
bool TIdPeerThread::Terminated() const noexcept {
    return FConn->Transport->CloseRequested();
}

// What the threads of one run read; fixed at the start.
struct TIdHTTPServer::TRunConfig {
    int MaxConnections = 0;
    bool KeepAlive = false;
    std::string ServerSoftware;
    int ReadTimeout = 0;
    int RequestTimeout = 0;
    int MaxHeaderSize = 0;
    int64_t MaxContentSize = 0;
    std::shared_ptr<TTlsContext> Tls;
    TIdHTTPCommandEvent OnCommandGet;
    TIdCreatePostStreamEvent OnCreatePostStream;
    TIdPeerThreadEvent OnConnect;
    TIdPeerThreadEvent OnDisconnect;
    TIdServerIntercept* Intercept = nullptr;
    std::function<void(TIdServerIntercept*, TIdPeerThread&)> InterceptConnect;
    std::function<void(TIdServerIntercept*, TIdPeerThread&)> InterceptDisconnect;
    std::function<void(TIdServerIntercept*, TIdPeerThread&, const std::string&)> InterceptSend;
    std::function<void(TIdServerIntercept*, TIdPeerThread&, const std::string&)> InterceptReceive;
};

struct TIdHTTPServer::TListener {
    asio::io_context Ioc;
    tcp::acceptor Acceptor{Ioc};
    TIdSocketHandle Where;
    std::thread Thread;
    std::atomic<bool> Stopping{false};
};

struct TIdHTTPServer::TImpl {
    std::vector<TIdSocketHandle> Bindings;
    uint16_t DefaultPort = 80;
    int MaxConnections = 0;
    bool KeepAlive = false;
    std::string ServerSoftware;
    int ReadTimeout = 0;
    int RequestTimeout = 0;
    int MaxHeaderSize = 64 * 1024;
    int64_t MaxContentSize = 8 * 1024 * 1024;
    int TerminateWaitTime = 5000;
    TIdSSLOptions SSL;
    explicit TImpl(TComponent& aHolder) : InterceptRef(aHolder) {}
    TComponentRef<TIdServerIntercept> InterceptRef;

    std::atomic<bool> Active{false};
    std::vector<std::unique_ptr<TListener>> Listeners; // owner thread only

    mutable std::mutex Lock; // guards Conns and the flags of each
    std::condition_variable Changed;
    std::list<std::shared_ptr<TConn>> Conns;
};

TIdHTTPServer::TIdHTTPServer(TComponent* AOwner)
    : TComponent(AOwner), FImpl(std::make_unique<TImpl>(*this)) {}

TIdHTTPServer::~TIdHTTPServer() {
    JoinAll();
}

void TIdHTTPServer::BeforeDestruction() noexcept {
    TComponent::BeforeDestruction();
    JoinAll();
}

void TIdHTTPServer::AddBinding(const std::string& aIP, uint16_t aPort) {
    FImpl->Bindings.push_back({aIP, aPort});
}
void TIdHTTPServer::ClearBindings() {
    FImpl->Bindings.clear();
}
int TIdHTTPServer::BindingCount() const noexcept {
    return static_cast<int>(FImpl->Bindings.size());
}
const TIdSocketHandle& TIdHTTPServer::Binding(int aIndex) const {
    if (aIndex < 0 || aIndex >= BindingCount())
        throw EListError(Format("List index out of bounds (%d)", aIndex));
    return FImpl->Bindings[static_cast<size_t>(aIndex)];
}
uint16_t TIdHTTPServer::DefaultPort() const noexcept {
    return FImpl->DefaultPort;
}
void TIdHTTPServer::SetDefaultPort(uint16_t aValue) {
    FImpl->DefaultPort = aValue;
}

std::vector<TIdSocketHandle> TIdHTTPServer::ActiveBindings() const {
    std::vector<TIdSocketHandle> r;
    for (const auto& l : FImpl->Listeners)
        r.push_back(l->Where);
    return r;
}

int TIdHTTPServer::MaxConnections() const noexcept {
    return FImpl->MaxConnections;
}
void TIdHTTPServer::SetMaxConnections(int aValue) {
    FImpl->MaxConnections = aValue;
}
bool TIdHTTPServer::KeepAlive() const noexcept {
    return FImpl->KeepAlive;
}
void TIdHTTPServer::SetKeepAlive(bool aValue) {
    FImpl->KeepAlive = aValue;
}
const std::string& TIdHTTPServer::ServerSoftware() const noexcept {
    return FImpl->ServerSoftware;
}
void TIdHTTPServer::SetServerSoftware(const std::string& aValue) {
    FImpl->ServerSoftware = aValue;
}
int TIdHTTPServer::ReadTimeout() const noexcept {
    return FImpl->ReadTimeout;
}
void TIdHTTPServer::SetReadTimeout(int aValue) {
    FImpl->ReadTimeout = aValue;
}
int TIdHTTPServer::RequestTimeout() const noexcept {
    return FImpl->RequestTimeout;
}
void TIdHTTPServer::SetRequestTimeout(int aValue) {
    FImpl->RequestTimeout = aValue;
}
int TIdHTTPServer::MaxHeaderSize() const noexcept {
    return FImpl->MaxHeaderSize;
}
void TIdHTTPServer::SetMaxHeaderSize(int aValue) {
    FImpl->MaxHeaderSize = aValue;
}
int64_t TIdHTTPServer::MaxContentSize() const noexcept {
    return FImpl->MaxContentSize;
}
void TIdHTTPServer::SetMaxContentSize(int64_t aValue) {
    FImpl->MaxContentSize = aValue;
}
int TIdHTTPServer::TerminateWaitTime() const noexcept {
    return FImpl->TerminateWaitTime;
}
void TIdHTTPServer::SetTerminateWaitTime(int aValue) {
    FImpl->TerminateWaitTime = aValue;
}
const TIdSSLOptions& TIdHTTPServer::SSLOptions() const noexcept {
    return FImpl->SSL;
}
void TIdHTTPServer::SetSSLOptions(const TIdSSLOptions& aValue) {
    FImpl->SSL = aValue;
}

TIdServerIntercept* TIdHTTPServer::Intercept() const noexcept {
    return FImpl->InterceptRef.Get();
}
void TIdHTTPServer::SetIntercept(TIdServerIntercept* aValue) {
    FImpl->InterceptRef.Set(aValue);
}

void TIdHTTPServer::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    // A running server keeps the intercept's events it took at its start.
    if (Operation == TOperation::opRemove)
        FImpl->InterceptRef.Forget(AComponent);
}

bool TIdHTTPServer::Active() const noexcept {
    return FImpl->Active.load();
}

void TIdHTTPServer::SetActive(bool aValue) {
    if (aValue)
        Start();
    else
        Stop();
}

void TIdHTTPServer::Start() {
    TImpl& I = *FImpl;
    if (I.Active.load())
        return;
    JoinFinished();
    auto cfg = std::make_shared<TRunConfig>();
    cfg->MaxConnections = I.MaxConnections;
    cfg->KeepAlive = I.KeepAlive;
    cfg->ServerSoftware = I.ServerSoftware;
    cfg->ReadTimeout = I.ReadTimeout;
    cfg->RequestTimeout = I.RequestTimeout;
    cfg->MaxHeaderSize = I.MaxHeaderSize;
    cfg->MaxContentSize = I.MaxContentSize;
    cfg->Tls = MakeServerContext(I.SSL);
    cfg->OnCommandGet = OnCommandGet;
    cfg->OnCreatePostStream = OnCreatePostStream;
    cfg->OnConnect = OnConnect;
    cfg->OnDisconnect = OnDisconnect;
    if (TIdServerIntercept* i = I.InterceptRef.Get()) {
        cfg->Intercept = i;
        cfg->InterceptConnect = i->OnConnect;
        cfg->InterceptDisconnect = i->OnDisconnect;
        cfg->InterceptSend = i->OnSend;
        cfg->InterceptReceive = i->OnReceive;
    }

    std::vector<TIdSocketHandle> where = I.Bindings;
    if (where.empty())
        where.push_back({"", I.DefaultPort});
    std::vector<std::unique_ptr<TListener>> listeners;
    for (const TIdSocketHandle& b : where) {
        auto l = std::make_unique<TListener>();
        const std::string ip = b.IP.empty() ? std::string("0.0.0.0") : b.IP;
        error_code ec;
        asio::ip::address addr = asio::ip::make_address(ip, ec);
        if (ec)
            throw ESocketError(Format("Cannot listen on \"%s\": not an IP address", ip.c_str()));
        tcp::endpoint ep(addr, b.Port);
        l->Acceptor.open(ep.protocol(), ec);
        if (!ec)
            l->Acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            l->Acceptor.bind(ep, ec);
        if (!ec)
            l->Acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw ESocketError(Format("Cannot listen on %s:%u: %s", ip.c_str(),
                                      static_cast<unsigned>(b.Port), ec.message().c_str()),
                               ec.value());
        tcp::endpoint local = l->Acceptor.local_endpoint(ec);
        l->Where = {ip, local.port()};
        listeners.push_back(std::move(l));
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
        TListener& l = *listeners[i];
        try {
            l.Thread = std::thread([this, &l, cfg] { ListenerBody(l, cfg); });
        } catch (...) {
            for (size_t k = 0; k < i; ++k) {
                TListener& started = *listeners[k];
                started.Stopping.store(true);
                asio::post(started.Ioc, [&started] {
                    error_code e;
                    started.Acceptor.close(e);
                });
                started.Thread.join();
            }
            throw;
        }
    }
    I.Listeners = std::move(listeners);
    I.Active.store(true);
}

bool TIdHTTPServer::Stop() {
    TImpl& I = *FImpl;
    I.Active.store(false);
    for (auto& l : I.Listeners) {
        l->Stopping.store(true);
        TListener* lp = l.get();
        asio::post(l->Ioc, [lp] {
            error_code e;
            lp->Acceptor.close(e);
        });
    }
    for (auto& l : I.Listeners)
        if (l->Thread.joinable())
            l->Thread.join();
    I.Listeners.clear();

    TerminateConnections();
    const auto self = std::this_thread::get_id();
    bool allDone;
    {
        std::unique_lock<std::mutex> g(I.Lock);
        auto done = [&] {
            for (const auto& c : I.Conns)
                if (!c->Finished && c->Thread.get_id() != self)
                    return false;
            return true;
        };
        allDone = I.Changed.wait_for(g, std::chrono::milliseconds(std::max(0, I.TerminateWaitTime)),
                                     done);
    }
    JoinFinished();
    return allDone;
}

int TIdHTTPServer::ConnectionCount() const {
    std::lock_guard<std::mutex> g(FImpl->Lock);
    int n = 0;
    for (const auto& c : FImpl->Conns)
        if (c->Established && !c->Finished)
            ++n;
    return n;
}

void TIdHTTPServer::TerminateConnections() {
    std::lock_guard<std::mutex> g(FImpl->Lock);
    for (const auto& c : FImpl->Conns)
        if (!c->Finished)
            c->Transport->RequestClose();
}

void TIdHTTPServer::JoinFinished() {
    std::list<std::shared_ptr<TConn>> done;
    {
        std::lock_guard<std::mutex> g(FImpl->Lock);
        for (auto it = FImpl->Conns.begin(); it != FImpl->Conns.end();) {
            if ((*it)->Finished)
                done.splice(done.end(), FImpl->Conns, it++);
            else
                ++it;
        }
    }
    for (auto& c : done)
        if (c->Thread.joinable())
            c->Thread.join();
}

void TIdHTTPServer::JoinAll() noexcept {
    try {
        if (FImpl->Active.load() || !FImpl->Listeners.empty())
            Stop();
        std::list<std::shared_ptr<TConn>> all;
        {
            std::lock_guard<std::mutex> g(FImpl->Lock);
            for (const auto& c : FImpl->Conns)
                if (!c->Finished)
                    c->Transport->RequestClose();
            all.swap(FImpl->Conns);
        }
        for (auto& c : all) {
            if (!c->Thread.joinable())
                continue;
            if (c->Thread.get_id() == std::this_thread::get_id())
                c->Thread.detach(); // freed from its own handler: it ends by itself
            else
                c->Thread.join();
        }
    } catch (...) {
        // Nothing sensible is left to do while the server goes away.
    }
}

void TIdHTTPServer::ListenerBody(TListener& aListener,
                                 std::shared_ptr<const TRunConfig> aConfig) noexcept {
    // After a failed accept (out of descriptors or the like) wait a moment instead of
    // spinning; the wait is short, so a stop still ends the thread soon.
    auto pause = [&aListener] {
        try {
            asio::steady_timer timer(aListener.Ioc, std::chrono::milliseconds(100));
            bool fired = false;
            timer.async_wait([&fired](const error_code&) { fired = true; });
            while (!fired)
                if (aListener.Ioc.run_one() == 0)
                    aListener.Ioc.restart();
        } catch (...) {
        }
    };
    while (!aListener.Stopping.load()) {
        try {
            auto t = std::make_unique<TTransport>(aConfig->Tls);
            bool done = false;
            error_code ec;
            aListener.Acceptor.async_accept(t->Socket(), [&](const error_code& aEc) {
                ec = aEc;
                done = true;
            });
            while (!done)
                if (aListener.Ioc.run_one() == 0)
                    aListener.Ioc.restart();
            if (aListener.Stopping.load() || !aListener.Acceptor.is_open())
                break;
            if (ec) {
                pause();
                continue;
            }
            Admit(std::move(t), aConfig);
        } catch (...) {
            pause(); // one failed accept must not end the listener
        }
    }
}

void TIdHTTPServer::Admit(std::unique_ptr<TTransport> aTransport,
                          const std::shared_ptr<const TRunConfig>& aConfig) {
    JoinFinished();
    std::lock_guard<std::mutex> g(FImpl->Lock);
    int open = 0;
    for (const auto& c : FImpl->Conns)
        if (!c->Closed)
            ++open;
    if (aConfig->MaxConnections > 0 && open >= aConfig->MaxConnections) {
        aTransport->Close(); // past the limit: closed at once
        return;
    }
    auto conn = std::make_shared<TConn>(this);
    conn->Transport = std::move(aTransport);
    FImpl->Conns.push_back(conn);
    try {
        conn->Thread =
            std::thread([this, c = conn.get(), aConfig] { ConnectionBody(*c, aConfig); });
    } catch (...) {
        FImpl->Conns.pop_back();
        conn->Transport->Close();
    }
}

void TIdHTTPServer::ConnectionBody(TConn& aConn,
                                   std::shared_ptr<const TRunConfig> aConfig) noexcept {
    const TRunConfig& cfg = *aConfig;
    TTransport& t = *aConn.Transport;
    TIdPeerThread& peer = aConn.Peer;
    bool established = false;
    try {
        if (cfg.Intercept) {
            t.OnSent = [&](std::string_view aData) {
                if (cfg.InterceptSend)
                    cfg.InterceptSend(cfg.Intercept, peer, std::string(aData));
            };
            t.OnReceived = [&](std::string_view aData) {
                if (cfg.InterceptReceive)
                    cfg.InterceptReceive(cfg.Intercept, peer, std::string(aData));
            };
        }
        t.Accepted(cfg.ReadTimeout > 0 ? cfg.ReadTimeout : kDefaultHandshakeTimeoutMs);
        peer.FPeerIP = t.PeerIP();
        peer.FPeerPort = t.PeerPort();
        {
            std::lock_guard<std::mutex> g(FImpl->Lock);
            aConn.Established = true;
        }
        established = true;
        try {
            if (cfg.InterceptConnect)
                cfg.InterceptConnect(cfg.Intercept, peer);
            if (cfg.OnConnect)
                cfg.OnConnect(peer);
        } catch (...) {
        }
        ServeRequests(aConn, cfg);
    } catch (...) {
        // A failed connection ends here; the server goes on.
    }
    t.Close();
    {
        // Counted no more from here, so a peer that reconnects at once is admitted; the end
        // event sees the connection closed.
        std::lock_guard<std::mutex> g(FImpl->Lock);
        aConn.Established = false;
        aConn.Closed = true;
    }
    if (established) {
        try {
            if (cfg.OnDisconnect)
                cfg.OnDisconnect(peer);
            if (cfg.InterceptDisconnect)
                cfg.InterceptDisconnect(cfg.Intercept, peer);
        } catch (...) {
        }
    }
    {
        std::lock_guard<std::mutex> g(FImpl->Lock);
        aConn.Finished = true;
    }
    FImpl->Changed.notify_all();
}

void TIdHTTPServer::ServeRequests(TConn& aConn, const TRunConfig& aConfig) {
    TTransport& t = *aConn.Transport;
    TIdPeerThread& peer = aConn.Peer;
    auto write = [&](const std::string& aData) { t.WriteAll(aData, aConfig.ReadTimeout); };
    std::string buf;
    std::string chunk(16 * 1024, '\0');

    auto refuse = [&](int aCode) {
        try {
            TIdHTTPResponseInfo rs;
            rs.FWrite = write;
            rs.SetResponseNo(aCode);
            if (aCode == 431) // not among the peers' phrases
                rs.SetResponseText("Request Header Fields Too Large");
            rs.SetServerSoftware(aConfig.ServerSoftware);
            rs.SetCloseConnection(true);
            rs.WriteHeader();
            t.ShutdownSend();
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
            size_t dropped = 0;
            while (dropped < kLingerBytes) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                until - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0)
                    break;
                size_t n = t.ReadSome(chunk.data(), chunk.size(), static_cast<int>(left));
                if (n == 0)
                    break;
                dropped += n;
            }
        } catch (...) {
        }
    };

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(aConfig.MaxHeaderSize));
        parser.body_limit(static_cast<std::uint64_t>(aConfig.MaxContentSize));
        std::string head;
        bool headerSeen = false;
        bool any = !buf.empty();
        int64_t started = any ? MonotonicMs() : 0;
        while (!parser.is_done()) {
            error_code ec;
            size_t used = 0;
            if (!buf.empty()) {
                used = parser.put(asio::buffer(buf), ec);
                if (!headerSeen && parser.is_header_done()) {
                    headerSeen = true;
                    head = buf.substr(0, used);
                }
                buf.erase(0, used);
            } else {
                ec = http::error::need_more;
            }
            if (ec == http::error::header_limit) {
                refuse(431);
                return;
            }
            if (ec == http::error::body_limit) {
                refuse(413);
                return;
            }
            if (ec && ec != http::error::need_more) {
                refuse(400);
                return;
            }
            if (parser.is_done())
                break;
            if (ec == http::error::need_more || used == 0) {
                // The parser bounds the header block only; a chunk line or trailer that never
                // ends would otherwise pile up here.
                if (headerSeen && buf.size() > static_cast<size_t>(aConfig.MaxHeaderSize)) {
                    refuse(413);
                    return;
                }
                int timeout = aConfig.ReadTimeout;
                if (any && aConfig.RequestTimeout > 0) {
                    // A started request must come whole in time, however it trickles in.
                    const int64_t left = started + aConfig.RequestTimeout - MonotonicMs();
                    if (left <= 0)
                        return;
                    if (timeout <= 0 || left < timeout)
                        timeout = static_cast<int>(left);
                }
                size_t n = t.ReadSome(chunk.data(), chunk.size(), timeout);
                if (n == 0) {
                    if (any)
                        refuse(400); // the peer stopped in the middle of a request
                    return;
                }
                if (!any)
                    started = MonotonicMs();
                any = true;
                buf.append(chunk.data(), n);
            }
        }

        auto& msg = parser.get();
        TIdHTTPRequestInfo rq;
        SplitHead(head, rq.FRawHTTPCommand, rq.FRawHeaders);
        rq.FCommand = std::string(msg.method_string());
        rq.FCommandType = DecodeCommand(rq.FCommand);
        std::string target(msg.target());
        size_t q = target.find('?');
        rq.FDocument = PercentDecode(target.substr(0, q));
        if (q != std::string::npos)
            rq.FQueryParams = target.substr(q + 1);
        rq.FVersion =
            "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
        rq.FRemoteIP = t.PeerIP();
        rq.FRemotePort = t.PeerPort();
        rq.FContentLength = static_cast<int64_t>(msg.body().size());
        if (aConfig.OnCreatePostStream)
            rq.FPostStream = aConfig.OnCreatePostStream(peer);
        if (!rq.FPostStream)
            rq.FPostStream = std::make_unique<TMemoryStream>();
        if (!msg.body().empty())
            rq.FPostStream->WriteBuffer(msg.body().data(), static_cast<int64_t>(msg.body().size()));
        rq.FPostStream->SetPosition(0);

        TIdHTTPResponseInfo rs;
        rs.FWrite = write;
        rs.SetServerSoftware(aConfig.ServerSoftware);
        rs.SetCloseConnection(!(aConfig.KeepAlive && SameText(rq.Connection(), "keep-alive")));
        try {
            if (aConfig.OnCommandGet)
                aConfig.OnCommandGet(peer, rq, rs);
            else
                rs.SetResponseNo(404);
        } catch (const ESocketError&) {
            return; // dropped without an answer
        } catch (...) {
            if (rs.HeaderHasBeenWritten())
                return;
            rs.SetResponseNo(500);
            rs.SetContentType("");
            rs.SetContentText("");
            rs.SetCloseConnection(true);
        }
        rs.WriteHeader();
        rs.WriteContent();
        if (rs.FSentClose || rs.CloseConnection() || t.CloseRequested())
            return;
    }
}
