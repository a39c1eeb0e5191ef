/*
 * Runs an HTTP/1.x server over the shared transport: one listener thread per binding accepts
 * sockets, and each connection gets its own thread that does the TLS handshake, takes a slot
 * through Admit (or is served as refused), then reads requests with THttpReader and answers them
 * through OnCommandGet. Start copies every setting and event into a TRunConfig that the threads
 * read for the whole run, so later property changes only take effect at the next Start. The
 * connection list and each connection's Established, Closed and Finished flags live in TShared
 * under one mutex, and every change to them is signalled on its condition variable. Stop ends the
 * listeners, asks every connection to close and waits; JoinAll does the same for destruction and
 * clears the owner pointer first, so threads that outlive the server fire no further events.
 */
#include "platform/http/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/core/Sync.h"
#include "platform/http/HttpAdmission.h"
#include "platform/http/HttpMessage.h"
#include "platform/http/HttpTransport.h"

using namespace kavu_http;

namespace {

// Bounds the TLS handshake and a refused connection's request when ReadTimeout is 0.
constexpr int kDefaultBoundMs = 10000;
// Admitted connections not yet past their TLS handshake, and refused connections, at once;
// further ones are closed as soon as they are accepted. Each kind has its own bound, so
// that a flood of refused callers never keeps an admitted one out.
constexpr int kMaxPending = 32;
// The refused kind has its own smaller bound: with 8 refused connections in their handshake or
// request, a ninth refused one is closed on accept, while admitted ones still have their 32.
constexpr int kMaxRefused = 8;
// Of the pending handshakes, one address holds at most a quarter: a flood from one address
// leaves room for the others.
constexpr int kMaxPendingPerIP = kMaxPending / 4;
// After a refusal the rest of the request is read and dropped for a moment, so that the
// peer sees the answer rather than a reset.
constexpr int kLingerMs = 500;
// Linger stops after this many dropped bytes even when the deadline has not come, so a peer that
// keeps sending cannot keep the thread for the whole moment.
constexpr size_t kLingerBytes = 256 * 1024;
// Both the reader of served requests and the reader of refused ones take this size for each read
// from the transport.
constexpr size_t kReadSize = 16 * 1024;

// Replaces each '%' followed by two hex digits with the byte they give and copies everything else
// as it is; a '%' without two valid digits after it stays literal, so "a%2Fb" becomes "a/b" while
// "a%2" and "a%zz" are kept unchanged.
std::string PercentDecode(const std::string& S) {
    std::string r;
    r.reserve(S.size());
    for (size_t i = 0; i < S.size(); ++i) {
        int hi, lo;
        // The digits are looked up only after the length check has passed, so a '%' near the end
        // of the string never reads past it.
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

// Maps the request method to its command kind by comparing it with SameText against each name in
// turn; any other method, such as PATCH, gives hcUnknown and still reaches the handler.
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

// Half-closes the sending side so the answer already written reaches the peer, then reads and
// drops whatever the peer still sends until it ends, kLingerMs pass or kLingerBytes have been
// dropped, whichever comes first.
void Linger(TTransport& aTransport) {
    try {
        // Every error, including the read timeout at the deadline, is swallowed by the catch
        // below: the connection is closed by the caller either way.
        aTransport.ShutdownSend();
        const TDeadline until = DeadlineIn(kLingerMs);
        char buf[4096];
        size_t dropped = 0;
        // A read of zero bytes ends the loop early, so a peer that closes after reading the answer
        // is let go at once.
        while (dropped < kLingerBytes) {
            const size_t n = aTransport.ReadSome(buf, sizeof buf, until);
            if (n == 0)
                break;
            dropped += n;
        }
    } catch (...) {
    }
}

} // namespace

// ---------------------------------------------------------------------------

std::string TIdHTTPRequestInfo::Body() const {
    // Without a post stream the body is empty.
    if (!FPostStream)
        return {};
    // Reads the whole stream from its start and puts the position back afterwards, so a handler
    // that is part-way through reading the stream continues from where it was.
    int64_t pos = FPostStream->Position();
    FPostStream->SetPosition(0);
    std::string r = FPostStream->ReadRest();
    FPostStream->SetPosition(pos);
    return r;
}

// Setting the number also resets the text to the standard phrase for it, so a custom text has to
// be set after this call, as Refuse does for 431.
void TIdHTTPResponseInfo::SetResponseNo(int aValue) {
    FResponseNo = aValue;
    FResponseText = HTTPReasonPhrase(aValue);
}

std::string TIdHTTPResponseInfo::StatusLine() const {
    // Once the head has been written, the line actually sent is reported, even if the number or
    // text changed afterwards.
    if (FHeaderWritten)
        return FSentStatusLine;
    return "HTTP/1.1 " + std::to_string(FResponseNo) + " " + FResponseText;
}

// Builds the head from the current fields: Connection from the close flag, a Content-Type of
// text/html when there is text but no type, and a Content-Length equal to the content text's size;
// the custom header lines are added last, after the generated ones.
TIdHeaderList TIdHTTPResponseInfo::BuildHeaders() const {
    TIdHeaderList h;
    h.Add("Connection", FCloseConnection ? "close" : "keep-alive");
    if (!FContentType.empty())
        h.Add("Content-Type", FContentType);
    else if (!FContentText.empty())
        h.Add("Content-Type", "text/html");
    // The length always counts FContentText in bytes, including 0 for an empty answer, so the peer
    // can find the end of every answer on a kept connection.
    h.Add("Content-Length", std::to_string(FContentText.size()));
    if (!FServerSoftware.empty())
        h.Add("Server", FServerSoftware);
    for (const std::string& line : FCustomHeaders.Lines())
        h.Add(line);
    return h;
}

TIdHeaderList TIdHTTPResponseInfo::RawHeaders() const {
    return FHeaderWritten ? FSentHeaders : BuildHeaders();
}

std::string TIdHTTPResponseInfo::HeaderText() const {
    std::string r;
    AppendHead(r, StatusLine(), RawHeaders());
    return r;
}

// Freezes the status line, the headers, the stated length and the close flag at the first call;
// later calls return at once, so what was sent stays as sent.
void TIdHTTPResponseInfo::WriteHeader() {
    if (FHeaderWritten)
        return;
    FSentStatusLine = StatusLine();
    FSentHeaders = BuildHeaders();
    // The body length stated on the wire, against which WireText later checks the content text.
    FSentLength = FContentText.size();
    FSentClose = FCloseConnection;
    FHeaderWritten = true;
}

std::string TIdHTTPResponseInfo::WireText() {
    WriteHeader();
    // The body must match the length the header stated, or the next answer on this
    // connection would be read from the wrong place.
    if (FContentText.size() < FSentLength)
        FSentClose = true;
    // Sends at most the stated length: with 10 bytes stated and 14 now in the text, only the first
    // 10 go out; with 6 in the text, the 6 go out and the connection closes after the answer.
    const size_t body = std::min(FSentLength, FContentText.size());
    std::string wire;
    AppendHead(wire, FSentStatusLine, FSentHeaders, body);
    wire.append(FContentText, 0, body);
    return wire;
}

// ---------------------------------------------------------------------------

struct TIdPeerThread::TConn {
    // Transport is declared before Mark, so it is already built when the mark is constructed from
    // it; Peer gets this connection so its calls can reach the transport, the mark and the owner.
    explicit TConn(std::unique_ptr<TTransport> aTransport)
        : Transport(std::move(aTransport)), Mark(*Transport), Peer(this) {}
    // The same shared pointer the server holds; it is set to null when the server is destroyed,
    // which Server() and the end of ConnectionBody check.
    std::shared_ptr<std::atomic<TIdHTTPServer*>> Owner;
    const std::unique_ptr<TTransport> Transport;
    TWaitMark Mark; // what it does, for newcomers that want its slot
    TIdPeerThread Peer;
    std::thread Thread;
    bool Established = false;  // holds a slot; under the server's lock
    bool Closed = false;       // its slot is free again; under the server's lock
    bool Finished = false;     // its thread is done; under the server's lock
    // Only plain admitted connections take their slot at accept; TLS ones take it after the
    // handshake in their own thread.
    bool SlotAtAccept = false; // took its slot when accepted; set before its thread starts
    TDeadline HandshakeBy = 0; // set before its thread starts
};

// Only asks the transport to close; the connection's thread sees it at its next read or write and
// ends by itself.
void TIdPeerThread::Terminate() noexcept {
    FConn->Transport->RequestClose();
}
bool TIdPeerThread::Terminated() const noexcept {
    return FConn->Transport->CloseRequested();
}
void TIdPeerThread::SetKept(bool aValue) noexcept {
    FConn->Mark.SetKept(aValue);
}
// Null once the server has begun its destruction, since JoinAll clears the owner before stopping
// anything.
TIdHTTPServer* TIdPeerThread::Server() const noexcept {
    return FConn->Owner->load();
}

// What the threads of one run read; fixed at the start.
struct TIdHTTPServer::TRunConfig {
    // All counts and timeouts here are already clamped to 0 or above by Start.
    int MaxConnections = 0;
    int MaxConnectionsPerIP = 0;
    bool TakeOverIdle = false;
    bool KeepAlive = false;
    std::string ServerSoftware;
    int ReadTimeout = 0;
    int FirstRequestTimeout = 0;
    THttpLimits Limits;
    std::shared_ptr<TBodyBudget> Bodies; // null: no bound of all bodies together
    TTlsContext Tls;
    TIdAdmitEvent OnAdmit;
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

// What the connection threads share with the server; they keep it alive, so that a server
// freed by one of its own handlers leaves that thread nothing freed to touch.
struct TIdHTTPServer::TShared {
    std::shared_ptr<std::atomic<TIdHTTPServer*>> Owner;
    mutable std::mutex Lock; // guards Conns and the flags of each
    mutable std::condition_variable Changed;
    std::list<std::shared_ptr<TConn>> Conns;
};

struct TIdHTTPServer::TListener {
    int Fd = -1;
    int StopFd = -1; // an eventfd that ends the thread
    TIdSocketHandle Where;
    std::thread Thread;
    // Both descriptors are closed with the listener, so listeners dropped by a failed Start
    // release their sockets.
    ~TListener() {
        if (Fd >= 0)
            ::close(Fd);
        if (StopFd >= 0)
            ::close(StopFd);
    }
    // Makes the eventfd readable, which wakes the listener's poll and ends its loop; the write's
    // result is not needed because one wake-up is enough.
    void SignalStop() noexcept {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(StopFd, &one, sizeof one);
    }
};

struct TIdHTTPServer::TImpl {
    std::vector<TIdSocketHandle> Bindings;
    uint16_t DefaultPort = 80;
    int MaxConnections = 0;
    int MaxConnectionsPerIP = 0;
    bool TakeOverIdle = false;
    bool KeepAlive = false;
    std::string ServerSoftware;
    int ReadTimeout = 0;
    int MaxHeaderSize = 64 * 1024;
    int64_t MaxContentSize = 8 * 1024 * 1024;
    int64_t MaxContentTotal = 0;
    int FirstRequestTimeout = 0;
    int TerminateWaitTime = 5000;
    TIdSSLOptions SSL;
    explicit TImpl(TComponent& aHolder) : InterceptRef(aHolder) {}
    TComponentRef<TIdServerIntercept> InterceptRef;

    // Atomic because Active() may be read from threads other than the one that starts and stops
    // the server.
    std::atomic<bool> Active{false};
    std::vector<std::unique_ptr<TListener>> Listeners; // owner thread only
    std::shared_ptr<TBodyBudget> Bodies;               // of the last start; owner thread only
    std::shared_ptr<TShared> Shared = std::make_shared<TShared>();
};

// The owner pointer is created once with the server and shared by every connection, so all of them
// see its clearing together.
TIdHTTPServer::TIdHTTPServer(TComponent* AOwner)
    : TComponent(AOwner), FImpl(std::make_unique<TImpl>(*this)) {
    FImpl->Shared->Owner = std::make_shared<std::atomic<TIdHTTPServer*>>(this);
}

// Stops and joins everything that is still running; when BeforeDestruction has already done so,
// nothing is left and this returns quickly.
TIdHTTPServer::~TIdHTTPServer() {
    JoinAll();
}

// Joins the threads before the component's destruction goes further, so no handler runs on a
// half-destroyed server.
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
// Raises EListError for an index outside 0 to BindingCount() - 1.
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

// Reports the listeners of the current run with their actual ports, so a binding on port 0 shows
// the port the system chose; empty when the server is stopped.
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
int TIdHTTPServer::MaxConnectionsPerIP() const noexcept {
    return FImpl->MaxConnectionsPerIP;
}
void TIdHTTPServer::SetMaxConnectionsPerIP(int aValue) {
    FImpl->MaxConnectionsPerIP = aValue;
}
bool TIdHTTPServer::TakeOverIdle() const noexcept {
    return FImpl->TakeOverIdle;
}
void TIdHTTPServer::SetTakeOverIdle(bool aValue) {
    FImpl->TakeOverIdle = aValue;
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
int64_t TIdHTTPServer::MaxContentTotal() const noexcept {
    return FImpl->MaxContentTotal;
}
void TIdHTTPServer::SetMaxContentTotal(int64_t aValue) {
    FImpl->MaxContentTotal = aValue;
}
// 0 when the last start set no total bound, because then no budget exists.
int64_t TIdHTTPServer::ContentHeld() const noexcept {
    return FImpl->Bodies ? static_cast<int64_t>(FImpl->Bodies->Held()) : 0;
}
int TIdHTTPServer::FirstRequestTimeout() const noexcept {
    return FImpl->FirstRequestTimeout;
}
void TIdHTTPServer::SetFirstRequestTimeout(int aValue) {
    FImpl->FirstRequestTimeout = aValue;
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

namespace {

// A listening socket for the binding; raises ESocketError.
int Listen(const std::string& aIP, uint16_t aPort, uint16_t& aActualPort) {
    // The address must be a literal IP address; a host name is rejected with ESocketError rather
    // than resolved.
    boost::system::error_code ec;
    asio::ip::address addr = asio::ip::make_address(aIP, ec);
    if (ec)
        throw ESocketError(Format("Cannot listen on \"%s\": not an IP address", aIP.c_str()));
    tcp::endpoint ep(addr, aPort);
    // The socket is non-blocking so that accept4 after poll returns EAGAIN, instead of blocking,
    // when the waiting connection has gone meanwhile.
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        if (fd >= 0)
            ::close(fd);
        throw ESocketError(Format("Cannot listen on %s:%u: %s", aIP.c_str(),
                                  static_cast<unsigned>(aPort), std::strerror(e)),
                           e);
    }
    // Asks the socket for its real local address; with aPort 0 this gives the port the system
    // picked.
    tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd, local.data(), &len);
    local.resize(len);
    aActualPort = local.port();
    return fd;
}

} // namespace

// Every listening socket is opened before any thread starts, so a binding that fails raises
// ESocketError and leaves the server inactive, with the sockets opened so far closed with their
// listeners.
void TIdHTTPServer::Start() {
    TImpl& I = *FImpl;
    // Starting a running server does nothing; the settings of the running one stay.
    if (I.Active.load())
        return;
    // Joins connection threads left finished by an earlier run before the new one begins.
    JoinFinished(*I.Shared);
    auto cfg = std::make_shared<TRunConfig>();
    // Negative settings count as 0 for all of these.
    cfg->MaxConnections = std::max(0, I.MaxConnections);
    cfg->MaxConnectionsPerIP = std::max(0, I.MaxConnectionsPerIP);
    cfg->TakeOverIdle = I.TakeOverIdle;
    cfg->KeepAlive = I.KeepAlive;
    cfg->ServerSoftware = I.ServerSoftware;
    cfg->ReadTimeout = std::max(0, I.ReadTimeout);
    cfg->FirstRequestTimeout = std::max(0, I.FirstRequestTimeout);
    // A total bound only exists when MaxContentTotal is positive; bodies of up to kSmallBodySize
    // bytes take nothing of it.
    if (I.MaxContentTotal > 0)
        cfg->Bodies = std::make_shared<TBodyBudget>(static_cast<uint64_t>(I.MaxContentTotal),
                                                    static_cast<uint64_t>(kSmallBodySize));
    // The head limit is at least 1 byte, even when MaxHeaderSize is 0 or negative.
    cfg->Limits.MaxHeaderSize = static_cast<size_t>(std::max(1, I.MaxHeaderSize));
    cfg->Limits.MaxBodySize = static_cast<uint64_t>(std::max<int64_t>(0, I.MaxContentSize));
    cfg->Tls = MakeServerContext(I.SSL);
    cfg->OnAdmit = OnAdmit;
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
    // Kept in a local vector until every thread has started, so a failure here leaves I.Listeners
    // as it was.
    std::vector<std::unique_ptr<TListener>> listeners;
    for (const TIdSocketHandle& b : where) {
        auto l = std::make_unique<TListener>();
        const std::string ip = b.IP.empty() ? std::string("0.0.0.0") : b.IP;
        uint16_t port = 0;
        l->Fd = Listen(ip, b.Port, port);
        l->Where = {ip, port};
        l->StopFd = ::eventfd(0, EFD_CLOEXEC);
        if (l->StopFd < 0)
            throw ESocketError(Format("Cannot listen on %s:%u: %s", ip.c_str(),
                                      static_cast<unsigned>(b.Port), std::strerror(errno)),
                               errno);
        listeners.push_back(std::move(l));
    }
    // When a thread cannot start, the listeners already running are stopped and joined before the
    // error is raised again, so no thread is left holding a listener about to be freed.
    for (size_t i = 0; i < listeners.size(); ++i) {
        TListener& l = *listeners[i];
        try {
            l.Thread = std::thread(ListenerBody, std::ref(l), I.Shared, cfg);
        } catch (...) {
            for (size_t k = 0; k < i; ++k) {
                listeners[k]->SignalStop();
                listeners[k]->Thread.join();
            }
            throw;
        }
    }
    I.Listeners = std::move(listeners);
    // Kept so ContentHeld can report the budget after the run config is out of the server's reach.
    I.Bodies = cfg->Bodies;
    I.Active.store(true);
}

bool TIdHTTPServer::Stop() {
    TImpl& I = *FImpl;
    // Cleared first, so Active() reports false while the listeners and connections are being wound
    // down.
    I.Active.store(false);
    // All listeners are signalled before any is joined, so they end together instead of one after
    // another.
    for (auto& l : I.Listeners)
        l->SignalStop();
    for (auto& l : I.Listeners)
        if (l->Thread.joinable())
            l->Thread.join();
    I.Listeners.clear();

    // Asks each unfinished connection to close; their threads end at their next read or write.
    TerminateConnections();
    const auto self = std::this_thread::get_id();
    bool allDone;
    {
        TShared& sh = *I.Shared;
        std::unique_lock<std::mutex> g(sh.Lock);
        // A thread that calls Stop from its own handler is not waited for, since it cannot finish
        // while it waits here.
        auto done = [&] {
            for (const auto& c : sh.Conns)
                if (!c->Finished && c->Thread.get_id() != self)
                    return false;
            return true;
        };
        // Waits up to TerminateWaitTime ms; with 0 the condition is checked once and the result is
        // returned at once.
        allDone = sh.Changed.wait_for(
            g, std::chrono::milliseconds(std::max(0, I.TerminateWaitTime)), done);
    }
    // Joins whichever threads are finished; those still running stay in the list and are joined
    // later by JoinFinished or JoinAll.
    JoinFinished(*I.Shared);
    return allDone;
}

// Counts connections holding a slot; those still in their handshake, refused ones and those whose
// slot has been given up are not counted.
int TIdHTTPServer::ConnectionCount() const {
    TShared& sh = *FImpl->Shared;
    std::lock_guard<std::mutex> g(sh.Lock);
    int n = 0;
    for (const auto& c : sh.Conns)
        if (c->Established && !c->Closed)
            ++n;
    return n;
}

// Of the slot holders, those whose mark says they are waiting for a request.
int TIdHTTPServer::IdleConnectionCount() const {
    TShared& sh = *FImpl->Shared;
    std::lock_guard<std::mutex> g(sh.Lock);
    int n = 0;
    for (const auto& c : sh.Conns)
        if (c->Established && !c->Closed && c->Mark.Waiting())
            ++n;
    return n;
}

// aTimeoutMs below 0 only checks now, 0 waits without bound, and a positive value waits up to that
// many ms; true when a connection holds a slot.
bool TIdHTTPServer::WaitForConnection(int aTimeoutMs) const {
    TShared& sh = *FImpl->Shared;
    std::unique_lock<std::mutex> g(sh.Lock);
    auto any = [&] {
        for (const auto& c : sh.Conns)
            if (c->Established && !c->Closed)
                return true;
        return false;
    };
    if (aTimeoutMs < 0)
        return any();
    if (aTimeoutMs == 0) {
        sh.Changed.wait(g, any);
        return true;
    }
    return sh.Changed.wait_for(g, std::chrono::milliseconds(aTimeoutMs), any);
}

// Only asks for closing; it does not wait, and connections accepted afterwards are not affected.
void TIdHTTPServer::TerminateConnections() {
    TShared& sh = *FImpl->Shared;
    std::lock_guard<std::mutex> g(sh.Lock);
    for (const auto& c : sh.Conns)
        if (!c->Finished)
            c->Transport->RequestClose();
}

// Finished connections are moved out under the lock and joined after it is released, so the lock
// is not held while waiting for threads to exit.
void TIdHTTPServer::JoinFinished(TShared& aShared) {
    std::list<std::shared_ptr<TConn>> done;
    {
        std::lock_guard<std::mutex> g(aShared.Lock);
        for (auto it = aShared.Conns.begin(); it != aShared.Conns.end();) {
            if ((*it)->Finished)
                done.splice(done.end(), aShared.Conns, it++);
            else
                ++it;
        }
    }
    // A finished thread has passed its last use of the lock, so these joins return promptly.
    for (auto& c : done)
        if (c->Thread.joinable())
            c->Thread.join();
}

// Clearing the owner first means that threads ending from here see no server and fire no
// disconnect events.
void TIdHTTPServer::JoinAll() noexcept {
    try {
        // Server() on any peer returns null from now on.
        FImpl->Shared->Owner->store(nullptr);
        if (FImpl->Active.load() || !FImpl->Listeners.empty())
            Stop();
        std::list<std::shared_ptr<TConn>> all;
        {
            TShared& sh = *FImpl->Shared;
            std::lock_guard<std::mutex> g(sh.Lock);
            for (const auto& c : sh.Conns)
                if (!c->Finished)
                    c->Transport->RequestClose();
            all.swap(sh.Conns);
        }
        // Every thread is joined except the caller's own, which is detached; its TConn and TShared
        // stay alive through the shared pointers the thread holds.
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

// Holds its own references to the shared state and the run config, so both outlive the server if
// it is destroyed while this thread runs.
void TIdHTTPServer::ListenerBody(TListener& aListener, std::shared_ptr<TShared> aShared,
                                 std::shared_ptr<const TRunConfig> aConfig) noexcept {
    for (;;) {
        pollfd p[2] = {{aListener.Fd, POLLIN, 0}, {aListener.StopFd, POLLIN, 0}};
        // Waits without a timeout; only a connection or the stop signal wakes it.
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // The stop signal is checked before accepting, so a stop ends the loop even when
        // connections are waiting.
        if (n < 0 || p[1].revents != 0)
            break;
        // The accepted socket is blocking; only the listening socket is non-blocking.
        const int fd = ::accept4(aListener.Fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or the like: wait a moment instead of spinning; a stop
            // still ends the wait at once.
            pollfd stop{aListener.StopFd, POLLIN, 0};
            if (::poll(&stop, 1, 100) > 0)
                break;
            continue;
        }
        try {
            Accepted(fd, aShared, aConfig);
        } catch (...) {
            // One failed connection must not end the listener.
        }
    }
}

// Decides at once what a new socket becomes: served with a slot, a pending handshake or refused
// connection with its own thread, or closed when the bounds for its kind are full.
void TIdHTTPServer::Accepted(int aFd, const std::shared_ptr<TShared>& aShared,
                             const std::shared_ptr<const TRunConfig>& aConfig) {
    // Reaps threads that have finished, so the list does not grow with a long run of short
    // connections.
    JoinFinished(*aShared);
    std::unique_ptr<TTransport> transport;
    try {
        // Until the transport exists the descriptor is closed by hand; from then on it is closed
        // when the transport goes.
        transport = std::make_unique<TTransport>(aFd, aConfig->Tls);
    } catch (...) {
        ::close(aFd);
        throw;
    }
    auto conn = std::make_shared<TConn>(std::move(transport));
    conn->Owner = aShared->Owner;
    // The handshake, and a refused connection's request, are bounded from here.
    conn->HandshakeBy =
        DeadlineIn(aConfig->ReadTimeout > 0 ? aConfig->ReadTimeout : kDefaultBoundMs);
    // Filled before OnAdmit so the event can judge the peer by its address and port.
    conn->Peer.FPeerIP = conn->Transport->PeerIP();
    conn->Peer.FPeerPort = conn->Transport->PeerPort();
    // An event that raises counts as a refusal, so its failure never admits a connection.
    if (aConfig->OnAdmit) {
        try {
            conn->Peer.FAdmitted = aConfig->OnAdmit(conn->Peer);
        } catch (...) {
            conn->Peer.FAdmitted = false;
        }
    }
    {
        std::lock_guard<std::mutex> g(aShared->Lock);
        if (conn->Peer.FAdmitted && !conn->Transport->Tls()) {
            // Nothing to wait for before the slot: taken here, so that a burst of
            // connections is bounded by the slots alone.
            if (!TakeSlotLocked(*aShared, *conn, *aConfig))
                return; // closed at once, with the transport
            conn->SlotAtAccept = true;
        } else {
            // Counts connections of the same kind that are still before their slot or, for refused
            // ones, before their end, and among them those from the same address.
            int alike = 0, fromPeer = 0;
            for (const auto& c : aShared->Conns)
                if (!c->Established && !c->Finished && c->Peer.FAdmitted == conn->Peer.FAdmitted) {
                    ++alike;
                    fromPeer += c->Peer.FPeerIP == conn->Peer.FPeerIP;
                }
            // For example, with 8 admitted handshakes pending from one address, a ninth from it is
            // closed even when only 20 of the 32 pending places are used.
            if (alike >= (conn->Peer.FAdmitted ? kMaxPending : kMaxRefused) ||
                (conn->Peer.FAdmitted && fromPeer >= kMaxPendingPerIP))
                return; // closed at once, with the transport
        }
        aShared->Conns.push_back(conn);
        try {
            // The thread is started under the lock, so the connection is already in the list when
            // its thread first takes the lock.
            conn->Thread = std::thread(ConnectionBody, aShared, conn, aConfig);
        } catch (...) {
            // On failure the connection leaves the list and its transport closes when conn goes
            // out of scope.
            aShared->Conns.pop_back();
            return;
        }
    }
    // Only a slot taken here changes the counts that waiters watch; a pending connection notifies
    // when it takes its slot or ends.
    if (conn->SlotAtAccept)
        aShared->Changed.notify_all();
}

// Must be called with the shared lock held; decides by the slots held now, and marks closed any
// holders Admit gives up for the newcomer.
bool TIdHTTPServer::TakeSlotLocked(TShared& aShared, TConn& aConn, const TRunConfig& aConfig) {
    // A connection already asked to close, for example by Stop during its handshake, takes no
    // slot.
    if (aConn.Transport->CloseRequested())
        return false;
    // held and holders are filled in the same order, so an index Admit returns in giveUp names the
    // same connection in held.
    std::vector<TConn*> held;
    std::vector<TSlotHolder> holders;
    for (const auto& c : aShared.Conns)
        if (c->Established && !c->Closed) {
            held.push_back(c.get());
            holders.push_back({c->Peer.FPeerIP, &c->Mark});
        }
    std::vector<size_t> giveUp;
    // Admit receives the current holders with their marks and may choose idle ones to give up when
    // TakeOverIdle is on.
    const bool admitted = Admit({.MaxConnections = aConfig.MaxConnections,
                                 .MaxPerIP = aConfig.MaxConnectionsPerIP,
                                 .TakeOver = aConfig.TakeOverIdle,
                                 .IdleMs = kTakeOverIdleMs},
                                aConn.Peer.FPeerIP, holders, giveUp);
    // Closed now rather than when their threads notice: a peer that reconnects at once is let in.
    for (const size_t i : giveUp) {
        held[i]->Closed = true;
        held[i]->Transport->RequestClose();
    }
    if (!admitted)
        return false;
    // Established set under the lock makes the connection counted at once by ConnectionCount and
    // by the next Admit.
    aConn.Established = true;
    // From here it waits for its first request, and may give its slot to a newcomer.
    aConn.Mark.Wait();
    return true;
}

// Takes the lock for TakeSlotLocked and notifies after releasing it, so waiters wake without at
// once blocking on the lock.
bool TIdHTTPServer::TakeSlot(TShared& aShared, TConn& aConn, const TRunConfig& aConfig) {
    {
        std::lock_guard<std::mutex> g(aShared.Lock);
        if (!TakeSlotLocked(aShared, aConn, aConfig))
            return false;
    }
    aShared.Changed.notify_all();
    return true;
}

// Owns the whole life of one connection: handshake, slot, serving, closing and the end events, in
// that order; no exception leaves it.
void TIdHTTPServer::ConnectionBody(std::shared_ptr<TShared> aShared, std::shared_ptr<TConn> aConn,
                                   std::shared_ptr<const TRunConfig> aConfig) noexcept {
    const TRunConfig& cfg = *aConfig;
    TConn& conn = *aConn;
    TTransport& t = *conn.Transport;
    TIdPeerThread& peer = conn.Peer;
    bool established = false;
    try {
        if (cfg.Intercept) {
            // The hooks are set before the handshake, so the intercept sees all data after it;
            // they capture cfg and peer, which live as long as this thread holds aConfig and
            // aConn.
            t.OnSent = [&](std::string_view aData) {
                if (cfg.InterceptSend)
                    cfg.InterceptSend(cfg.Intercept, peer, std::string(aData));
            };
            t.OnReceived = [&](std::string_view aData) {
                if (cfg.InterceptReceive)
                    cfg.InterceptReceive(cfg.Intercept, peer, std::string(aData));
            };
        }
        const bool admitted = peer.FAdmitted;
        // Bounded by the deadline set at accept; a failing or slow handshake raises and ends the
        // connection without a slot or events.
        t.AcceptTls(conn.HandshakeBy);
        // Refused connections get one request answered and no connect or disconnect events.
        if (!admitted) {
            ServeRefused(conn, cfg);
        } else if (conn.SlotAtAccept || TakeSlot(*aShared, conn, cfg)) {
            established = true;
            try {
                if (cfg.InterceptConnect)
                    cfg.InterceptConnect(cfg.Intercept, peer);
                if (cfg.OnConnect)
                    cfg.OnConnect(peer);
            } catch (...) {
            }
            ServeRequests(conn, cfg);
        }
    } catch (...) {
        // A failed connection ends here; the server goes on.
    }
    // Closed before the flags change, so a connection marked closed never still holds an open
    // socket.
    t.Close();
    {
        // Counted no more from here, so a peer that reconnects at once is admitted; the end
        // event sees the connection closed.
        std::lock_guard<std::mutex> g(aShared->Lock);
        conn.Closed = true;
    }
    // A server freed meanwhile fires nothing more.
    if (established && conn.Owner->load() != nullptr) {
        try {
            if (cfg.OnDisconnect)
                cfg.OnDisconnect(peer);
            if (cfg.InterceptDisconnect)
                cfg.InterceptDisconnect(cfg.Intercept, peer);
        } catch (...) {
        }
    }
    {
        std::lock_guard<std::mutex> g(aShared->Lock);
        // Set last, after the events, so Stop and JoinFinished do not join this thread before its
        // events have run.
        conn.Finished = true;
    }
    aShared->Changed.notify_all();
}

// Writes an answer with the given code and a closed connection, then lingers; nothing raises from
// here, since the connection ends either way.
void TIdHTTPServer::Refuse(TConn& aConn, const TRunConfig& aConfig, THttpMessage& aRequest,
                           int aCode) {
    // Nothing of the request stays while its refusal is written and the rest of it dropped.
    std::string().swap(aRequest.Body);
    try {
        TIdHTTPResponseInfo rs;
        rs.SetResponseNo(aCode);
        if (aCode == 431) // not among the peers' phrases
            rs.SetResponseText("Request Header Fields Too Large");
        rs.SetServerSoftware(aConfig.ServerSoftware);
        rs.SetCloseConnection(true);
        WriteResponse(aConn, aConfig, rs);
        Linger(*aConn.Transport);
    } catch (...) {
    }
}

// Turns the reader's message into request info, moving its fields out so the message holds nothing
// afterwards, and runs the handler; false means the connection must end with no answer written
// here.
bool TIdHTTPServer::Dispatch(TConn& aConn, const TRunConfig& aConfig, THttpMessage& aRequest,
                             TIdHTTPResponseInfo& aResponse) {
    TTransport& t = *aConn.Transport;
    TIdHTTPRequestInfo rq;
    rq.FRawHTTPCommand = std::move(aRequest.FirstLine);
    rq.FRawHeaders = std::move(aRequest.Headers);
    rq.FCommand = std::move(aRequest.Method);
    rq.FCommandType = DecodeCommand(rq.FCommand);
    // The query starts at the first '?'; only the part before it is percent-decoded, and the query
    // string is kept as received.
    const size_t q = aRequest.Target.find('?');
    // When there is no '%' before the '?', find returns npos, which is never less than q, so the
    // path is copied without decoding; with no '?' at all, q is npos and the whole target is the
    // path.
    if (aRequest.Target.find('%') < q)
        rq.FDocument = PercentDecode(aRequest.Target.substr(0, q));
    else
        rq.FDocument.assign(aRequest.Target, 0, q);
    if (q != std::string::npos)
        rq.FQueryParams = aRequest.Target.substr(q + 1);
    // Only 10 maps to HTTP/1.0; everything else is reported as HTTP/1.1.
    rq.FVersion = aRequest.Version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    rq.FRemoteIP = t.PeerIP();
    rq.FRemotePort = t.PeerPort();
    // The length of the body actually read, whatever the request's headers said.
    rq.FContentLength = static_cast<int64_t>(aRequest.Body.size());
    // The handler may supply its own stream; a memory stream is used when it supplies none.
    if (aConfig.OnCreatePostStream)
        rq.FPostStream = aConfig.OnCreatePostStream(aConn.Peer);
    if (!rq.FPostStream)
        rq.FPostStream = std::make_unique<TMemoryStream>();
    if (!aRequest.Body.empty())
        rq.FPostStream->WriteBuffer(aRequest.Body.data(),
                                    static_cast<int64_t>(aRequest.Body.size()));
    // Rewound so the handler reads the body from its start.
    rq.FPostStream->SetPosition(0);
    std::string().swap(aRequest.Body); // the stream holds it now

    aResponse.SetServerSoftware(aConfig.ServerSoftware);
    // The connection is kept only when the server allows it and the request's Connection header is
    // keep-alive by SameText; a request without that header is answered and then closed.
    aResponse.SetCloseConnection(!(aConfig.KeepAlive && SameText(rq.Connection(), "keep-alive")));
    try {
        if (aConfig.OnCommandGet)
            aConfig.OnCommandGet(aConn.Peer, rq, aResponse);
        else
            aResponse.SetResponseNo(404);
    } catch (const ESocketError&) {
        return false; // dropped without an answer
    } catch (...) {
        // When the handler has already written the head, a 500 can no longer be sent, so the
        // connection ends instead.
        if (aResponse.HeaderHasBeenWritten())
            return false;
        aResponse.SetResponseNo(500);
        aResponse.SetContentType("");
        aResponse.SetContentText("");
        aResponse.SetCloseConnection(true);
    }
    return true;
}

// The whole answer must be written by a deadline of ReadTimeout from now.
void TIdHTTPServer::WriteResponse(TConn& aConn, const TRunConfig& aConfig,
                                  TIdHTTPResponseInfo& aResponse) {
    aConn.Transport->WriteAll(aResponse.WireText(), DeadlineIn(aConfig.ReadTimeout));
}

// Serves one admitted connection's requests in turn until one is refused, the peer ends, an answer
// closes the connection or closing is requested.
void TIdHTTPServer::ServeRequests(TConn& aConn, const TRunConfig& aConfig) {
    TTransport& t = *aConn.Transport;
    TWaitMark& mark = aConn.Mark;
    THttpReader reader(t, kReadSize, "request");
    // The first request must begin within its bound; later an idle connection waits as long
    // as it likes. A started request is bounded as a whole.
    TReadBounds bounds{.WholeMs = aConfig.ReadTimeout,
                       .FirstByteBy = DeadlineIn(aConfig.FirstRequestTimeout),
                       .Starts = &mark};
    // Its next request has come already, in whole or in part, with the last one.
    auto nextArrived = [&] { return reader.HasPendingMessage() || t.Buffered(); };
    // Each turn gets a fresh request and, when a total bound exists, a fresh hold on the budget.
    for (;;) {
        THttpMessage request;
        // The hold lives only until the request's body has gone to the handler's stream, so the
        // budget counts only bodies being read.
        std::optional<TBodyHold> hold;
        if (aConfig.Bodies) {
            hold.emplace(*aConfig.Bodies);
            bounds.Body = &*hold;
        }
        // With its next request already buffered, the connection is busy rather than idle, so a
        // newcomer cannot take its slot.
        if (nextArrived())
            mark.Busy();
        else
            mark.Wait();
        bool got = false;
        // Set from the reader's error code (400, 413 or 431), or to 400 when the peer stopped
        // part-way through a request.
        int refusal = 0;
        try {
            got = reader.Read(request, true, aConfig.Limits, bounds);
        } catch (const EHttpMessageError& e) {
            refusal = e.ErrorCode();
        } catch (const EConnClosedGracefully&) {
            refusal = 400; // the peer stopped in the middle of a request
        }
        if (refusal != 0) {
            // The budget is given back before the refusal is written and the rest of the request
            // is dropped, which may take up to kLingerMs.
            hold.reset();
            mark.Refuse();
            Refuse(aConn, aConfig, request, refusal);
            return;
        }
        // A connection whose peer has ended it stays idle until it is closed: a newcomer
        // that wants its slot meanwhile takes it over.
        if (!got)
            return;
        // Only the first request is bounded by FirstRequestTimeout; from the second on, an idle
        // connection may wait for as long as it likes.
        bounds.FirstByteBy = 0;
        TIdHTTPResponseInfo response;
        if (!Dispatch(aConn, aConfig, request, response))
            return;
        hold.reset(); // the body is gone with the request
        // Served: from here a peer that closes at once, as soon as it has the answer, is
        // seen as gone by a connection that wants its slot; not while its next request,
        // come with this one, waits here to be read.
        if (nextArrived())
            mark.Busy();
        else
            mark.Answer();
        WriteResponse(aConn, aConfig, response);
        // The close flag frozen with the sent head decides, so a handler that shortened its text
        // after writing the head still closes the connection.
        if (response.FSentClose || t.CloseRequested())
            return;
    }
}

// Reads a single request from a refused connection and answers it through the handler, then
// closes: the refused peer gets an answer instead of a reset.
void TIdHTTPServer::ServeRefused(TConn& aConn, const TRunConfig& aConfig) {
    TTransport& t = *aConn.Transport;
    THttpReader reader(t, kReadSize, "request");
    THttpLimits limits = aConfig.Limits;
    // A refused request may carry at most kSmallBodySize bytes of body, or its configured limit
    // when that is lower.
    limits.MaxBodySize = std::min(limits.MaxBodySize, static_cast<uint64_t>(kSmallBodySize));
    THttpMessage request;
    try {
        // The same deadline as the handshake bounds the request, so handshake and request together
        // must fit in the time set at accept.
        if (!reader.Read(request, true, limits, {.Deadline = aConn.HandshakeBy}))
            return;
    } catch (const EHttpMessageError& e) {
        Refuse(aConn, aConfig, request, e.ErrorCode());
        return;
    } catch (const EConnClosedGracefully&) {
        return;
    }
    TIdHTTPResponseInfo response;
    if (!Dispatch(aConn, aConfig, request, response))
        return;
    // Forced after the handler ran, so a refused connection never serves a second request.
    response.SetCloseConnection(true);
    WriteResponse(aConn, aConfig, response);
    Linger(t);
}
