// Internal to platform/http (not for other folders: it brings in Boost.Asio and OpenSSL).
// One connection over plain TCP or TLS on a blocking socket, driven by the thread that owns
// it. Every wait ends at a deadline (or never), and RequestClose from any thread ends
// whatever wait is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "platform/http/HttpCommon.h"

namespace kavu_http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TTlsContext = std::shared_ptr<SSL_CTX>;

// A MonotonicMs() value by which a wait must end; 0 is no limit.
using TDeadline = int64_t;
// The deadline aMs from now; none for 0 or less.
TDeadline DeadlineIn(int aMs);
// The earlier of two deadlines (0 is none).
TDeadline EarlierOf(TDeadline a, TDeadline b);

// Raises ETlsConfigError for a method outside 0..4.
void CheckSslMethod(int aMethod);
// The TLS context for the options, or null for method 0. Raises ETlsConfigError.
TTlsContext MakeClientContext(const TIdSSLOptions& aOptions);
TTlsContext MakeServerContext(const TIdSSLOptions& aOptions);

// The address text as the peer check and the logs want it: IPv4 dotted, IPv4-mapped IPv6
// addresses shown as IPv4.
std::string AddressText(const asio::ip::address& aAddress);

class TTransport {
public:
    // A client transport, connected later by ConnectTcp.
    explicit TTransport(TTlsContext aTls);
    // A server transport on an accepted socket (taken over).
    TTransport(int aAcceptedFd, TTlsContext aTls);
    ~TTransport();
    TTransport(const TTransport&) = delete;
    TTransport& operator=(const TTransport&) = delete;

    bool Tls() const noexcept { return FCtx != nullptr; }

    // The client's connect, in three steps. Resolve gives the addresses of a host name or
    // literal; ConnectTcp tries them in turn (from the local address when one is set, a
    // local port of 0 chosen at the connect) within aTimeoutMs overall (0: the system's
    // limit); StartTls makes the handshake and checks that the certificate names aHost.
    static std::vector<tcp::endpoint> Resolve(const std::string& aHost, uint16_t aPort);
    void ConnectTcp(const std::vector<tcp::endpoint>& aEndpoints, const std::string& aBindIP,
                    uint16_t aBindPort, int aTimeoutMs, const std::string& aTarget);
    void StartTls(const std::string& aHost, TDeadline aDeadline, const std::string& aTarget);
    // The server's TLS handshake on an accepted socket (nothing for plain TCP).
    void AcceptTls(TDeadline aDeadline);

    // Takes what has arrived, waiting for at least one byte; 0 when the peer ended the
    // connection. Raises EReadTimeout at the deadline, ESocketError on failures.
    size_t ReadSome(char* aBuffer, size_t aSize, TDeadline aDeadline);
    // After ReadSome gave 0 under TLS: the end came without the peer's close_notify, so
    // data that runs to the close may have been cut short.
    bool EndWasCut() const noexcept { return FEndCut; }
    void WriteAll(std::string_view aData, TDeadline aDeadline);

    bool IsOpen() const noexcept;
    // In the owning thread; under TLS a healthy connection ends with close_notify.
    void Close() noexcept;
    // Ends our sending side (close_notify first under TLS); reads go on until the peer
    // closes.
    void ShutdownSend() noexcept;
    // From any thread: the running or next wait ends and the connection is closed.
    void RequestClose() noexcept;
    bool CloseRequested() const noexcept { return FCloseRequested.load(); }

    // For a kept connection before it is used again (owning thread): true when the peer has
    // closed it or has sent something nobody asked for (a late answer).
    bool Stale();
    // Owning thread: received data that the TLS layer holds and no read has taken yet
    // (it came in one record with data that was read).
    bool Buffered() const noexcept;
    // Owning thread: the bytes taken from the socket so far (under TLS, of its records).
    uint64_t Consumed() const noexcept { return FConsumed; }
    // What another thread can tell of the connection without reading from it.
    struct TLook {
        bool Failed = false;    // reset or failed, or closed here: nothing more comes
        bool SendEnded = false; // the peer has ended its sending side
        // The bytes the peer has sent that have arrived, taken by a read or not; unknown
        // where the system does not tell, or where not asked for.
        std::optional<uint64_t> Arrived;
    };
    // Arrived is counted when aCount, or when the peer has ended its sending side.
    TLook Look(bool aCount) const noexcept;

    const std::string& PeerIP() const noexcept { return FPeerIP; }
    uint16_t PeerPort() const noexcept { return FPeerPort; }

    // Taps on the bytes that pass, in the owning thread.
    std::function<void(std::string_view)> OnSent;
    std::function<void(std::string_view)> OnReceived;

private:
    friend struct TSocketBio;
    void CloseNow() noexcept;
    void SetFd(int aFd) noexcept;
    void RememberPeer() noexcept;
    // Before a blocking call: raises when the deadline has passed or a close was asked for,
    // and sets the socket's own timeout (and the TLS layer's waits) so that the call returns
    // in time.
    void Arm(int aOption, int& aCurrentMs, TDeadline aDeadline, const char* aWhat);
    [[noreturn]] void RaiseAborted();
    [[noreturn]] void RaiseTimeout(const char* aWhat);
    [[noreturn]] void RaiseSysError(int aErrno, const char* aWhat);
    [[noreturn]] void RaiseTlsError(const char* aWhat);
    void Handshake(TDeadline aDeadline, const std::string& aTarget);
    void LingerAfterAlert() noexcept;
    void SendTlsClose() noexcept;

    int FFd = -1;
    mutable std::mutex FFdLock; // FFd against RequestClose and Look from other threads
    TTlsContext FCtx;
    SSL* FSsl = nullptr;
    int FRecvFlags = 0;          // MSG_DONTWAIT while Stale peeks under TLS
    int FSendFlags = 0;          // MSG_DONTWAIT while close_notify leaves
    bool FTlsUp = false;         // past the handshake, no failure since: close_notify may be sent
    TDeadline FCallDeadline = 0; // of the running call, for the TLS layer's reads and writes
    int FRecvTimeoutMs = 0;
    int FSendTimeoutMs = 0;
    bool FEndCut = false;
    uint64_t FConsumed = 0; // owning thread
    std::atomic<bool> FCloseRequested{false};
    std::string FPeerIP;
    uint16_t FPeerPort = 0;
};

} // namespace kavu_http
