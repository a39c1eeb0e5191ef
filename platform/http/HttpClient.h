// The HTTP/1.1 client: one persistent connection, plain or TLS, reused while it stays open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/Classes.h"
#include "platform/http/HttpCommon.h"

// The request header values a client sends. SetHeaders turns them into the header lines;
// a descendant may add or replace lines after the inherited SetHeaders.
class TIdHTTPRequest {
public:
    TIdHTTPRequest() = default;
    virtual ~TIdHTTPRequest() = default;
    TIdHTTPRequest(const TIdHTTPRequest&) = delete;
    TIdHTTPRequest& operator=(const TIdHTTPRequest&) = delete;

    const std::string& Accept() const noexcept { return FAccept; }
    void SetAccept(const std::string& aValue) { FAccept = aValue; }
    const std::string& AcceptCharset() const noexcept { return FAcceptCharset; }
    void SetAcceptCharset(const std::string& aValue) { FAcceptCharset = aValue; }
    const std::string& ContentType() const noexcept { return FContentType; }
    void SetContentType(const std::string& aValue) { FContentType = aValue; }
    const std::string& UserAgent() const noexcept { return FUserAgent; }
    void SetUserAgent(const std::string& aValue) { FUserAgent = aValue; }
    const std::string& Connection() const noexcept { return FConnection; }
    void SetConnection(const std::string& aValue) { FConnection = aValue; }
    // Host and Content-Length are set by the client for each request.
    const std::string& Host() const noexcept { return FHost; }
    void SetHost(const std::string& aValue) { FHost = aValue; }
    int64_t ContentLength() const noexcept { return FContentLength; }
    void SetContentLength(int64_t aValue) noexcept { FContentLength = aValue; }
    // Further lines "Name: value", sent after the others.
    TIdHeaderList& CustomHeaders() noexcept { return FCustomHeaders; }

    // The header lines of the last request, as they were sent (kept when the post failed).
    TIdHeaderList& RawHeaders() noexcept { return FRawHeaders; }
    const TIdHeaderList& RawHeaders() const noexcept { return FRawHeaders; }

    // Builds RawHeaders: Host, Content-Type, Content-Length, Accept, Accept-Charset,
    // User-Agent and Connection (each when set), then CustomHeaders.
    virtual void SetHeaders();

private:
    std::string FAccept;
    std::string FAcceptCharset;
    std::string FContentType;
    std::string FUserAgent;
    std::string FConnection;
    std::string FHost;
    int64_t FContentLength = -1;
    TIdHeaderList FCustomHeaders;
    TIdHeaderList FRawHeaders;
};

// The answer of the last exchange, as received.
class TIdHTTPResponse {
public:
    int ResponseCode() const noexcept { return FResponseCode; }
    // The status line as received, such as "HTTP/1.1 200 OK".
    const std::string& ResponseText() const noexcept { return FResponseText; }
    const TIdHeaderList& RawHeaders() const noexcept { return FRawHeaders; }
    std::string ContentType() const { return FRawHeaders.Values("Content-Type"); }
    // The body's length in bytes as received; -1 before any answer.
    int64_t ContentLength() const noexcept { return FContentLength; }
    // Whether the connection stays open after this answer.
    bool KeepAlive() const noexcept { return FKeepAlive; }

    void Clear();

private:
    friend class TIdHTTP;
    int FResponseCode = 0;
    std::string FResponseText;
    TIdHeaderList FRawHeaders;
    int64_t FContentLength = -1;
    bool FKeepAlive = false;
};

// A tap on the bytes of the client's connection; its events run in the thread that posts
// (which need not be the main thread: a handler that must reach a window posts to the main
// thread and never waits for it).
class TIdConnectionIntercept : public TComponent {
public:
    using TComponent::TComponent;
    std::function<void(TIdConnectionIntercept* Sender)> OnConnect;
    std::function<void(TIdConnectionIntercept* Sender)> OnDisconnect;
    std::function<void(TIdConnectionIntercept* Sender, const std::string& aData)> OnSend;
    std::function<void(TIdConnectionIntercept* Sender, const std::string& aData)> OnReceive;
};

enum class TIdHTTPProtocolVersion { pv1_0, pv1_1 };

using TIdNotifyEvent = std::function<void(TObject* Sender)>;

// Used by one thread; Connected() and Disconnect() may also be called from any other thread
// (Disconnect then ends an exchange that is blocked in it). Redirects are never followed,
// cookies never kept. A failure in the middle of an exchange closes the connection at once,
// so a late answer is never taken for the answer to the next request.
class TIdHTTP : public TComponent {
public:
    explicit TIdHTTP(TComponent* AOwner);
    ~TIdHTTP() override;
    void BeforeDestruction() noexcept override;

    // The target of Connect(); a post sets them from its URL.
    const std::string& Host() const noexcept;
    void SetHost(const std::string& aValue);
    uint16_t Port() const noexcept;
    void SetPort(uint16_t aValue);
    // The local address and port to connect from; empty and 0 leave the choice to the system.
    const std::string& BoundIP() const noexcept;
    void SetBoundIP(const std::string& aValue);
    uint16_t BoundPort() const noexcept;
    void SetBoundPort(uint16_t aValue);

    // Milliseconds; 0 is no limit of our own. The read timeout bounds the whole answer,
    // from the end of the request to its last byte, and each write and TLS handshake.
    int ConnectTimeout() const noexcept;
    void SetConnectTimeout(int aValue);
    int ReadTimeout() const noexcept;
    void SetReadTimeout(int aValue);

    TIdHTTPProtocolVersion ProtocolVersion() const noexcept;
    void SetProtocolVersion(TIdHTTPProtocolVersion aValue);
    // Longest status or header line of an answer (16384), whole header block (65536), body
    // (16 MiB), and the size of one read (32768). An answer past a limit fails the exchange.
    int MaxLineLength() const noexcept;
    void SetMaxLineLength(int aValue);
    int MaxHeaderSize() const noexcept;
    void SetMaxHeaderSize(int aValue);
    int64_t MaxContentSize() const noexcept;
    void SetMaxContentSize(int64_t aValue);
    int RecvBufferSize() const noexcept;
    void SetRecvBufferSize(int aValue);

    // TLS of the next connection (a connection made with other settings is not reused);
    // setting them makes the next connection read the files again. The method is checked
    // when the connection is made.
    const TIdSSLOptions& SSLOptions() const noexcept;
    void SetSSLOptions(const TIdSSLOptions& aValue);

    TIdHTTPRequest& Request() noexcept;
    // Replaces the request header object (its values are not carried over).
    void SetRequest(std::unique_ptr<TIdHTTPRequest> aRequest);
    const TIdHTTPResponse& Response() const noexcept;
    // The request line of the last request, such as "POST /gw HTTP/1.1".
    const std::string& RequestLine() const noexcept;

    // Not owned; cleared when it is freed.
    TIdConnectionIntercept* Intercept() const noexcept;
    void SetIntercept(TIdConnectionIntercept* aValue);

    // Opens the connection to Host:Port (TLS by SSLOptions) unless one is open.
    void Connect();
    bool Connected() const noexcept;
    // In the client's thread: whether the connection is open and still usable; one that the
    // peer has closed (or that holds bytes nobody asked for) is closed now, with
    // OnDisconnected, and false returned.
    bool CheckConnected();
    // Closes the connection at once. From another thread during an exchange the exchange
    // fails with ESocketError, and the close (and OnDisconnected) happens in its thread.
    void Disconnect();

    // POSTs the whole of ASource (from its start) to AURL ("http://host:port/path" or
    // "https://..."); the answer's body goes to AResponseContent. A 2xx status returns;
    // any other raises EHttpError with the status line; transport failures raise
    // ESocketError (EConnectTimeout, EReadTimeout, ETlsError, ...), TLS settings that
    // cannot be used ETlsConfigError.
    void Post(const std::string& AURL, TStream& ASource, TStream& AResponseContent);
    std::string Post(const std::string& AURL, const std::string& ASource);

    // In the thread that opens or closes the connection (not while the client is freed);
    // from a thread other than the main thread, a handler posts to reach a window.
    TIdNotifyEvent OnConnected;
    TIdNotifyEvent OnDisconnected;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    struct TImpl;
    void Exchange(const std::string& aMethod, const std::string& AURL, const std::string& aBody,
                  TStream& AResponseContent);
    void OpenConnection(const std::string& aHost, uint16_t aPort, const TIdSSLOptions& aSSL);
    void DropConnection(bool aFireEvents) noexcept;
    // aDeadline: a MonotonicMs() value, 0 for none.
    void ReadResponse(TStream& AResponseContent, int64_t aDeadline);
    std::unique_ptr<TImpl> FImpl;
};
