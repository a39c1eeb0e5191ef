/*
 * Carries HTTP over TCP, plain or TLS, for both connecting and accepted sockets: it resolves and
 * connects under one deadline, or wraps an accepted socket, then runs the TLS handshake and reads
 * and writes through a custom BIO so that each OpenSSL call stays within its call's deadline.
 * Deadlines are absolute monotonic milliseconds with 0 meaning none, and Arm records the deadline
 * and sets the socket's timeouts before every blocking step. RequestClose may come from another
 * thread: it only sets a flag and shuts the socket down to wake blocked calls, leaving the close
 * to the owner. The Raise helpers close the socket before they throw, and Stale and Look inspect a
 * connection without blocking.
 */
#include "platform/http/HttpTransport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/core/Sync.h"
#include "platform/http/HttpSocketInfo.h"

namespace kavu_http {

namespace {

// TLS 1.2 is limited to forward-secret AEAD suites; TLS 1.3 keeps OpenSSL's own list.
const char* const kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                  "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Lets a TLS server resume the sessions it issued, client certificates included.
const unsigned char kSessionIdContext[] = "KAVU http server";

// The text of the oldest queued OpenSSL error (the queue is emptied).
std::string LastSslError() {
    // The oldest error is kept because it usually names the cause, and the rest are cleared so
    // they do not show up in the next failure's message.
    unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0)
        return "unknown error";
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    return buf;
}

// Never asks for a pass phrase (OpenSSL would prompt on the terminal); notes that one was
// wanted.
int NoPassPhrase(char*, int, int, void* aAsked) {
    // aAsked is the flag LoadCertificateAndKey points the user data at during the key load;
    // returning -1 makes that load fail, and the flag tells the caller why.
    if (aAsked != nullptr)
        *static_cast<bool*>(aAsked) = true;
    return -1;
}

// Without CertFile nothing is loaded, but a key without a certificate is an error; an empty
// KeyFile reads the key from CertFile, which must then hold both.
void LoadCertificateAndKey(SSL_CTX* aCtx, const TIdSSLOptions& aOptions) {
    if (aOptions.CertFile.empty()) {
        if (!aOptions.KeyFile.empty())
            throw ETlsConfigError(Format("Private key file \"%s\" given without a certificate file",
                                         aOptions.KeyFile.c_str()));
        return;
    }
    // Cleared first so that LastSslError reports this load's failure and not one left over from
    // earlier.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(aCtx, aOptions.CertFile.c_str()) != 1)
        throw ETlsConfigError(Format("Cannot load certificate file \"%s\": %s",
                                     aOptions.CertFile.c_str(), LastSslError().c_str()));
    const std::string& key = aOptions.KeyFile.empty() ? aOptions.CertFile : aOptions.KeyFile;
    bool asked = false;
    // The user data points at the local flag only for this one load, and is reset so that the
    // callback never keeps a pointer to it afterwards.
    SSL_CTX_set_default_passwd_cb_userdata(aCtx, &asked);
    const int loaded = SSL_CTX_use_PrivateKey_file(aCtx, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(aCtx, nullptr);
    if (loaded != 1) {
        if (asked) {
            ERR_clear_error();
            throw ETlsConfigError(
                Format("Private key file \"%s\" is protected by a pass phrase, which cannot be "
                       "entered here: use a key file without one",
                       key.c_str()));
        }
        // Peeked, not taken, so the queue is still intact until it is cleared just below; a
        // mismatch gets a plain message instead of OpenSSL's text.
        if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            throw ETlsConfigError(Format("Private key \"%s\" does not match certificate \"%s\"",
                                         key.c_str(), aOptions.CertFile.c_str()));
        }
        throw ETlsConfigError(
            Format("Cannot load private key file \"%s\": %s", key.c_str(), LastSslError().c_str()));
    }
    // Checks that the loaded key is the one that pairs with the certificate's public key.
    if (SSL_CTX_check_private_key(aCtx) != 1)
        throw ETlsConfigError(Format("Private key \"%s\" does not match certificate \"%s\"",
                                     key.c_str(), aOptions.CertFile.c_str()));
}

// Adds the trusted root certificates from one PEM file; they are used to check the peer's chain.
void LoadRoot(SSL_CTX* aCtx, const std::string& aFile) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(aCtx, aFile.c_str(), nullptr) != 1)
        throw ETlsConfigError(Format("Cannot load root certificate file \"%s\": %s", aFile.c_str(),
                                     LastSslError().c_str()));
}

// The context is owned by a unique_ptr with SSL_CTX_free, so an exception thrown after it is
// created still frees it.
TTlsContext NewContext(const SSL_METHOD* aMethod) {
    TTlsContext ctx(SSL_CTX_new(aMethod), SSL_CTX_free);
    if (!ctx)
        throw ETlsConfigError("Cannot create a TLS context: " + LastSslError());
    SSL_CTX* c = ctx.get();
    // SSL 2/3 and TLS 1.0/1.1 are unsafe; every method number means TLS 1.2 or later here.
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1)
        throw ETlsConfigError("Cannot set the TLS cipher suites: " + LastSslError());
    // Installed on every context, so no later key load can stop to ask for a pass phrase.
    SSL_CTX_set_default_passwd_cb(c, NoPassPhrase);
    return ctx;
}

// EINTR is grouped with the would-block codes because callers simply retry, and Arm checks the
// deadline again before each retry.
bool WouldBlock(int aErrno) {
    return aErrno == EAGAIN || aErrno == EWOULDBLOCK || aErrno == EINTR;
}

} // namespace

// A non-positive timeout gives 0, meaning no deadline; for example 5000 ms at monotonic 1000 gives
// 6000.
TDeadline DeadlineIn(int aMs) {
    return aMs > 0 ? MonotonicMs() + aMs : 0;
}

// 0 means no deadline, so it loses to any real one: EarlierOf(0, 7000) is 7000 and EarlierOf(5000,
// 7000) is 5000.
TDeadline EarlierOf(TDeadline a, TDeadline b) {
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return std::min(a, b);
}

// Method 0 is plain HTTP and 1 to 4 are TLS; any other value is a configuration error.
void CheckSslMethod(int aMethod) {
    if (aMethod < 0 || aMethod > 4)
        throw ETlsConfigError(
            Format("Unsupported SSL method %d (0 is plain HTTP, 1 to 4 TLS)", aMethod));
}

// Plain settings give a null context; the client certificate is optional, and the server's chain
// is checked against RootCertFile or, when that is empty, the system's trusted store.
TTlsContext MakeClientContext(const TIdSSLOptions& aOptions) {
    CheckSslMethod(aOptions.Method);
    if (!aOptions.UseTls())
        return nullptr;
    TTlsContext ctx = NewContext(TLS_client_method());
    SSL_CTX* c = ctx.get();
    LoadCertificateAndKey(c, aOptions);
    if (!aOptions.RootCertFile.empty()) {
        LoadRoot(c, aOptions.RootCertFile);
    } else if (ERR_clear_error(); SSL_CTX_set_default_verify_paths(c) != 1) {
        throw ETlsConfigError("Cannot load the system's trusted certificates: " + LastSslError());
    }
    // The server is always checked; the name check is set per connection.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// A server needs a certificate. Without RootCertFile clients are never asked for one; with it,
// every client must present a certificate that chains to those roots, or the handshake fails.
TTlsContext MakeServerContext(const TIdSSLOptions& aOptions) {
    CheckSslMethod(aOptions.Method);
    if (!aOptions.UseTls())
        return nullptr;
    if (aOptions.CertFile.empty())
        throw ETlsConfigError("A TLS server needs a certificate file");
    TTlsContext ctx = NewContext(TLS_server_method());
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The size minus one leaves out the string's terminating NUL.
    SSL_CTX_set_session_id_context(c, kSessionIdContext, sizeof kSessionIdContext - 1);
    LoadCertificateAndKey(c, aOptions);
    if (aOptions.RootCertFile.empty()) {
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    LoadRoot(c, aOptions.RootCertFile);
    // The names are sent to clients so they can pick a matching certificate; if the file cannot be
    // read as a list, none is sent and verification still uses the roots loaded above.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(aOptions.RootCertFile.c_str()))
        SSL_CTX_set_client_CA_list(c, names);
    // Clears whatever the list load left queued, so a later LastSslError does not report it.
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
// OpenSSL reads and writes the socket through this BIO: sends never raise SIGPIPE, and a
// Stale check can peek without blocking. One TLS call may read or write many times (a
// record that trickles in a byte at a time): each waits only until the deadline of the
// call, so that the call as a whole ends by it.

struct TSocketBio {
    // The BIO's data is the transport that Handshake attached to it.
    static TTransport& Of(BIO* b) { return *static_cast<TTransport*>(BIO_get_data(b)); }

    // Waits for the socket until the call's deadline; then the socket is used without
    // blocking. False when the time is up (the caller's check of the deadline ends the call).
    static bool Ready(TTransport& t, short aEvents, int& aFlags) {
        // With MSG_DONTWAIT already set (Stale's peek, SendTlsClose) or no call deadline, the call
        // goes ahead directly and relies on the socket timeouts that Arm set. Otherwise it polls
        // at most until the deadline, for example 300 ms when the deadline is 300 ms away, and
        // then sends or receives without blocking.
        if ((aFlags & MSG_DONTWAIT) != 0 || t.FCallDeadline == 0)
            return true;
        const int64_t left = t.FCallDeadline - MonotonicMs();
        // Returning false sets the retry flag, so OpenSSL reports WANT_READ or WANT_WRITE; the
        // caller's loop then calls Arm, which raises the timeout.
        if (left <= 0)
            return false;
        pollfd p{t.FFd, aEvents, 0};
        // The wait is capped at INT_MAX / 2 because poll takes an int.
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX / 2))) <= 0)
            return false;
        aFlags |= MSG_DONTWAIT;
        return true;
    }

    // MSG_NOSIGNAL turns a peer that has gone into EPIPE instead of SIGPIPE; FSendFlags adds
    // MSG_DONTWAIT while SendTlsClose runs.
    static int Write(BIO* b, const char* aData, int aSize) {
        BIO_clear_retry_flags(b);
        TTransport& t = Of(b);
        int flags = MSG_NOSIGNAL | t.FSendFlags;
        if (!Ready(t, POLLOUT, flags)) {
            BIO_set_retry_write(b);
            errno = EAGAIN;
            return -1;
        }
        ssize_t n = ::send(t.FFd, aData, static_cast<size_t>(aSize), flags);
        // Only transient errors set the retry flag; any other error reaches the caller as
        // SSL_ERROR_SYSCALL with errno still set.
        if (n < 0 && WouldBlock(errno))
            BIO_set_retry_write(b);
        return static_cast<int>(n);
    }
    static int Read(BIO* b, char* aData, int aSize) {
        BIO_clear_retry_flags(b);
        TTransport& t = Of(b);
        int flags = t.FRecvFlags;
        if (!Ready(t, POLLIN, flags)) {
            BIO_set_retry_read(b);
            errno = EAGAIN;
            return -1;
        }
        ssize_t n = ::recv(t.FFd, aData, static_cast<size_t>(aSize), flags);
        // FConsumed counts every byte taken off the socket, TLS framing included.
        if (n > 0)
            t.FConsumed += static_cast<uint64_t>(n);
        if (n < 0 && WouldBlock(errno))
            BIO_set_retry_read(b);
        // A zero read is the peer's FIN; the flag lets Ctrl answer BIO_CTRL_EOF, so OpenSSL can
        // tell an end apart from no data yet.
        if (n == 0)
            BIO_set_flags(b, BIO_FLAGS_IN_EOF);
        return static_cast<int>(n);
    }
    // Nothing is buffered here, so a flush always succeeds; every other control is unsupported and
    // gives 0.
    static long Ctrl(BIO* b, int aCmd, long, void*) {
        switch (aCmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
        default:
            return 0;
        }
    }
    // The BIO keeps no state of its own; its data pointer is set afterwards by Handshake.
    static int Create(BIO* b) {
        BIO_set_init(b, 1);
        return 1;
    }
    static BIO_METHOD* Method() {
        // Built once under thread-safe static initialization; if BIO_meth_new fails the method is
        // null, and BIO_new in Handshake reports the failure.
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavu socket");
            if (m != nullptr) {
                BIO_meth_set_write(m, Write);
                BIO_meth_set_read(m, Read);
                BIO_meth_set_ctrl(m, Ctrl);
                BIO_meth_set_create(m, Create);
            }
            return m;
        }();
        return method;
    }
};

// ---------------------------------------------------------------------------

TTransport::TTransport(TTlsContext aTls) : FCtx(std::move(aTls)) {}

// TCP_NODELAY sends short answers without Nagle's delay; the peer's address is read now for PeerIP
// and for error messages.
TTransport::TTransport(int aAcceptedFd, TTlsContext aTls) : FCtx(std::move(aTls)) {
    SetFd(aAcceptedFd);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RememberPeer();
}

// The destructor closes without sending close_notify; SSL_free also frees the BIO that Handshake
// gave it.
TTransport::~TTransport() {
    CloseNow();
    if (FSsl != nullptr)
        SSL_free(FSsl);
}

// Done under the lock because RequestClose and Look read FFd from other threads; the cached
// timeouts are reset because a new socket starts with none set.
void TTransport::SetFd(int aFd) noexcept {
    std::lock_guard<std::mutex> g(FFdLock);
    FFd = aFd;
    FRecvTimeoutMs = 0;
    FSendTimeoutMs = 0;
}

// On failure the peer address and port stay as they were; an address length the endpoint cannot
// hold makes resize throw, and that is ignored the same way.
void TTransport::RememberPeer() noexcept {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(FFd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return;
    tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, std::min<size_t>(len, sizeof ss));
    try {
        ep.resize(len);
        FPeerIP = AddressText(ep.address());
        FPeerPort = ep.port();
    } catch (...) {
    }
}

bool TTransport::IsOpen() const noexcept {
    std::lock_guard<std::mutex> g(FFdLock);
    return FFd >= 0;
}

// FFd is set to -1 under the same lock that RequestClose takes, so RequestClose never shuts down a
// descriptor number the system may already have reused.
void TTransport::CloseNow() noexcept {
    std::lock_guard<std::mutex> g(FFdLock);
    if (FFd >= 0) {
        ::shutdown(FFd, SHUT_RDWR);
        ::close(FFd);
        FFd = -1;
    }
}

// Skipped when TLS is not up, the socket is closed, or a close was requested (the socket is then
// already shut down). FTlsUp is cleared first, so close_notify goes out at most once, and its
// result and any errors are discarded.
void TTransport::SendTlsClose() noexcept {
    if (FSsl == nullptr || !FTlsUp || FFd < 0 || FCloseRequested.load())
        return;
    FTlsUp = false;
    // Once, and without waiting for a peer that does not read.
    FSendFlags = MSG_DONTWAIT;
    ERR_clear_error();
    SSL_shutdown(FSsl);
    ERR_clear_error();
    FSendFlags = 0;
}

// Ends gracefully with close_notify under TLS; CloseNow, by contrast, only drops the socket.
void TTransport::Close() noexcept {
    SendTlsClose();
    CloseNow();
}

// Half-closes: TLS close_notify and then FIN, while the socket can still be read.
void TTransport::ShutdownSend() noexcept {
    SendTlsClose();
    std::lock_guard<std::mutex> g(FFdLock);
    if (FFd >= 0)
        ::shutdown(FFd, SHUT_WR);
}

// Callable from any thread; the descriptor stays open so that its number cannot be reused while
// the owner may still be using it.
void TTransport::RequestClose() noexcept {
    FCloseRequested.store(true);
    // Wakes a blocked read, write, connect or handshake; the owner closes the socket.
    std::lock_guard<std::mutex> g(FFdLock);
    if (FFd >= 0)
        ::shutdown(FFd, SHUT_RDWR);
}

void TTransport::RaiseAborted() {
    CloseNow();
    throw ESocketError("Connection closed by this side");
}

void TTransport::RaiseTimeout(const char* aWhat) {
    CloseNow();
    throw EReadTimeout(Format("%s timed out", aWhat));
}

// A requested close always reports as this side's close; errno 0 or EPIPE means the peer went
// away, shown as EConnClosedGracefully; anything else, such as ECONNRESET, becomes an ESocketError
// carrying the errno.
void TTransport::RaiseSysError(int aErrno, const char* aWhat) {
    CloseNow();
    if (FCloseRequested.load())
        throw ESocketError("Connection closed by this side");
    if (aErrno == 0 || aErrno == EPIPE)
        throw EConnClosedGracefully("Connection closed by the peer", aErrno);
    throw ESocketError(Format("%s failed: %s", aWhat, std::strerror(aErrno)), aErrno);
}

// The error text is taken before anything else can add to the queue.
void TTransport::RaiseTlsError(const char* aWhat) {
    const std::string why = LastSslError();
    CloseNow();
    if (FCloseRequested.load())
        throw ESocketError("Connection closed by this side");
    // Under TLS 1.3 a refused client certificate shows up here, after the handshake.
    throw ETlsError(Format("%s failed: %s", aWhat, why.c_str()));
}

// Checks the close flag and the deadline, records the deadline for the BIO's Ready, and sets the
// socket timeout to the time left. A timeout already set is kept if it ends the call in time and
// is not much shorter: 2000 ms kept for a wish of 3000 (2000 <= 3010 and 4000 >= 3000), but 3000
// reset for 2500. With no deadline, 0 or any value of at least 1000 ms serves, since an early
// return only causes a retry.
void TTransport::Arm(int aOption, int& aCurrentMs, TDeadline aDeadline, const char* aWhat) {
    if (FCloseRequested.load())
        RaiseAborted();
    FCallDeadline = aDeadline;
    int want = 0;
    if (aDeadline != 0) {
        const int64_t left = aDeadline - MonotonicMs();
        // This raises EReadTimeout for writes and handshakes too, named by aWhat.
        if (left <= 0)
            RaiseTimeout(aWhat);
        want = static_cast<int>(std::min<int64_t>(left, INT_MAX / 2));
    }
    // The socket's own timeout only needs to end the call in time: a call that returns
    // early is repeated, so a value set for an earlier call often still serves.
    const bool fits = want == 0
                          ? aCurrentMs == 0 || aCurrentMs >= 1000
                          : aCurrentMs != 0 && aCurrentMs <= want + 10 && 2 * aCurrentMs >= want;
    if (fits)
        return;
    // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}.
    timeval tv{want / 1000, (want % 1000) * 1000};
    ::setsockopt(FFd, SOL_SOCKET, aOption, &tv, sizeof tv);
    aCurrentMs = want;
}

// A literal address skips name lookup. Otherwise getaddrinfo returns only address families the
// machine has configured, in its own order. Entries too large for an endpoint are dropped, and the
// result may be empty.
std::vector<tcp::endpoint> TTransport::Resolve(const std::string& aHost, uint16_t aPort) {
    std::vector<tcp::endpoint> r;
    boost::system::error_code ec;
    asio::ip::address literal = asio::ip::make_address(aHost, ec);
    if (!ec) {
        r.emplace_back(literal, aPort);
        return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(aHost.c_str(), std::to_string(aPort).c_str(), &hints, &found);
    if (rc != 0)
        throw ESocketError(Format("Cannot resolve \"%s\": %s", aHost.c_str(), ::gai_strerror(rc)),
                           rc);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        tcp::endpoint ep;
        if (a->ai_addrlen > ep.capacity())
            continue;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.resize(a->ai_addrlen);
        r.push_back(ep);
    }
    ::freeaddrinfo(found);
    return r;
}

// Tries each endpoint in order under one overall deadline, optionally bound to a local address,
// with a non-blocking connect that is polled; the first success leaves a blocking socket, and
// otherwise the last error or a timeout is raised.
void TTransport::ConnectTcp(const std::vector<tcp::endpoint>& aEndpoints,
                            const std::string& aBindIP, uint16_t aBindPort, int aTimeoutMs,
                            const std::string& aTarget) {
    std::optional<asio::ip::address> bindAddr;
    if (!aBindIP.empty() || aBindPort != 0) {
        boost::system::error_code ec;
        // A port without an address binds to IPv4 any, so only IPv4 endpoints are tried.
        bindAddr = aBindIP.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                   : asio::ip::make_address(aBindIP, ec);
        if (ec)
            throw ESocketError(Format("Invalid local address \"%s\"", aBindIP.c_str()));
    }
    const TDeadline deadline = DeadlineIn(aTimeoutMs);
    // This error is reported when no endpoint was tried at all: an empty list, or every endpoint
    // of the other family from the bind address.
    int lastError = EHOSTUNREACH;
    bool timedOut = false;
    for (const tcp::endpoint& ep : aEndpoints) {
        if (bindAddr && bindAddr->is_v4() != ep.address().is_v4())
            continue;
        // Closes the previous attempt's socket before opening the next one.
        CloseNow();
        const int fd =
            ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            throw ESocketError(Format("Cannot create a socket: %s", std::strerror(errno)), errno);
        SetFd(fd);
        if (bindAddr) {
            int one = 1;
            if (aBindPort != 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            } else {
#ifdef IP_BIND_ADDRESS_NO_PORT
                // The connect chooses the port with the peer in view, so one in use towards
                // other peers still serves; a bind would need one free towards every peer and
                // fails once the machine's ports are taken (TIME-WAIT).
                ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
            }
            tcp::endpoint local(*bindAddr, aBindPort);
            if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
                const int e = errno;
                CloseNow();
                throw ESocketError(Format("Cannot bind to %s:%u: %s", bindAddr->to_string().c_str(),
                                          static_cast<unsigned>(aBindPort), std::strerror(e)),
                                   e);
            }
        }
        int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
        int err = rc == 0 ? 0 : errno;
        // A close asked for before the connect started finds the flag here; one asked for
        // later wakes the wait below.
        if (FCloseRequested.load())
            RaiseAborted();
        // A non-blocking connect reports EINPROGRESS; EINTR is handled the same way, by waiting
        // for the socket to become writable.
        while (err == EINPROGRESS || err == EINTR) {
            int wait = -1;
            if (deadline != 0) {
                const int64_t left = deadline - MonotonicMs();
                if (left <= 0) {
                    timedOut = true;
                    break;
                }
                wait = static_cast<int>(std::min<int64_t>(left, INT_MAX / 2));
            }
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, wait);
            if (FCloseRequested.load())
                RaiseAborted();
            if (rc < 0) {
                // An interrupted poll keeps waiting; any other poll error ends the wait and counts
                // as this endpoint's error.
                err = errno == EINTR ? EINPROGRESS : errno;
                continue;
            }
            if (rc == 0)
                continue; // the deadline check above ends the wait
            socklen_t len = sizeof err;
            // SO_ERROR gives the connect's outcome: 0 is success, and any other value
            // (ECONNREFUSED, say) moves on to the next endpoint.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
        // The deadline is shared by all endpoints, so once it has passed no further endpoint is
        // tried.
        if (timedOut)
            break;
        if (err == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            RememberPeer();
            return;
        }
        lastError = err;
    }
    CloseNow();
    if (timedOut)
        throw EConnectTimeout(Format("Connect to %s timed out", aTarget.c_str()));
    throw ESocketError(
        Format("Cannot connect to %s: %s", aTarget.c_str(), std::strerror(lastError)), lastError);
}

// Without a context the connection stays plain. A literal address is checked as an IP address and
// sends no SNI, since SNI carries host names only; for example fe80::1%eth0 is checked as fe80::1.
void TTransport::StartTls(const std::string& aHost, TDeadline aDeadline,
                          const std::string& aTarget) {
    if (!FCtx)
        return;
    FSsl = SSL_new(FCtx.get());
    if (FSsl == nullptr)
        throw ETlsError("Cannot start TLS: " + LastSslError());
    // Without the name or address set the certificate's chain alone would be checked, so a
    // check that cannot be set fails the open. A scope ("%lo") is no part of the address.
    boost::system::error_code ec;
    asio::ip::address literal = asio::ip::make_address(aHost, ec);
    bool checkSet;
    if (!ec) {
        if (literal.is_v6()) {
            asio::ip::address_v6 v6 = literal.to_v6();
            v6.scope_id(0);
            literal = v6;
        }
        checkSet =
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), literal.to_string().c_str()) == 1;
    } else {
        checkSet = SSL_set1_host(FSsl, aHost.c_str()) == 1;
        SSL_set_tlsext_host_name(FSsl, aHost.c_str());
    }
    if (!checkSet) {
        ERR_clear_error();
        CloseNow();
        throw ETlsError(Format("Cannot check the certificate of %s", aTarget.c_str()));
    }
    SSL_set_connect_state(FSsl);
    Handshake(aDeadline, aTarget);
}

// The peer's address names the connection in handshake errors.
void TTransport::AcceptTls(TDeadline aDeadline) {
    if (!FCtx)
        return;
    FSsl = SSL_new(FCtx.get());
    if (FSsl == nullptr)
        throw ETlsError("Cannot start TLS: " + LastSslError());
    SSL_set_accept_state(FSsl);
    Handshake(aDeadline, FPeerIP);
}

// The same BIO, owned by the SSL from here on, serves both directions. Each round re-arms the
// timeouts; WANT_READ or WANT_WRITE means the BIO's wait ended without progress, so the loop goes
// round again until Arm raises at the deadline. Any other failure is described from OpenSSL's
// queue or errno, with the verify result appended. A server lingers so that its alert can reach
// the client, and the socket is then closed.
void TTransport::Handshake(TDeadline aDeadline, const std::string& aTarget) {
    BIO* bio = BIO_new(TSocketBio::Method());
    if (bio == nullptr) {
        CloseNow();
        throw ETlsError("Cannot start TLS: " + LastSslError());
    }
    BIO_set_data(bio, this);
    SSL_set_bio(FSsl, bio, bio);
    for (;;) {
        try {
            Arm(SO_RCVTIMEO, FRecvTimeoutMs, aDeadline, "TLS handshake");
            Arm(SO_SNDTIMEO, FSendTimeoutMs, aDeadline, "TLS handshake");
        } catch (const EReadTimeout&) {
            throw ETlsError(Format("TLS handshake with %s failed: timed out", aTarget.c_str()));
        }
        ERR_clear_error();
        errno = 0;
        const int r = SSL_do_handshake(FSsl);
        if (r == 1) {
            FTlsUp = true;
            return;
        }
        const int err = SSL_get_error(FSsl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            continue;
        // errno is captured at once, before later calls can change it.
        const int sysErr = errno;
        if (FCloseRequested.load())
            RaiseAborted();
        std::string why;
        if (ERR_peek_error() != 0) {
            const unsigned long e = ERR_get_error();
            const char* reason = ERR_reason_error_string(e);
            why = reason != nullptr ? reason : LastSslError();
        } else {
            why = sysErr != 0 ? std::strerror(sysErr) : "connection closed by the peer";
        }
        ERR_clear_error();
        // A failed certificate check adds its reason, for example an expired certificate.
        const long v = SSL_get_verify_result(FSsl);
        if (v != X509_V_OK)
            why += std::string(" (") + X509_verify_cert_error_string(v) + ")";
        if (SSL_is_server(FSsl) == 1)
            LingerAfterAlert();
        CloseNow();
        throw ETlsError(Format("TLS handshake with %s failed: %s", aTarget.c_str(), why.c_str()));
    }
}

// Drains whatever the client sends for at most 200 ms in all, stopping early when the peer closes,
// an error occurs or nothing arrives in time; the caller then closes.
void TTransport::LingerAfterAlert() noexcept {
    // The client may already be sending: a close with its bytes unread would reset the
    // connection and hide the alert that says why. Let it read the alert first.
    ShutdownSend();
    const TDeadline until = DeadlineIn(200);
    char buf[1024];
    for (;;) {
        const int64_t left = until - MonotonicMs();
        if (left <= 0)
            break;
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0 || ::recv(FFd, buf, sizeof buf, 0) <= 0)
            break;
    }
}

// Returns at least one byte, or 0 at the end: a clean close_notify, a FIN, or a TLS stream cut
// short, in which case FEndCut is set. It raises on errors, on the deadline and on a requested
// close; OnReceived sees only the decrypted bytes.
size_t TTransport::ReadSome(char* aBuffer, size_t aSize, TDeadline aDeadline) {
    for (;;) {
        Arm(SO_RCVTIMEO, FRecvTimeoutMs, aDeadline, "Read");
        ssize_t n;
        if (FSsl != nullptr) {
            ERR_clear_error();
            errno = 0;
            const int r =
                SSL_read(FSsl, aBuffer, static_cast<int>(std::min<size_t>(aSize, INT_MAX)));
            if (r <= 0) {
                const int sysErr = errno;
                switch (SSL_get_error(FSsl, r)) {
                case SSL_ERROR_WANT_READ:
                case SSL_ERROR_WANT_WRITE:
                    continue; // the socket's timeout ticked: the deadline is checked again
                case SSL_ERROR_ZERO_RETURN:
                    n = 0;
                    break;
                // SSL_ERROR_SYSCALL with errno 0 is an end without close_notify, treated as a cut
                // end.
                case SSL_ERROR_SYSCALL:
                    if (WouldBlock(sysErr))
                        continue;
                    if (sysErr != 0)
                        RaiseSysError(sysErr, "Read");
                    n = 0;
                    FEndCut = true;
                    FTlsUp = false;
                    break;
                default:
                    // A connection cut without close_notify ends like a close; whoever
                    // frames the data decides whether it came whole (EndWasCut).
                    if (const unsigned long e = ERR_peek_error();
                        ERR_GET_LIB(e) != ERR_LIB_SSL ||
                        ERR_GET_REASON(e) != SSL_R_UNEXPECTED_EOF_WHILE_READING)
                        RaiseTlsError("Read");
                    ERR_clear_error();
                    n = 0;
                    FEndCut = true;
                    FTlsUp = false;
                }
            } else {
                n = r;
            }
        } else {
            n = ::recv(FFd, aBuffer, aSize, 0);
            if (n > 0)
                FConsumed += static_cast<uint64_t>(n);
            if (n < 0) {
                const int e = errno;
                if (WouldBlock(e))
                    continue;
                RaiseSysError(e, "Read");
            }
        }
        // The shutdown done by RequestClose shows up as an end, so it is reported as this side's
        // close and not as the peer's.
        if (n == 0) {
            if (FCloseRequested.load())
                RaiseAborted();
            return 0;
        }
        if (OnReceived)
            OnReceived(std::string_view(aBuffer, static_cast<size_t>(n)));
        return static_cast<size_t>(n);
    }
}

// Writes every byte or raises; OnSent is called once, with the whole data, only after all of it
// has gone.
void TTransport::WriteAll(std::string_view aData, TDeadline aDeadline) {
    size_t done = 0;
    while (done < aData.size()) {
        Arm(SO_SNDTIMEO, FSendTimeoutMs, aDeadline, "Write");
        const size_t left = aData.size() - done;
        if (FSsl != nullptr) {
            ERR_clear_error();
            errno = 0;
            const int r = SSL_write(FSsl, aData.data() + done,
                                    static_cast<int>(std::min<size_t>(left, INT_MAX)));
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            const int sysErr = errno;
            switch (SSL_get_error(FSsl, r)) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                continue;
            case SSL_ERROR_SYSCALL:
                if (WouldBlock(sysErr))
                    continue;
                // Both Raise calls throw, so no TLS case ever falls through to the plain send
                // below.
                RaiseSysError(sysErr, "Write");
            default:
                RaiseTlsError("Write");
            }
        }
        const ssize_t n = ::send(FFd, aData.data() + done, left, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int e = errno;
        if (n < 0 && WouldBlock(e))
            continue;
        // A send that writes nothing is treated as a peer that has gone (EPIPE), which reports as
        // a graceful close.
        RaiseSysError(n == 0 ? EPIPE : e, "Write");
    }
    if (OnSent)
        OnSent(aData);
}

// Checks without blocking whether the connection is unfit for another request: true when it is
// closed, a close was asked for, decrypted data is waiting, or the peer sent data, its end or an
// error.
bool TTransport::Stale() {
    if (FFd < 0 || FCloseRequested.load())
        return true;
    if (Buffered())
        return true;
    pollfd p{FFd, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, 0);
    if (n == 0)
        return false;
    if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0)
        return true;
    if (FSsl == nullptr)
        return true; // data nobody asked for
    // Under TLS the pending bytes may be records that carry no data (TLS 1.3 session
    // tickets): let the TLS layer take what has arrived; only data, a close or an error
    // make the connection stale.
    FRecvFlags = MSG_DONTWAIT;
    char c;
    ERR_clear_error();
    const int r = SSL_read(FSsl, &c, 1);
    const int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(FSsl, r);
    ERR_clear_error();
    FRecvFlags = 0;
    // After a failure FTlsUp is cleared, so SendTlsClose will not try to send close_notify.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL)
        FTlsUp = false; // no close_notify after a failure
    return err != SSL_ERROR_WANT_READ;
}

// True when OpenSSL holds bytes already taken off the socket, processed or not.
bool TTransport::Buffered() const noexcept {
    return FSsl != nullptr && SSL_has_pending(FSsl) == 1;
}

// Safe to call from other threads because it works under the descriptor lock. Failed is set for a
// closed or errored socket, and SendEnded when the peer has shut down its sending side. Arrived
// counts the peer's bytes from TCP_INFO when asked, or when the end was seen, less one for the
// FIN: 120 data bytes plus a FIN give 121, and Arrived is 120.
TTransport::TLook TTransport::Look(bool aCount) const noexcept {
    TLook look;
    std::lock_guard<std::mutex> g(FFdLock);
    if (FFd < 0) {
        look.Failed = true;
        return look;
    }
    // The end first: an end that comes after the look at it counts as a byte arrived, which
    // errs towards a connection that is still busy.
    pollfd p{FFd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) {
        look.Failed = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        look.SendEnded = (p.revents & POLLRDHUP) != 0;
    }
    uint64_t received = 0;
    // When the system does not report the count, Arrived keeps its default.
    if ((aCount || look.SendEnded) && SocketBytesReceived(FFd, received))
        look.Arrived = received - (look.SendEnded && received > 0 ? 1 : 0); // the end counts one
    return look;
}

} // namespace kavu_http
