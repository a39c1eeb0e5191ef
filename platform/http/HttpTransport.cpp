#include "platform/http/HttpTransport.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kavu_http {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The text of the oldest queued OpenSSL error (the queue is emptied).
std::string LastSslError() {
    unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0)
        return "unknown error";
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    return buf;
}

void LoadCertificateAndKey(SSL_CTX* aCtx, const TIdSSLOptions& aOptions) {
    if (aOptions.CertFile.empty()) {
        if (!aOptions.KeyFile.empty())
            throw ETlsConfigError(Format("Private key file \"%s\" given without a certificate file",
                                         aOptions.KeyFile.c_str()));
        return;
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(aCtx, aOptions.CertFile.c_str()) != 1)
        throw ETlsConfigError(Format("Cannot load certificate file \"%s\": %s",
                                     aOptions.CertFile.c_str(), LastSslError().c_str()));
    const std::string& key = aOptions.KeyFile.empty() ? aOptions.CertFile : aOptions.KeyFile;
    if (SSL_CTX_use_PrivateKey_file(aCtx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            throw ETlsConfigError(Format("Private key \"%s\" does not match certificate \"%s\"",
                                         key.c_str(), aOptions.CertFile.c_str()));
        }
        throw ETlsConfigError(
            Format("Cannot load private key file \"%s\": %s", key.c_str(), LastSslError().c_str()));
    }
    if (SSL_CTX_check_private_key(aCtx) != 1)
        throw ETlsConfigError(Format("Private key \"%s\" does not match certificate \"%s\"",
                                     key.c_str(), aOptions.CertFile.c_str()));
}

std::shared_ptr<TTlsContext> NewContext(TTlsContext::method aMethod) {
    auto ctx = std::make_shared<TTlsContext>(aMethod);
    SSL_CTX* c = ctx->native_handle();
    // SSL 2/3 and TLS 1.0/1.1 are unsafe; every method number means TLS 1.2 or later here.
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

std::string TlsFailure(const error_code& aEc, SSL* aSsl) {
    std::string s = aEc.message();
    long v = aSsl ? SSL_get_verify_result(aSsl) : X509_V_OK;
    if (v != X509_V_OK)
        s += std::string(" (") + X509_verify_cert_error_string(v) + ")";
    return s;
}

bool IsEof(const error_code& aEc) {
    return aEc == asio::error::eof || aEc == asio::ssl::error::stream_truncated;
}

} // namespace

void CheckSslMethod(int aMethod) {
    if (aMethod < 0 || aMethod > 4)
        throw ETlsConfigError(
            Format("Unsupported SSL method %d (0 is plain HTTP, 1 to 4 TLS)", aMethod));
}

std::shared_ptr<TTlsContext> MakeClientContext(const TIdSSLOptions& aOptions) {
    CheckSslMethod(aOptions.Method);
    if (!aOptions.UseTls())
        return nullptr;
    auto ctx = NewContext(TTlsContext::tls_client);
    SSL_CTX* c = ctx->native_handle();
    LoadCertificateAndKey(c, aOptions);
    ERR_clear_error();
    if (!aOptions.RootCertFile.empty()) {
        if (SSL_CTX_load_verify_locations(c, aOptions.RootCertFile.c_str(), nullptr) != 1)
            throw ETlsConfigError(Format("Cannot load root certificate file \"%s\": %s",
                                         aOptions.RootCertFile.c_str(), LastSslError().c_str()));
    } else if (SSL_CTX_set_default_verify_paths(c) != 1) {
        throw ETlsConfigError("Cannot load the system's trusted certificates: " + LastSslError());
    }
    // The server is always checked; the name check is set per connection.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

std::shared_ptr<TTlsContext> MakeServerContext(const TIdSSLOptions& aOptions) {
    CheckSslMethod(aOptions.Method);
    if (!aOptions.UseTls())
        return nullptr;
    if (aOptions.CertFile.empty())
        throw ETlsConfigError("A TLS server needs a certificate file");
    auto ctx = NewContext(TTlsContext::tls_server);
    SSL_CTX* c = ctx->native_handle();
    LoadCertificateAndKey(c, aOptions);
    if (aOptions.RootCertFile.empty()) {
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(c, aOptions.RootCertFile.c_str(), nullptr) != 1)
        throw ETlsConfigError(Format("Cannot load root certificate file \"%s\": %s",
                                     aOptions.RootCertFile.c_str(), LastSslError().c_str()));
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(aOptions.RootCertFile.c_str()))
        SSL_CTX_set_client_CA_list(c, names);
    ERR_clear_error();
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

std::string AddressText(const asio::ip::address& aAddress) {
    if (aAddress.is_v6() && aAddress.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, aAddress.to_v6()).to_string();
    return aAddress.to_string();
}

// ---------------------------------------------------------------------------

struct TTransport::TOpResult {
    error_code Ec;
    size_t N = 0;
    bool TimedOut = false;
    bool Aborted = false;
};

TTransport::TTransport(std::shared_ptr<TTlsContext> aTls) : FTls(std::move(aTls)) {
    if (FTls)
        FSsl.emplace(FIoc, *FTls);
    else
        FPlain.emplace(FIoc);
}

TTransport::~TTransport() {
    CloseNow();
}

tcp::socket& TTransport::Socket() {
    return FSsl ? FSsl->next_layer() : *FPlain;
}

bool TTransport::IsOpen() const noexcept {
    return FSsl ? FSsl->next_layer().is_open() : FPlain->is_open();
}

void TTransport::CloseNow() noexcept {
    error_code ec;
    tcp::socket& s = Socket();
    if (s.is_open()) {
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    }
}

void TTransport::Close() noexcept {
    CloseNow();
}

void TTransport::ShutdownSend() noexcept {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
}

void TTransport::RequestClose() noexcept {
    FCloseRequested.store(true);
    try {
        asio::post(FIoc, [this] { CloseNow(); });
    } catch (...) {
        // Without the posted close the flag still ends the next wait.
    }
}

// Runs one asynchronous operation to its end in this thread. A deadline that passes, or a
// close requested from elsewhere, closes the socket, which ends the operation at once.
template <class Init> TTransport::TOpResult TTransport::Run(Init&& aInit, int aTimeoutMs) {
    TOpResult r;
    if (FCloseRequested.load()) {
        CloseNow();
        r.Aborted = true;
        r.Ec = asio::error::operation_aborted;
        return r;
    }
    bool done = false;
    aInit([&r, &done](const error_code& aEc, auto... aN) {
        r.Ec = aEc;
        if constexpr (sizeof...(aN) > 0)
            r.N = (static_cast<size_t>(aN), ...);
        done = true;
    });
    if (FIoc.stopped())
        FIoc.restart();
    const auto deadline = Clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (!done) {
        size_t ran;
        if (aTimeoutMs > 0) {
            ran = FIoc.run_one_until(deadline);
            if (!done && Clock::now() >= deadline) {
                r.TimedOut = true;
                CloseNow();
                while (!done)
                    if (FIoc.run_one() == 0)
                        FIoc.restart();
                break;
            }
        } else {
            ran = FIoc.run_one();
        }
        if (ran == 0 && FIoc.stopped())
            FIoc.restart();
    }
    if (FCloseRequested.load() && !r.TimedOut) {
        CloseNow();
        if (r.Ec)
            r.Aborted = true;
    }
    return r;
}

void TTransport::RaiseIoError(const TOpResult& aResult, const char* aWhat) {
    CloseNow();
    if (aResult.TimedOut)
        throw EReadTimeout(Format("%s timed out", aWhat));
    if (aResult.Aborted)
        throw ESocketError("Connection closed by this side");
    if (IsEof(aResult.Ec))
        throw EConnClosedGracefully("Connection closed by the peer", aResult.Ec.value());
    // Under TLS 1.3 a refused client certificate shows up here, after the handshake.
    if (aResult.Ec.category() == asio::error::get_ssl_category())
        throw ETlsError(Format("%s failed: %s", aWhat, aResult.Ec.message().c_str()),
                        aResult.Ec.value());
    throw ESocketError(Format("%s failed: %s", aWhat, aResult.Ec.message().c_str()),
                       aResult.Ec.value());
}

void TTransport::Connect(const std::string& aHost, uint16_t aPort, const std::string& aBindIP,
                         uint16_t aBindPort, int aConnectTimeoutMs, int aHandshakeTimeoutMs) {
    const std::string target = Format("%s:%u", aHost.c_str(), static_cast<unsigned>(aPort));
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    asio::ip::address literal = asio::ip::make_address(aHost, ec);
    const bool isLiteral = !ec;
    if (isLiteral) {
        endpoints.emplace_back(literal, aPort);
    } else {
        tcp::resolver resolver(FIoc);
        auto results =
            resolver.resolve(aHost, std::to_string(aPort), tcp::resolver::numeric_service, ec);
        if (ec)
            throw ESocketError(
                Format("Cannot resolve \"%s\": %s", aHost.c_str(), ec.message().c_str()),
                ec.value());
        for (const auto& e : results)
            endpoints.push_back(e.endpoint());
    }
    std::optional<asio::ip::address> bindAddr;
    if (!aBindIP.empty() || aBindPort != 0) {
        bindAddr = aBindIP.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                   : asio::ip::make_address(aBindIP, ec);
        if (ec)
            throw ESocketError(Format("Invalid local address \"%s\"", aBindIP.c_str()));
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(aConnectTimeoutMs);
    TOpResult last;
    last.Ec = asio::error::host_not_found;
    bool connected = false;
    tcp::socket& s = Socket();
    for (const tcp::endpoint& ep : endpoints) {
        if (bindAddr && bindAddr->is_v4() != ep.address().is_v4())
            continue;
        int left = 0;
        if (aConnectTimeoutMs > 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                          .count();
            if (ms <= 0) {
                last.TimedOut = true;
                break;
            }
            left = static_cast<int>(ms);
        }
        CloseNow();
        s.open(ep.protocol(), ec);
        if (ec)
            throw ESocketError(Format("Cannot create a socket: %s", ec.message().c_str()),
                               ec.value());
        if (bindAddr) {
            if (aBindPort != 0)
                s.set_option(tcp::socket::reuse_address(true), ec);
            s.bind(tcp::endpoint(*bindAddr, aBindPort), ec);
            if (ec) {
                CloseNow();
                throw ESocketError(Format("Cannot bind to %s:%u: %s", bindAddr->to_string().c_str(),
                                          static_cast<unsigned>(aBindPort), ec.message().c_str()),
                                   ec.value());
            }
        }
        last = Run([&](auto&& h) { s.async_connect(ep, h); }, left);
        if (!last.Ec && !last.TimedOut) {
            connected = true;
            break;
        }
        if (last.Aborted || last.TimedOut)
            break;
    }
    if (!connected) {
        CloseNow();
        if (last.Aborted)
            throw ESocketError("Connection closed by this side");
        if (last.TimedOut)
            throw EConnectTimeout(Format("Connect to %s timed out", target.c_str()));
        throw ESocketError(
            Format("Cannot connect to %s: %s", target.c_str(), last.Ec.message().c_str()),
            last.Ec.value());
    }
    s.set_option(tcp::no_delay(true), ec);
    tcp::endpoint remote = s.remote_endpoint(ec);
    FPeerIP = AddressText(remote.address());
    FPeerPort = remote.port();
    if (!FSsl)
        return;

    SSL* ssl = FSsl->native_handle();
    // Without the name or address set the certificate's chain alone would be checked, so a
    // check that cannot be set fails the open. A scope ("%lo") is no part of the address.
    bool checkSet;
    if (isLiteral) {
        asio::ip::address bare = literal;
        if (bare.is_v6()) {
            asio::ip::address_v6 v6 = bare.to_v6();
            v6.scope_id(0);
            bare = v6;
        }
        checkSet =
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.to_string().c_str()) == 1;
    } else {
        checkSet = SSL_set1_host(ssl, aHost.c_str()) == 1;
        SSL_set_tlsext_host_name(ssl, aHost.c_str());
    }
    if (!checkSet) {
        ERR_clear_error();
        CloseNow();
        throw ETlsError(Format("Cannot check the certificate of %s", target.c_str()));
    }
    TOpResult hs = Run([&](auto&& h) { FSsl->async_handshake(asio::ssl::stream_base::client, h); },
                       aHandshakeTimeoutMs);
    if (hs.Ec || hs.TimedOut) {
        std::string why = hs.TimedOut ? std::string("timed out") : TlsFailure(hs.Ec, ssl);
        CloseNow();
        if (hs.Aborted)
            throw ESocketError("Connection closed by this side");
        throw ETlsError(Format("TLS handshake with %s failed: %s", target.c_str(), why.c_str()),
                        hs.Ec.value());
    }
}

void TTransport::Accepted(int aHandshakeTimeoutMs) {
    error_code ec;
    tcp::socket& s = Socket();
    s.set_option(tcp::no_delay(true), ec);
    tcp::endpoint remote = s.remote_endpoint(ec);
    if (!ec) {
        FPeerIP = AddressText(remote.address());
        FPeerPort = remote.port();
    }
    if (!FSsl)
        return;
    TOpResult hs = Run([&](auto&& h) { FSsl->async_handshake(asio::ssl::stream_base::server, h); },
                       aHandshakeTimeoutMs);
    if (hs.Ec || hs.TimedOut) {
        std::string why =
            hs.TimedOut ? std::string("timed out") : TlsFailure(hs.Ec, FSsl->native_handle());
        CloseNow();
        throw ETlsError(Format("TLS handshake with %s failed: %s", FPeerIP.c_str(), why.c_str()),
                        hs.Ec.value());
    }
}

size_t TTransport::ReadSome(char* aBuffer, size_t aSize, int aTimeoutMs) {
    auto buf = asio::buffer(aBuffer, aSize);
    TOpResult r = FSsl ? Run([&](auto&& h) { FSsl->async_read_some(buf, h); }, aTimeoutMs)
                       : Run([&](auto&& h) { FPlain->async_read_some(buf, h); }, aTimeoutMs);
    if (r.N > 0 && OnReceived)
        OnReceived(std::string_view(aBuffer, r.N));
    if (r.N > 0 && !r.TimedOut && !r.Aborted)
        return r.N;
    if (!r.TimedOut && !r.Aborted && IsEof(r.Ec))
        return 0;
    RaiseIoError(r, "Read");
}

void TTransport::WriteAll(std::string_view aData, int aTimeoutMs) {
    auto buf = asio::buffer(aData.data(), aData.size());
    TOpResult r = FSsl ? Run([&](auto&& h) { asio::async_write(*FSsl, buf, h); }, aTimeoutMs)
                       : Run([&](auto&& h) { asio::async_write(*FPlain, buf, h); }, aTimeoutMs);
    if (r.Ec || r.TimedOut)
        RaiseIoError(r, "Write");
    if (OnSent)
        OnSent(aData);
}

bool TTransport::Stale() {
    if (!IsOpen() || FCloseRequested.load())
        return true;
    int fd = Socket().native_handle();
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n == 0)
        return false;
    if (n < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0)
        return true;
    if (!FSsl) {
        char c;
        ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Under TLS the pending bytes may be records that carry no data (TLS 1.3 session
    // tickets): let the TLS layer take what has arrived; only data, a close or an error
    // make the connection stale.
    char c;
    bool done = false;
    error_code ec;
    size_t got = 0;
    FSsl->async_read_some(asio::buffer(&c, 1), [&](const error_code& aEc, size_t aN) {
        ec = aEc;
        got = aN;
        done = true;
    });
    if (FIoc.stopped())
        FIoc.restart();
    for (int i = 0; i < 64 && !done; ++i) {
        FIoc.poll();
        if (done)
            break;
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 0) <= 0)
            break;
    }
    if (done)
        return true; // data nobody asked for, or the end of the connection
    Socket().cancel(ec);
    while (!done)
        if (FIoc.run_one() == 0)
            FIoc.restart();
    return got > 0 || ec != asio::error::operation_aborted;
}

} // namespace kavu_http
