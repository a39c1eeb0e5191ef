/*
 * Support code for HTTP client and server tests. Raw TCP clients send and read bytes by hand, and
 * can end a connection by close, reset or half-close, then check through the kernel's socket table
 * that the server's side left ESTABLISHED. A dripper keeps many raw connections stalled from one
 * background thread, and pollers repeatedly post a request while counting how many threads are
 * currently served. A throwaway PKI is generated once per process into a temporary directory, and
 * OpenSSL peers (client connections, and a server that accepts one connection at a time) use it
 * for TLS. The fixture wires a connection probe and a default echo handler into the server under
 * test.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/eventfd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace httptest {

std::string RawRequest(const std::string& aMethod, const std::string& aPath,
                       const std::string& aBody, const std::string& aContentType,
                       const std::string& aConnection) {
    std::string r = aMethod + " " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!aContentType.empty())
        r += "Content-Type: " + aContentType + "\r\n";
    if (!aConnection.empty())
        r += "Connection: " + aConnection + "\r\n";
    return r + "Content-Length: " + std::to_string(aBody.size()) + "\r\n\r\n" + aBody;
}

// Makes three chunked bodies, each holding one element exactly aSize bytes long, so aSize must be
// at least 12. For the chunk line, 4 + (aSize - 6) + 2 = aSize; for the last chunk with its
// trailer, 3 + 5 + (aSize - 12) + 4 = aSize.
std::vector<TLongChunkElement> LongChunkElements(size_t aSize) {
    const std::string line = "3;x=" + std::string(aSize - 6, 'a') + "\r\n";
    const std::string last = "0\r\nX-T: " + std::string(aSize - 12, 'a') + "\r\n\r\n";
    const std::string chunk = "3\r\nabc\r\n";
    const std::string rest = "abc\r\n0\r\n\r\n";
    // Start and End are the element's offsets in the body. The data field is what the body decodes
    // to: "abc" when the element is the first chunk, "abcabc" when a full chunk precedes it, and
    // "abc" when it is the last chunk.
    auto make = [](const char* aWhere, const std::string& aBefore, const std::string& aElement,
                   const std::string& aAfter, const char* aData) {
        return TLongChunkElement{aWhere, aBefore + aElement + aAfter, aData, aBefore.size(),
                                 aBefore.size() + aElement.size()};
    };
    return {make("first", "", line, rest, "abc"), make("middle", chunk, line, rest, "abcabc"),
            make("last", chunk, last, "", "abc")};
}

// Offsets at which to split the body: a few around the element's start, its midpoint, a few around
// its end, and the body's end. For example, the "first" element with aSize 20 has Start 0, End 20
// and a 30-byte body, giving 0..4, 10, 16..21 and 30.
std::vector<size_t> TLongChunkElement::Splits() const {
    std::vector<size_t> at;
    // The lower bound is clamped at 0 so the unsigned subtraction cannot wrap when the element
    // starts the body.
    for (size_t i = Start >= 2 ? Start - 2 : 0; i <= Start + 4; ++i)
        at.push_back(i);
    at.push_back((Start + End) / 2);
    for (size_t i = End - 4; i <= End + 1 && i < Body.size(); ++i)
        at.push_back(i);
    at.push_back(Body.size());
    return at;
}

// ---------------------------------------------------------------------------
// Raw client

TRawClient::TRawClient(uint16_t aPort, const std::string& aLocalIP) {
    // Throws std::runtime_error when the socket, bind or connect fails, closing the descriptor
    // first.
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FFd < 0)
        throw std::runtime_error("socket failed");
    // Binding a local loopback address before connecting makes the server see that address as the
    // peer, so tests can appear to come from 127.0.0.x addresses other than 127.0.0.1.
    if (!aLocalIP.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, aLocalIP.c_str(), &local.sin_addr) != 1 ||
            ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(FFd);
            throw std::runtime_error("bind failed");
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(FFd);
        throw std::runtime_error("connect failed");
    }
    // Pieces leave as they are written.
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// FFd is -1 once Close or Reset has closed the socket, so the descriptor is closed only once.
TRawClient::~TRawClient() {
    if (FFd >= 0)
        ::close(FFd);
}

namespace {

// Loops because send may accept only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// fail instead of raising SIGPIPE, and any zero or negative return gives false.
bool SendAll(int aFd, const std::string& aData) {
    size_t done = 0;
    while (done < aData.size()) {
        ssize_t n = ::send(aFd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool TRawClient::Send(const std::string& aData) {
    return SendAll(FFd, aData);
}

namespace {

// Reads what is there within the time left; false at EOF, error or timeout.
bool ReadMore(int aFd, std::string& aInto, int64_t aDeadline) {
    // One poll bounded by the time left, then a single recv of up to 16 KiB appended to aInto.
    int64_t left = aDeadline - MonotonicMs();
    if (left <= 0)
        return false;
    pollfd p{aFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
        return false;
    char buf[16384];
    ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    aInto.append(buf, static_cast<size_t>(n));
    return true;
}

} // namespace

// Reads one response within kWaitMs: first the head up to the blank line, then Content-Length
// bytes of body. Bytes past the response stay in FPending for the next call. A head without
// Content-Length is taken as having no body, and any timeout or EOF gives an empty string.
std::string TRawClient::ReadResponse() {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    size_t end;
    while ((end = FPending.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(FFd, FPending, deadline))
            return {};
    size_t length = 0;
    std::string head = FPending.substr(0, end + 4);
    std::string lower;
    for (char c : head)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The search includes the preceding CRLF, so only a header at the start of a line matches and
    // never the status line. 17 is the length of "\r\ncontent-length:", and stoul skips the spaces
    // after the colon and stops at the CR.
    size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos)
        length = std::stoul(head.substr(cl + 17));
    while (FPending.size() < head.size() + length)
        if (!ReadMore(FFd, FPending, deadline))
            return {};
    std::string r = FPending.substr(0, head.size() + length);
    FPending.erase(0, r.size());
    return r;
}

// True only when recv reports EOF or an error before the deadline. Data that arrives in the
// meantime is read and thrown away, and the wait goes on.
bool TRawClient::WaitClosed() {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    for (;;) {
        int64_t left = deadline - MonotonicMs();
        if (left <= 0)
            return false;
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
}

// Starts from the bytes left over by ReadResponse and appends until EOF. True at EOF; false on
// timeout, with aData still holding what arrived.
bool TRawClient::ReadToEnd(std::string& aData) {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    aData = std::move(FPending);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    FPending.clear();
    for (;;) {
        const int64_t left = deadline - MonotonicMs();
        pollfd p{FFd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        aData.append(buf, static_cast<size_t>(n));
    }
}

bool TRawClient::Quiet() {
    return QuietFor(0);
}

// EOF makes poll report readable, so a peer that has closed is never quiet. Buffered bytes also
// count as not quiet.
bool TRawClient::QuietFor(int aMs) {
    pollfd p{FFd, POLLIN, 0};
    return FPending.empty() && ::poll(&p, 1, aMs) == 0;
}

namespace {

// The state (TCP_ESTABLISHED and so on) of this host's IPv4 TCP socket with the own address
// aOwn and the peer's address aPeer, as the system's socket table has it: 0 when there is
// none, -1 when the table could not be asked. A connection's socket that is gone shows as its
// listener, if any.
int TcpState(const sockaddr_in& aOwn, const sockaddr_in& aPeer) {
    // Sends one SOCK_DIAG_BY_FAMILY request for the exact address and port pair and reads one
    // answer. A socket record gives its state, an NLMSG_ERROR with -ENOENT gives 0, and anything
    // else stays -1.
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    struct {
        nlmsghdr Head;
        inet_diag_req_v2 Req;
    } ask{};
    ask.Head.nlmsg_len = sizeof ask;
    ask.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.Head.nlmsg_flags = NLM_F_REQUEST;
    ask.Req.sdiag_family = AF_INET;
    ask.Req.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the socket matches whatever state it is in.
    ask.Req.idiag_states = ~0u;
    // sockaddr_in already holds the ports and addresses in network byte order, which is the order
    // inet_diag expects.
    ask.Req.id.idiag_sport = aOwn.sin_port;
    ask.Req.id.idiag_dport = aPeer.sin_port;
    ask.Req.id.idiag_src[0] = aOwn.sin_addr.s_addr;
    ask.Req.id.idiag_dst[0] = aPeer.sin_addr.s_addr;
    ask.Req.id.idiag_cookie[0] = ask.Req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    int state = -1;
    // Aligned so the buffer can be read through the nlmsghdr and payload pointers below.
    alignas(nlmsghdr) char answer[1024];
    if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
            head->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            state = static_cast<const inet_diag_msg*>(NLMSG_DATA(head))->idiag_state;
        else if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
                 head->nlmsg_type == NLMSG_ERROR &&
                 static_cast<const nlmsgerr*>(NLMSG_DATA(head))->error == -ENOENT)
            state = 0;
    }
    ::close(fd);
    return state;
}

} // namespace

bool TRawClient::Close() {
    return End(kClose);
}

bool TRawClient::Reset() {
    return End(kReset);
}

bool TRawClient::HalfClose() {
    return End(kHalfClose);
}

// Both addresses are read before the socket may be closed, because they cannot be asked
// afterwards. The server's socket is then looked up with the roles swapped: the server's address
// as its own and ours as its peer.
bool TRawClient::End(TEnd aHow) {
    sockaddr_in own{}, server{};
    socklen_t length = sizeof own;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&own), &length);
    length = sizeof server;
    ::getpeername(FFd, reinterpret_cast<sockaddr*>(&server), &length);
    // A half-close sends FIN but keeps the descriptor open for reading what the server still
    // sends.
    if (aHow == kHalfClose) {
        ::shutdown(FFd, SHUT_WR);
    } else {
        if (aHow == kReset) {
            // Linger on with a zero timeout makes close send RST instead of FIN.
            linger l{1, 0};
            ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(FFd);
        FFd = -1;
    }
    // The server's socket leaves ESTABLISHED as its system takes a FIN, and is gone at a reset.
    // A system whose table cannot be asked fails the wait rather than pass it unseen.
    int state;
    // state keeps the last lookup's value. A table that cannot be asked (-1) also ends the wait,
    // since it differs from ESTABLISHED, and the second test then gives false. A socket that is
    // gone (0) gives true.
    return WaitUntil([&] { return (state = TcpState(server, own)) != TCP_ESTABLISHED; }) &&
           state >= 0;
}

// ---------------------------------------------------------------------------
// Dripper

const std::string kHandshakeRecordStart("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc", 9);

// Opens aCount raw connections, optionally sending aStart on each, before the feeding thread
// starts. A failed connect therefore throws out of the constructor without a thread to join. FOpen
// counts the connections not yet seen closed.
TDripper::TDripper(uint16_t aPort, int aCount, const std::string& aStart, int aPaceMs,
                   const std::string& aLocalIP)
    : FPaceMs(aPaceMs) {
    for (int i = 0; i < aCount; ++i) {
        FConns.push_back(std::make_unique<TRawClient>(aPort, aLocalIP));
        if (!aStart.empty())
            FConns.back()->Send(aStart);
    }
    FOpen = aCount;
    FThread = std::thread([this] { Feed(); });
}

// FStop is set under the lock so Feed's wait predicate cannot miss it. The connections close when
// FConns is destroyed after the join.
TDripper::~TDripper() {
    {
        std::lock_guard<std::mutex> g(FLock);
        FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
}

// Holds the lock except while waiting. In each round, every live connection that has received
// bytes or EOF, or whose paced one-byte send failed, is dropped and uncounted. Waiters in Open and
// WaitAllClosed are then notified.
void TDripper::Feed() {
    std::unique_lock<std::mutex> l(FLock);
    for (;;) {
        for (auto& c : FConns) {
            // Anything from the other side (its end, or an alert before it) closes it here.
            if (c && (!c->Quiet() || (FPaceMs > 0 && !c->Send("\x01")))) {
                c.reset();
                --FOpen;
            }
        }
        FChanged.notify_all();
        // The pace of the caller; with none, only a look now and then for the end.
        if (FChanged.wait_for(l, std::chrono::milliseconds(FPaceMs > 0 ? FPaceMs : 50),
                              [&] { return FStop; }))
            return;
    }
}

int TDripper::Open() {
    std::lock_guard<std::mutex> g(FLock);
    return FOpen;
}

// True if every connection has been seen closed within aMs.
bool TDripper::WaitAllClosed(int aMs) {
    std::unique_lock<std::mutex> l(FLock);
    return FChanged.wait_for(l, std::chrono::milliseconds(aMs), [&] { return FOpen == 0; });
}

// ---------------------------------------------------------------------------
// Pollers

TPollers::TPollers(uint16_t aPort, const std::string& aLocalIP, int aCount, std::string aRequest,
                   int aPaceMs)
    : FPort(aPort), FLocalIP(aLocalIP), FRequest(std::move(aRequest)), FPaceMs(aPaceMs) {
    // Each thread runs Poll. An exception becomes a test failure instead of escaping the thread,
    // which would terminate the program.
    for (int i = 0; i < aCount; ++i)
        FThreads.emplace_back([this] {
            try {
                Poll();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "a poller failed: " << e.what();
            }
        });
}

TPollers::~TPollers() {
    {
        std::lock_guard<std::mutex> g(FLock);
        FStop = true;
    }
    FStopped.notify_all();
    for (std::thread& t : FThreads)
        t.join();
}

// Each thread keeps one connection and reuses it while requests are answered with 200. FServed
// changes only when this thread's outcome changes, so a thread adds at most 1 to it. For example,
// served then refused gives -1, and served again gives +1.
void TPollers::Poll() {
    std::unique_ptr<TRawClient> c;
    bool served = false;
    std::unique_lock<std::mutex> l(FLock);
    while (!FStop) {
        // The lock is released during network I/O so other pollers and the destructor are not held
        // up.
        l.unlock();
        try {
            if (!c)
                c = std::make_unique<TRawClient>(FPort, FLocalIP);
            const bool answered = c->Send(FRequest) && c->ReadResponse().find("HTTP/1.1 200 ") == 0;
            if (answered != served)
                FServed += answered ? 1 : -1;
            served = answered;
            if (!answered)
                c.reset();
        } catch (const std::exception&) {
            // The connection is dropped after any failure, so the next round connects anew.
            c.reset(); // the connect failed: tried again at the next post
        }
        l.lock();
        // The caller's pace.
        FStopped.wait_for(l, std::chrono::milliseconds(FPaceMs), [&] { return FStop; });
    }
    // A stopping thread withdraws its own count, so FServed returns to 0 once all threads have
    // stopped.
    if (served)
        --FServed;
}

// ---------------------------------------------------------------------------
// Certificates

namespace {

// Deleters that let std::unique_ptr free OpenSSL keys and certificates.
struct TKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TCertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

// Turns a failed OpenSSL step into std::runtime_error prefixed "OpenSSL: ".
void Check(bool aOk, const char* aWhat) {
    if (!aOk)
        throw std::runtime_error(std::string("OpenSSL: ") + aWhat);
}

// A fresh P-256 elliptic-curve key.
TKey NewKey() {
    TKey k(EVP_EC_gen("P-256"));
    Check(k != nullptr, "key");
    return k;
}

// Builds an extension from its config text. The context links issuer and subject so that "hash"
// and "keyid" can be computed. X509_add_ext stores its own copy, so the built extension is freed
// here.
void AddExt(X509* aCert, X509* aIssuer, int aNid, const char* aValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue);
    Check(ext != nullptr, "extension");
    X509_add_ext(aCert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Host certificates serve both as server and as client, and name IP 127.0.0.1.
enum class TKind { Ca, Server, Client, Host };

// With no issuer the certificate is self-signed: the issuer name is its own subject and it is
// signed with its own key. The static serial gives each certificate made in the process a distinct
// number.
TCert MakeCert(EVP_PKEY* aKey, const char* aCN, TKind aKind, X509* aIssuer, EVP_PKEY* aIssuerKey) {
    static long serial = 1;
    TCert c(X509_new());
    Check(c != nullptr, "cert");
    // Version value 2 means an X.509 v3 certificate, which is needed for extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
    // Valid from one hour before now until one day after, so small clock differences do not
    // matter.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
    X509_set_pubkey(c.get(), aKey);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(aCN), -1, -1, 0);
    X509* issuer = aIssuer ? aIssuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(issuer));
    // The subject key identifier is added first, so that an issued certificate's "keyid" authority
    // identifier can be taken from the issuer's.
    AddExt(c.get(), issuer, NID_subject_key_identifier, "hash");
    switch (aKind) {
    case TKind::Ca:
        AddExt(c.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(c.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case TKind::Server:
        AddExt(c.get(), issuer, NID_authority_key_identifier, "keyid");
        AddExt(c.get(), issuer, NID_basic_constraints, "CA:FALSE");
        AddExt(c.get(), issuer, NID_ext_key_usage, "serverAuth");
        AddExt(c.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1");
        break;
    case TKind::Client:
        AddExt(c.get(), issuer, NID_authority_key_identifier, "keyid");
        AddExt(c.get(), issuer, NID_basic_constraints, "CA:FALSE");
        AddExt(c.get(), issuer, NID_ext_key_usage, "clientAuth");
        break;
    case TKind::Host:
        AddExt(c.get(), issuer, NID_authority_key_identifier, "keyid");
        AddExt(c.get(), issuer, NID_basic_constraints, "CA:FALSE");
        AddExt(c.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
        AddExt(c.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1");
        break;
    }
    Check(X509_sign(c.get(), aIssuerKey ? aIssuerKey : aKey, EVP_sha256()) > 0, "sign");
    return c;
}

// Writes the certificate when one is given, otherwise the private key, encrypted with AES-256-CBC
// only when a pass phrase is given. The file is closed before the check, so a failed write still
// releases it.
void WritePem(const std::string& aFile, X509* aCert, EVP_PKEY* aKey,
              const char* aPassPhrase = nullptr) {
    FILE* f = std::fopen(aFile.c_str(), "w");
    Check(f != nullptr, "file");
    const EVP_CIPHER* cipher = aPassPhrase ? EVP_aes_256_cbc() : nullptr;
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(aPassPhrase));
    const int passLength = aPassPhrase ? static_cast<int>(std::strlen(aPassPhrase)) : 0;
    bool ok = aCert
                  ? PEM_write_X509(f, aCert) == 1
                  : PEM_write_PrivateKey(f, aKey, cipher, pass, passLength, nullptr, nullptr) == 1;
    std::fclose(f);
    Check(ok, "pem");
}

} // namespace

// mkdtemp gives each process its own directory. One CA issues the server, client and host
// certificates, and an unrelated second CA serves as the wrong root.
TTestPki::TTestPki() {
    char tmpl[] = "/tmp/kavu-http-pki-XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    FDir = tmpl;
    TKey caKey = NewKey();
    TCert ca = MakeCert(caKey.get(), "Test Root", TKind::Ca, nullptr, nullptr);
    TKey otherKey = NewKey();
    TCert other = MakeCert(otherKey.get(), "Other Root", TKind::Ca, nullptr, nullptr);
    TKey serverKey = NewKey();
    TCert server = MakeCert(serverKey.get(), "127.0.0.1", TKind::Server, ca.get(), caKey.get());
    TKey clientKey = NewKey();
    TCert client = MakeCert(clientKey.get(), "Test Client", TKind::Client, ca.get(), caKey.get());
    TKey hostKey = NewKey();
    TCert host = MakeCert(hostKey.get(), "127.0.0.1", TKind::Host, ca.get(), caKey.get());

    CaCert = FDir + "/ca.pem";
    OtherCaCert = FDir + "/other-ca.pem";
    ServerCert = FDir + "/server.pem";
    ServerKey = FDir + "/server-key.pem";
    ClientCert = FDir + "/client.pem";
    ClientKey = FDir + "/client-key.pem";
    HostCert = FDir + "/host.pem";
    HostKey = FDir + "/host-key.pem";
    WritePem(CaCert, ca.get(), nullptr);
    WritePem(OtherCaCert, other.get(), nullptr);
    WritePem(ServerCert, server.get(), nullptr);
    WritePem(ServerKey, nullptr, serverKey.get());
    WritePem(ClientCert, client.get(), nullptr);
    WritePem(ClientKey, nullptr, clientKey.get());
    WritePem(HostCert, host.get(), nullptr);
    WritePem(HostKey, nullptr, hostKey.get());
    ProtectedKey = FDir + "/protected-key.pem";
    // The client's key again, this time encrypted with a pass phrase, so ProtectedKey pairs with
    // ClientCert.
    WritePem(ProtectedKey, nullptr, clientKey.get(), "secret");
}

TTestPki::~TTestPki() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in the destructor.
    std::filesystem::remove_all(FDir, ec);
}

// Binding to ::1 with port 0 succeeds only where the system has an IPv6 loopback address.
bool HasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return bound;
}

// Built on first use and shared by all tests; the directory is removed when the program exits.
const TTestPki& Pki() {
    static TTestPki pki;
    return pki;
}

// ---------------------------------------------------------------------------
// Test peers made with OpenSSL directly

namespace {

// TLS 1.2 is the lowest version. The cipher list sets only TLS 1.2 suites, since TLS 1.3 suites
// are configured separately in OpenSSL. Peers verify nothing, so they accept any certificate, and
// a peer server never asks for a client certificate.
SSL_CTX* PeerContext(const TTlsPeerOptions& aOptions, bool aServer) {
    SSL_CTX* c = SSL_CTX_new(aServer ? TLS_server_method() : TLS_client_method());
    Check(c != nullptr, "context");
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    if (aOptions.MaxVersion != 0)
        SSL_CTX_set_max_proto_version(c, aOptions.MaxVersion);
    if (!aOptions.Ciphers.empty())
        Check(SSL_CTX_set_cipher_list(c, aOptions.Ciphers.c_str()) == 1, "ciphers");
    if (!aOptions.CertFile.empty()) {
        Check(SSL_CTX_use_certificate_file(c, aOptions.CertFile.c_str(), SSL_FILETYPE_PEM) == 1,
              "certificate");
        Check(SSL_CTX_use_PrivateKey_file(c, aOptions.KeyFile.c_str(), SSL_FILETYPE_PEM) == 1,
              "key");
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // The flag is reached through the SSL object's app data, which the client constructor points
    // at FCertificateAsked. Returning 0 sends no certificate.
    if (!aServer)
        // Called only when the server asks for a certificate and none is set.
        SSL_CTX_set_client_cert_cb(c, [](SSL* aSsl, X509**, EVP_PKEY**) {
            *static_cast<bool*>(SSL_get_app_data(aSsl)) = true;
            return 0;
        });
    return c;
}

// Takes the first queued error and clears the rest. An empty queue means the socket ended without
// an OpenSSL error, reported as "connection closed".
std::string SslErrorText() {
    char buf[256];
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "connection closed";
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// OpenSSL writes a test peer's socket without MSG_NOSIGNAL: a write to a connection the
// other side has closed would end the test program with SIGPIPE. The signal is held back
// in this thread while the guard lives and then dropped, so that it never hides one that
// the components under test would raise.
class TNoSigPipe {
public:
    // Notes whether SIGPIPE was already pending before blocking it in this thread, so the
    // destructor can tell a SIGPIPE raised while the guard lived.
    TNoSigPipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&FPendingBefore);
        pthread_sigmask(SIG_BLOCK, &pipe, &FOldMask);
    }
    ~TNoSigPipe() {
        sigset_t pending;
        sigpending(&pending);
        // Only a SIGPIPE that became pending while the guard lived is taken off. A zero timeout
        // makes sigtimedwait return at once, and the old mask is then restored.
        if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&FPendingBefore, SIGPIPE) == 0) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec none{0, 0};
            sigtimedwait(&pipe, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
    }
    TNoSigPipe(const TNoSigPipe&) = delete;
    TNoSigPipe& operator=(const TNoSigPipe&) = delete;

private:
    sigset_t FPendingBefore;
    sigset_t FOldMask;
};

// Reads and writes on the socket give up after kWaitMs rounded down to whole seconds, so a silent
// peer cannot block a test forever.
void SetTimeouts(int aFd) {
    timeval tv{kWaitMs / 1000, 0};
    ::setsockopt(aFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(aFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

// Only a failed socket call throws. A failed bind, connect or handshake is left in Error so tests
// can assert on it, and a null aTls gives a plain TCP connection.
TPeerConn::TPeerConn(uint16_t aPort, const TTlsPeerOptions* aTls, const std::string& aLocalIP) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    Check(FFd >= 0, "socket");
    SetTimeouts(FFd);
    if (!aLocalIP.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, aLocalIP.c_str(), &local.sin_addr) != 1 ||
            ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            Error = "bind failed";
            return;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Error = "connect failed";
        return;
    }
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (aTls == nullptr)
        return;
    // The context is owned by this connection and freed in the destructor.
    FOwnCtx = PeerContext(*aTls, false);
    FSsl = SSL_new(FOwnCtx);
    SSL_set_app_data(FSsl, &FCertificateAsked);
    SSL_set_fd(FSsl, FFd);
    // SSL_set_session takes its own reference, so the caller still frees the session it passed.
    if (aTls->Session != nullptr)
        SSL_set_session(FSsl, aTls->Session);
    // Cleared so that SslErrorText reports this handshake's error and not an older one.
    ERR_clear_error();
    TNoSigPipe quiet;
    if (SSL_connect(FSsl) != 1)
        Error = SslErrorText();
}

// Takes ownership of an accepted socket and runs the server side of the handshake. The context
// belongs to the TPeerServer, and a null context leaves the connection as plain TCP.
TPeerConn::TPeerConn(int aFd, SSL_CTX* aCtx) : FFd(aFd) {
    SetTimeouts(FFd);
    int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (aCtx == nullptr)
        return;
    FSsl = SSL_new(aCtx);
    SSL_set_fd(FSsl, FFd);
    ERR_clear_error();
    TNoSigPipe quiet;
    if (SSL_accept(FSsl) != 1)
        Error = SslErrorText();
}

// close_notify is sent only after a successful handshake and without waiting for the peer's. The
// guard covers a peer that has already closed.
TPeerConn::~TPeerConn() {
    if (FSsl != nullptr) {
        TNoSigPipe quiet;
        if (Error.empty())
            SSL_shutdown(FSsl);
        SSL_free(FSsl);
    }
    if (FOwnCtx != nullptr)
        SSL_CTX_free(FOwnCtx);
    if (FFd >= 0)
        ::close(FFd);
}

// True only when every byte was written, through TLS when a session exists and by SendAll
// otherwise.
bool TPeerConn::Send(const std::string& aData) {
    TNoSigPipe quiet;
    if (FSsl != nullptr)
        return SSL_write(FSsl, aData.data(), static_cast<int>(aData.size())) ==
               static_cast<int>(aData.size());
    return SendAll(FFd, aData);
}

// The deadline is checked only before the read; the read itself may block up to the socket
// timeout. errno is saved first because later calls may change it. A TLS close_notify sets
// FCleanEnd, and an expired receive timeout sets FReadTimedOut.
bool TPeerConn::ReadMore(std::string& aInto, int64_t aDeadline) {
    FReadTimedOut = false;
    if (MonotonicMs() >= aDeadline)
        return false;
    char buf[16384];
    TNoSigPipe quiet; // a read may answer a TLS message
    const int n = FSsl != nullptr ? SSL_read(FSsl, buf, sizeof buf)
                                  : static_cast<int>(::recv(FFd, buf, sizeof buf, 0));
    if (n <= 0) {
        const int sysErr = errno;
        if (FSsl != nullptr) {
            const int err = SSL_get_error(FSsl, n);
            FCleanEnd = err == SSL_ERROR_ZERO_RETURN;
            FReadTimedOut = err == SSL_ERROR_WANT_READ;
        } else {
            FReadTimedOut = n < 0 && (sysErr == EAGAIN || sysErr == EWOULDBLOCK);
        }
        ERR_clear_error();
        return false;
    }
    aInto.append(buf, static_cast<size_t>(n));
    return true;
}

// Reads one message the same way as TRawClient::ReadResponse, leaving any extra bytes in FPending.
std::string TPeerConn::ReadMessage() {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    size_t end;
    while ((end = FPending.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(FPending, deadline))
            return {};
    std::string lower;
    for (char c : FPending.substr(0, end))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    const size_t cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos)
        length = std::stoul(FPending.substr(cl + 17));
    while (FPending.size() < end + 4 + length)
        if (!ReadMore(FPending, deadline))
            return {};
    std::string r = FPending.substr(0, end + 4 + length);
    FPending.erase(0, r.size());
    return r;
}

bool TPeerConn::WaitData(int aMs) {
    const int64_t deadline = MonotonicMs() + aMs;
    // Each read waits at most the socket's timeout (kWaitMs); one that found nothing yet is
    // repeated until the deadline.
    while (FPending.empty())
        if (!ReadMore(FPending, deadline) && !FReadTimedOut)
            return false;
    return true;
}

// Reads and discards until a read fails. True if that happened before the deadline, whether by
// EOF, close_notify or reset.
bool TPeerConn::WaitClosed() {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    std::string ignored;
    while (ReadMore(ignored, deadline)) {
    }
    return MonotonicMs() < deadline;
}

// Frees the TLS state without sending close_notify, then shuts the TCP connection both ways. The
// peer sees the connection end with no TLS close, and the destructor, with FSsl null, sends none
// later.
void TPeerConn::Cut() {
    if (FSsl != nullptr) {
        SSL_free(FSsl);
        FSsl = nullptr;
    }
    ::shutdown(FFd, SHUT_RDWR);
}

// True when the handshake resumed the session set through TTlsPeerOptions::Session.
bool TPeerConn::Reused() const {
    return FSsl != nullptr && SSL_session_reused(FSsl) == 1;
}

std::string TPeerConn::Cipher() const {
    return FSsl != nullptr ? SSL_get_cipher_name(FSsl) : "";
}

// Returns a new reference that the caller must free with SSL_SESSION_free. Under TLS 1.3 the
// session comes from a ticket sent after the handshake, so it is usable only once a read has
// processed it.
SSL_SESSION* TPeerConn::TakeSession() const {
    return FSsl != nullptr ? SSL_get1_session(FSsl) : nullptr;
}

// Listens on a loopback port that the system chooses, found through getsockname, with a backlog of
// 8. The eventfd lets the destructor wake the accept loop.
TPeerServer::TPeerServer(TScript aScript, const TTlsPeerOptions* aTls) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    Check(FFd >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    Check(::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FFd, 8) == 0 &&
              ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
          "listen");
    FPort = ntohs(a.sin_port);
    FStopFd = ::eventfd(0, 0);
    if (aTls != nullptr)
        FCtx = PeerContext(*aTls, true);
    // Connections are served one at a time on this thread: the next is accepted only after the
    // script returns and the connection object closes its socket.
    FThread = std::thread([this, script = std::move(aScript)] {
        for (;;) {
            pollfd p[2] = {{FFd, POLLIN, 0}, {FStopFd, POLLIN, 0}};
            // A poll failure or the stop signal ends the thread.
            if (::poll(p, 2, -1) < 0 || p[1].revents != 0)
                return;
            const int c = ::accept(FFd, nullptr, nullptr);
            if (c < 0)
                continue;
            TPeerConn conn(c, FCtx);
            // A connection whose handshake failed is closed without running the script.
            if (conn.Error.empty())
                script(conn);
        }
    });
}

// Writing to the eventfd wakes the poll; the join still waits for a running script to return.
TPeerServer::~TPeerServer() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FStopFd, &one, sizeof one);
    FThread.join();
    ::close(FFd);
    ::close(FStopFd);
    if (FCtx != nullptr)
        SSL_CTX_free(FCtx);
}

// ---------------------------------------------------------------------------

void TServerProbe::Attach(TIdHTTPServer& aServer) {
    // Replaces any earlier connect and disconnect handlers. Peer addresses are recorded under
    // Lock, and the counters and events let tests wait for connects and disconnects.
    aServer.OnConnect = [this](TIdPeerThread& AThread) {
        {
            std::lock_guard<std::mutex> g(Lock);
            Peers.push_back(AThread.PeerIP());
        }
        ++Connects;
        ConnectSeen.SetEvent();
    };
    aServer.OnDisconnect = [this](TIdPeerThread&) {
        ++Disconnects;
        DisconnectSeen.SetEvent();
    };
}

// The client's timeouts are kWaitMs, so a server that hangs fails the test rather than stalling
// it. OnDisconnected counts each client disconnect in ClientDisconnects.
void THttpFixture::SetUp() {
    Server->SetKeepAlive(true);
    Server->SetServerSoftware("Test server 1.0");
    Client->Request().SetContentType("text/xml charset=utf-8");
    Client->Request().SetAccept("text/xml");
    Client->Request().SetAcceptCharset("utf-8");
    Client->Request().SetUserAgent("Test agent");
    Client->Request().SetConnection("keep-alive");
    Client->SetReadTimeout(kWaitMs);
    Client->SetConnectTimeout(kWaitMs);
    Client->OnDisconnected = [this](TObject*) { ++ClientDisconnects; };
}

// The default binding is added only when the test has added none, so bindings set up before this
// call are kept. The probe is attached here, before Start.
void THttpFixture::StartServer() {
    if (Server->BindingCount() == 0)
        Server->AddBinding("127.0.0.1", 0);
    Probe.Attach(*Server);
    // Every request is counted, then passed to PeerHandler if set. A set Handler answers it;
    // otherwise the body is echoed back with an "echo:" prefix.
    Server->OnCommandGet = [this](TIdPeerThread& AThread, TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo) {
        ++Probe.Requests;
        if (PeerHandler)
            PeerHandler(AThread, ARequestInfo);
        if (Handler) {
            Handler(ARequestInfo, AResponseInfo);
            return;
        }
        AResponseInfo.SetContentType("text/plain");
        AResponseInfo.SetContentText("echo:" + ARequestInfo.Body());
    };
    Server->Start();
}

// Valid only after Start. at throws std::out_of_range when there is no such active binding.
uint16_t THttpFixture::Port(int aBinding) const {
    return Server->ActiveBindings().at(static_cast<size_t>(aBinding)).Port;
}

std::string THttpFixture::Url(const std::string& aPath, int aBinding) const {
    return "http://127.0.0.1:" + std::to_string(Port(aBinding)) + aPath;
}

std::string THttpFixture::TlsUrl(const std::string& aPath) const {
    return "https://127.0.0.1:" + std::to_string(Port()) + aPath;
}

} // namespace httptest
