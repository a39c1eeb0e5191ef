// Internal to platform/http (not for other folders: it brings in Boost.Asio).
// One connection over plain TCP or TLS, driven by the thread that owns it. Every wait has a
// deadline or none (0), and RequestClose from any thread ends whatever wait is running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/http/HttpCommon.h"

namespace kavu_http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TTlsContext = asio::ssl::context;

// Raises ETlsConfigError for a method outside 0..4.
void CheckSslMethod(int aMethod);
// The TLS context for the options, or null for method 0. Raises ETlsConfigError.
std::shared_ptr<TTlsContext> MakeClientContext(const TIdSSLOptions& aOptions);
std::shared_ptr<TTlsContext> MakeServerContext(const TIdSSLOptions& aOptions);

// The address text as the peer check and the logs want it: IPv4 dotted, IPv4-mapped IPv6
// addresses shown as IPv4.
std::string AddressText(const asio::ip::address& aAddress);

class TTransport {
public:
    explicit TTransport(std::shared_ptr<TTlsContext> aTls);
    ~TTransport();
    TTransport(const TTransport&) = delete;
    TTransport& operator=(const TTransport&) = delete;

    bool Tls() const noexcept { return FTls != nullptr; }
    // The TCP socket under TLS, for the acceptor to accept into.
    tcp::socket& Socket();

    // Client side: connects (from the local address when aBindIP or aBindPort is set) and,
    // under TLS, makes the handshake, checking that the certificate names aHost.
    void Connect(const std::string& aHost, uint16_t aPort, const std::string& aBindIP,
                 uint16_t aBindPort, int aConnectTimeoutMs, int aHandshakeTimeoutMs);
    // Server side, after the accept: remembers the peer and makes the TLS handshake.
    void Accepted(int aHandshakeTimeoutMs);

    // At least one byte, or 0 when the peer ended the connection. Raises ESocketError.
    size_t ReadSome(char* aBuffer, size_t aSize, int aTimeoutMs);
    void WriteAll(std::string_view aData, int aTimeoutMs);

    bool IsOpen() const noexcept;
    // In the owning thread.
    void Close() noexcept;
    // Ends our sending side; reads go on until the peer closes.
    void ShutdownSend() noexcept;
    // From any thread: the running or next wait ends and the connection is closed.
    void RequestClose() noexcept;
    bool CloseRequested() const noexcept { return FCloseRequested.load(); }

    // For a kept connection before it is used again: true when the peer has closed it or
    // has sent something nobody asked for (a late answer), so it must not be reused.
    bool Stale();

    const std::string& PeerIP() const noexcept { return FPeerIP; }
    uint16_t PeerPort() const noexcept { return FPeerPort; }

    // Taps on the bytes that pass, in the owning thread.
    std::function<void(std::string_view)> OnSent;
    std::function<void(std::string_view)> OnReceived;

private:
    struct TOpResult;
    template <class Init> TOpResult Run(Init&& aInit, int aTimeoutMs);
    void CloseNow() noexcept;
    [[noreturn]] void RaiseIoError(const TOpResult& aResult, const char* aWhat);

    asio::io_context FIoc; // first: destroyed after the sockets
    std::shared_ptr<TTlsContext> FTls;
    std::optional<asio::ssl::stream<tcp::socket>> FSsl;
    std::optional<tcp::socket> FPlain;
    std::atomic<bool> FCloseRequested{false};
    std::string FPeerIP;
    uint16_t FPeerPort = 0;
};

} // namespace kavu_http
