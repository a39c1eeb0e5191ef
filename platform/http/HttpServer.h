// The HTTP/1.1 server: one listening thread per binding, one thread per connection, plain
// or TLS, with a limit of connections served at once and bounded requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Classes.h"
#include "platform/http/HttpCommon.h"

class TIdHTTPServer;
namespace kavu_http {
class TTransport;
struct THttpMessage;
} // namespace kavu_http

// The connection a request arrived on; handed to the events, which run in its thread.
class TIdPeerThread {
public:
    TIdPeerThread(const TIdPeerThread&) = delete;
    TIdPeerThread& operator=(const TIdPeerThread&) = delete;

    // Asks the connection to end (from any thread): its current or next wait fails with
    // ESocketError and the thread ends without answering.
    void Terminate() noexcept;
    bool Terminated() const noexcept;
    const std::string& PeerIP() const noexcept { return FPeerIP; }
    uint16_t PeerPort() const noexcept { return FPeerPort; }
    // False for a connection whose peer the server's OnAdmit refused: it holds no slot, its
    // one request is handed to OnCommandGet to be refused, and it is closed after the answer.
    bool Admitted() const noexcept { return FAdmitted; }
    // A kept connection is never taken over for a newcomer (see TakeOverIdle); from any
    // thread.
    void SetKept(bool aValue) noexcept;
    // The server, or null once it is being freed.
    TIdHTTPServer* Server() const noexcept;

private:
    friend class TIdHTTPServer;
    struct TConn;
    explicit TIdPeerThread(TConn* aConn) : FConn(aConn) {}
    TConn* FConn;
    std::string FPeerIP;
    uint16_t FPeerPort = 0;
    bool FAdmitted = true;
};

enum class THTTPCommandType {
    hcUnknown,
    hcHEAD,
    hcGET,
    hcPOST,
    hcDELETE,
    hcPUT,
    hcTRACE,
    hcOPTION
};

// One request as received.
class TIdHTTPRequestInfo {
public:
    // The request line, such as "POST /cb HTTP/1.1".
    const std::string& RawHTTPCommand() const noexcept { return FRawHTTPCommand; }
    // The method as received, and its kind (letter case ignored).
    const std::string& Command() const noexcept { return FCommand; }
    THTTPCommandType CommandType() const noexcept { return FCommandType; }
    // The path of the target without its query, percent-decoded; the query as received.
    const std::string& Document() const noexcept { return FDocument; }
    const std::string& QueryParams() const noexcept { return FQueryParams; }
    // "HTTP/1.1" or "HTTP/1.0".
    const std::string& Version() const noexcept { return FVersion; }
    // The header lines as received (folded lines joined).
    const TIdHeaderList& RawHeaders() const noexcept { return FRawHeaders; }
    // A header's value, the name matched ignoring letter case; empty when absent.
    std::string Header(const std::string& aName) const { return FRawHeaders.Values(aName); }
    std::string ContentType() const { return Header("Content-Type"); }
    std::string Connection() const { return Header("Connection"); }
    std::string Host() const { return Header("Host"); }
    int64_t ContentLength() const noexcept { return FContentLength; }
    // The peer's address as text (IPv4 dotted) and port.
    const std::string& RemoteIP() const noexcept { return FRemoteIP; }
    uint16_t RemotePort() const noexcept { return FRemotePort; }
    // The body, read by its Content-Length (or its chunks); positioned at its start.
    TStream* PostStream() const noexcept { return FPostStream.get(); }
    // The whole body as text; the stream's position is kept.
    std::string Body() const;

private:
    friend class TIdHTTPServer;
    std::string FRawHTTPCommand;
    std::string FCommand;
    THTTPCommandType FCommandType = THTTPCommandType::hcUnknown;
    std::string FDocument;
    std::string FQueryParams;
    std::string FVersion;
    TIdHeaderList FRawHeaders;
    int64_t FContentLength = 0;
    std::string FRemoteIP;
    uint16_t FRemotePort = 0;
    std::unique_ptr<TStream> FPostStream;
};

// The answer to one request. The server writes whatever the handler did not write itself.
class TIdHTTPResponseInfo {
public:
    TIdHTTPResponseInfo() = default;
    TIdHTTPResponseInfo(const TIdHTTPResponseInfo&) = delete;
    TIdHTTPResponseInfo& operator=(const TIdHTTPResponseInfo&) = delete;

    // Setting the status also sets its standard reason phrase; SetResponseText then
    // replaces the phrase.
    int ResponseNo() const noexcept { return FResponseNo; }
    void SetResponseNo(int aValue);
    const std::string& ResponseText() const noexcept { return FResponseText; }
    void SetResponseText(const std::string& aValue) { FResponseText = aValue; }
    // Without a content type, content goes as "text/html".
    const std::string& ContentType() const noexcept { return FContentType; }
    void SetContentType(const std::string& aValue) { FContentType = aValue; }
    const std::string& ContentText() const noexcept { return FContentText; }
    void SetContentText(const std::string& aValue) { FContentText = aValue; }
    // Whether the connection is closed after this answer. It starts as: closed unless the
    // server keeps connections alive and the request asked for "keep-alive" (any case).
    bool CloseConnection() const noexcept { return FCloseConnection; }
    void SetCloseConnection(bool aValue) noexcept { FCloseConnection = aValue; }
    const std::string& ServerSoftware() const noexcept { return FServerSoftware; }
    void SetServerSoftware(const std::string& aValue) { FServerSoftware = aValue; }
    // Further lines "Name: value", sent after the others.
    TIdHeaderList& CustomHeaders() noexcept { return FCustomHeaders; }

    // "HTTP/1.1 " + status + " " + reason phrase.
    std::string StatusLine() const;
    // The header lines: as sent once the header is written, else as they would be sent
    // now. They are Connection, Content-Type (when there is one), Content-Length, Server
    // (when set), then CustomHeaders.
    TIdHeaderList RawHeaders() const;
    // The status line, the header lines and the blank line that ends them.
    std::string HeaderText() const;

    // Fixes the status line and header (once): later changes of the values above do not
    // change them (a body is cut to the length stated, and a shorter one closes the
    // connection). The bytes leave with the body, in one write, when the handler returns.
    void WriteHeader();
    bool HeaderHasBeenWritten() const noexcept { return FHeaderWritten; }

private:
    friend class TIdHTTPServer;
    TIdHeaderList BuildHeaders() const;
    // The header text (fixing it when the handler did not) and the body, as they are sent.
    std::string WireText();

    int FResponseNo = 200;
    std::string FResponseText = "OK";
    std::string FContentType;
    std::string FContentText;
    bool FCloseConnection = true;
    std::string FServerSoftware;
    TIdHeaderList FCustomHeaders;
    bool FHeaderWritten = false;
    TIdHeaderList FSentHeaders;
    size_t FSentLength = 0;
    bool FSentClose = true;
    std::string FSentStatusLine;
};

// A tap on the bytes of the server's connections. Its events are taken when the server
// starts and run in the connection threads, several at once, never in the main thread: a
// handler that must reach a window posts to the main thread and never waits for it. Free
// it only while the server is stopped: a running server still calls the events it took.
class TIdServerIntercept : public TComponent {
public:
    using TComponent::TComponent;
    std::function<void(TIdServerIntercept* Sender, TIdPeerThread& AThread)> OnConnect;
    std::function<void(TIdServerIntercept* Sender, TIdPeerThread& AThread)> OnDisconnect;
    std::function<void(TIdServerIntercept* Sender, TIdPeerThread& AThread,
                       const std::string& aData)>
        OnSend;
    std::function<void(TIdServerIntercept* Sender, TIdPeerThread& AThread,
                       const std::string& aData)>
        OnReceive;
};

// An address and port to listen on; an empty address is every IPv4 address.
struct TIdSocketHandle {
    std::string IP;
    uint16_t Port = 0;
};

// How long a connection must have waited for its next (or first) request before a newcomer
// may take over its slot: a busy keep-alive connection has its next request on the way.
constexpr int kTakeOverIdleMs = 1000;

// A request body this small (every KAVU message is) never counts in the bound of all bodies;
// it is also the bound of a refused caller's body.
constexpr int64_t kSmallBodySize = 64 * 1024;

using TIdHTTPCommandEvent = std::function<void(
    TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo)>;
using TIdPeerThreadEvent = std::function<void(TIdPeerThread& AThread)>;
using TIdAdmitEvent = std::function<bool(TIdPeerThread& AThread)>;
using TIdCreatePostStreamEvent = std::function<std::unique_ptr<TStream>(TIdPeerThread& AThread)>;

// Settings and events are read when the server starts; changes take effect at the next
// start. Start, Stop and the settings belong to one thread; Active, ConnectionCount,
// IdleConnectionCount, WaitForConnection and TerminateConnections may be called
// from any thread.
//
// Each accepted connection runs in a thread of its own: OnAdmit and the TLS handshake come
// first, bounded in time, and only then does the connection take one of MaxConnections
// slots. Admitted connections not yet past the handshake (32, at most 8 of them from one
// address) and refused ones (8) are few at a time, each kind bounded on its own; further
// ones are closed as soon as accepted.
//
// Every event runs in a connection's thread (OnAdmit in the listening one), never in the
// main thread: a handler that must
// reach a window posts to the main thread and never waits for it (that is a deadlock while
// the main thread stops the server). A handler may free the server: its thread then ends
// after the handler returns, writing nothing more.
class TIdHTTPServer : public TComponent {
public:
    explicit TIdHTTPServer(TComponent* AOwner);
    ~TIdHTTPServer() override;
    void BeforeDestruction() noexcept override;

    void AddBinding(const std::string& aIP, uint16_t aPort);
    void ClearBindings();
    int BindingCount() const noexcept;
    const TIdSocketHandle& Binding(int aIndex) const;
    // With no binding the server listens on every IPv4 address at DefaultPort (80).
    uint16_t DefaultPort() const noexcept;
    void SetDefaultPort(uint16_t aValue);
    // While active: the address and actual port of each listening socket, in binding order
    // (port 0 of a binding shows the port the system chose).
    std::vector<TIdSocketHandle> ActiveBindings() const;

    // Connections served at once, and of them from one address; 0 is no limit. An admitted
    // connection that finds every slot held (or its address's) is closed at once, unless a
    // holder's peer has already closed its end, or TakeOverIdle finds a holder to close: that
    // slot is then taken over.
    int MaxConnections() const noexcept;
    void SetMaxConnections(int aValue);
    int MaxConnectionsPerIP() const noexcept;
    void SetMaxConnectionsPerIP(int aValue);
    // Whether such a newcomer takes the slot of the holder that has waited longest for its
    // next (or first) request, one of its own address when that address's share is full;
    // only one that has waited kTakeOverIdleMs at least and of whose request no byte has
    // arrived, never a kept connection (default false); and, with every slot held and none
    // such, a fair part for addresses that hold fewer (the table in HttpAdmission.cpp).
    bool TakeOverIdle() const noexcept;
    void SetTakeOverIdle(bool aValue);
    // Whether a connection may stay open for further requests (default false).
    bool KeepAlive() const noexcept;
    void SetKeepAlive(bool aValue);
    // Sent as the Server header of every answer (when not empty).
    const std::string& ServerSoftware() const noexcept;
    void SetServerSoftware(const std::string& aValue);
    // Milliseconds a request may take from its first byte to its last, and each answer's
    // write; 0 is no limit. A connection waiting for its next request is left alone. The
    // TLS handshake is bounded by it as a whole from the accept, or by 10 s when it is 0; a
    // refused connection's handshake and request together, alike.
    int ReadTimeout() const noexcept;
    void SetReadTimeout(int aValue);
    // Milliseconds an admitted connection may wait, once it holds its slot, before its
    // first request begins; past them it is closed without an answer. 0 is no limit (the
    // default): then only ReadTimeout bounds it, once the request has begun.
    int FirstRequestTimeout() const noexcept;
    void SetFirstRequestTimeout(int aValue);
    // A request header block or body past these sizes is answered 431 or 413 and its
    // connection closed (defaults 64 KiB and 8 MiB).
    int MaxHeaderSize() const noexcept;
    void SetMaxHeaderSize(int aValue);
    int64_t MaxContentSize() const noexcept;
    void SetMaxContentSize(int64_t aValue);
    // Bytes that the bodies of the requests being read and served on all connections
    // together may hold (a stated length counts whole from its header on, chunks as they
    // come); 0 is no limit (the default). Bodies of up to kSmallBodySize bytes take nothing
    // of it: only larger ones count, whole. A request whose body would pass it is answered
    // 413 and its connection closed; nothing of it reaches OnCommandGet. A request refused
    // for any cause gives back what it held before its answer is written.
    int64_t MaxContentTotal() const noexcept;
    void SetMaxContentTotal(int64_t aValue);
    // The bytes the requests being read and served hold now of MaxContentTotal (0 when it
    // is 0).
    int64_t ContentHeld() const noexcept;
    // How long Stop waits for the connection threads (default 5000 ms).
    int TerminateWaitTime() const noexcept;
    void SetTerminateWaitTime(int aValue);

    // The method is checked, and the files loaded, at the start.
    const TIdSSLOptions& SSLOptions() const noexcept;
    void SetSSLOptions(const TIdSSLOptions& aValue);

    // Not owned; cleared when it is freed.
    TIdServerIntercept* Intercept() const noexcept;
    void SetIntercept(TIdServerIntercept* aValue);

    bool Active() const noexcept;
    void SetActive(bool aValue);
    // Listens on every binding. Raises ETlsConfigError, or ESocketError when a binding
    // cannot listen (nothing is left listening then).
    void Start();
    // Stops listening, ends every connection and waits for their threads up to
    // TerminateWaitTime; true when all have ended (the rest are joined at the next start,
    // Stop or destruction). Called from a connection's own thread, it leaves that one.
    bool Stop();

    // Connections that hold a slot now: admitted and past the TLS handshake; and of them
    // those waiting for their next (or first) request.
    int ConnectionCount() const;
    int IdleConnectionCount() const;
    // Waits until ConnectionCount() > 0: aTimeoutMs 0 waits without limit, a negative value
    // only looks. True when there is a connection.
    bool WaitForConnection(int aTimeoutMs) const;
    // Asks every connection to end (see TIdPeerThread::Terminate).
    void TerminateConnections();

    // Decides whether a new connection's peer may be served (AThread.PeerIP()), before the
    // connection takes a slot; unset admits every peer. Runs in the listening thread: keep
    // it short. A refused connection's first request (bounded as ReadTimeout says, its body
    // by kSmallBodySize or MaxContentSize when smaller, and taking nothing of MaxContentTotal)
    // still goes to OnCommandGet with AThread.Admitted() false, to be refused there; it is closed
    // after that answer.
    TIdAdmitEvent OnAdmit;
    // Runs for each request in the connection's thread. An ESocketError escaping it drops
    // the connection without answer; any other exception is answered 500 (when the header
    // was not yet written) and the connection closed.
    TIdHTTPCommandEvent OnCommandGet;
    // Gives the stream a request body is collected in (an in-memory stream when unset).
    TIdCreatePostStreamEvent OnCreatePostStream;
    // The start (slot taken) and end of a connection, in its thread.
    TIdPeerThreadEvent OnConnect;
    TIdPeerThreadEvent OnDisconnect;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    struct TImpl;
    struct TShared;
    struct TRunConfig;
    struct TListener;
    using TConn = TIdPeerThread::TConn;
    static void ListenerBody(TListener& aListener, std::shared_ptr<TShared> aShared,
                             std::shared_ptr<const TRunConfig> aConfig) noexcept;
    static void Accepted(int aFd, const std::shared_ptr<TShared>& aShared,
                         const std::shared_ptr<const TRunConfig>& aConfig);
    static void ConnectionBody(std::shared_ptr<TShared> aShared, std::shared_ptr<TConn> aConn,
                               std::shared_ptr<const TRunConfig> aConfig) noexcept;
    static bool TakeSlot(TShared& aShared, TConn& aConn, const TRunConfig& aConfig);
    static bool TakeSlotLocked(TShared& aShared, TConn& aConn, const TRunConfig& aConfig);
    static void ServeRequests(TConn& aConn, const TRunConfig& aConfig);
    static void ServeRefused(TConn& aConn, const TRunConfig& aConfig);
    static void Refuse(TConn& aConn, const TRunConfig& aConfig, kavu_http::THttpMessage& aRequest,
                       int aCode);
    static bool Dispatch(TConn& aConn, const TRunConfig& aConfig, kavu_http::THttpMessage& aRequest,
                         TIdHTTPResponseInfo& aResponse);
    static void WriteResponse(TConn& aConn, const TRunConfig& aConfig,
                              TIdHTTPResponseInfo& aResponse);
    static void JoinFinished(TShared& aShared);
    void JoinAll() noexcept;
    std::unique_ptr<TImpl> FImpl;
};
