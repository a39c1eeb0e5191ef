/*
 * Test helpers for the callback and session tests. TRawSocket opens a loopback TCP connection from
 * a chosen local address and buffers what it receives, so that ReadResponse can cut one HTTP
 * answer at a time. ParseAnswer splits a raw answer into its status, headers and body, and
 * RawRequest builds the request text. TCaptureLogger records each formatted entry under a mutex
 * and wakes waiters. TSessionTest's busy hook stores the callback port in an atomic, which the
 * fake's CallbackTarget and Connect read from other threads, so OpenSession must run before
 * Connect or Serve.
 */
#include "protocol/tests/CallbackSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavutest {

// ---------------------------------------------------------------------------
// TRawSocket

TRawSocket::TRawSocket(uint16_t aPort, const std::string& aLocalIP) {
    // On any failure FFd stays -1, so Connected() is false and every later call fails at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Local port 0 lets the system choose one; binding first fixes the source address to aLocalIP,
    // so the server sees that peer IP.
    local.sin_port = 0;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(aPort);
    // Any failed step closes the descriptor before returning, so a half-set-up socket never leaks.
    if (::inet_pton(AF_INET, aLocalIP.c_str(), &local.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return;
    }
    FFd = fd;
}

TRawSocket::~TRawSocket() {
    Close();
}

void TRawSocket::Close() noexcept {
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
}

bool TRawSocket::Send(const std::string& aData) {
    size_t done = 0;
    while (FFd >= 0 && done < aData.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        ssize_t n = ::send(FFd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero or a real error ends the send; a partial send loops on the remaining bytes.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // A socket that never connected returns false here, even for empty data.
    return FFd >= 0;
}

// Reads what has come, waiting until aDeadline; false on EOF, error or timeout.
bool TRawSocket::Fill(int64_t aDeadline) {
    if (FFd < 0)
        return false;
    // The time left is recomputed on each call, so repeated Fill calls share one deadline.
    const int64_t left = aDeadline - MonotonicMs();
    if (left <= 0)
        return false;
    pollfd p{FFd, POLLIN, 0};
    // poll gives 0 on timeout and a negative value on error; both end the read.
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0)
        return false;
    char buf[16384];
    ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    FPending.append(buf, static_cast<size_t>(n));
    return true;
}

std::string TRawSocket::ReadResponse() {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    size_t end;
    // Bytes past the blank line stay in FPending and count towards the body below.
    while ((end = FPending.find("\r\n\r\n")) == std::string::npos)
        if (!Fill(deadline))
            return std::string();
    // Example: "\r\n\r\n" found at 40 gives a 44-byte head.
    const size_t headLength = end + 4;
    const THttpAnswer head = ParseAnswer(FPending.substr(0, headLength));
    // A missing or non-numeric Content-Length gives 0, so the answer is the head alone.
    const size_t length =
        static_cast<size_t>(StrToIntDef(head.Headers.Values("Content-Length"), 0));
    while (FPending.size() < headLength + length)
        if (!Fill(deadline))
            return std::string();
    // Bytes of a following answer stay in FPending for the next call.
    std::string r = FPending.substr(0, headLength + length);
    FPending.erase(0, headLength + length);
    return r;
}

bool TRawSocket::WaitClosed() {
    const int64_t deadline = MonotonicMs() + kWaitMs;
    while (FFd >= 0) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0)
            return false;
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        // Received data is discarded; only EOF or an error counts as closed.
        if (n <= 0)
            return true; // EOF or reset
    }
    return true;
}

THttpAnswer ParseAnswer(const std::string& aRaw) {
    THttpAnswer r;
    size_t end = aRaw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    // The first CR LF is at or before end, so eol is never npos here.
    size_t eol = aRaw.find("\r\n");
    r.StatusLine = aRaw.substr(0, eol);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11; a shorter line leaves Status 0.
    if (r.StatusLine.size() >= 12)
        r.Status = StrToIntDef(r.StatusLine.substr(9, 3), 0);
    // Example: eol 15 and end 40 give substr(17, 25), which keeps the last header's CR LF; with no
    // headers the block is empty.
    r.HeaderBlock = aRaw.substr(eol + 2, end + 2 - (eol + 2));
    size_t pos = eol + 2;
    // Each line is added without its CR LF; the CR LF at end always stops the search, so next is
    // found.
    while (pos < end) {
        size_t next = aRaw.find("\r\n", pos);
        r.Headers.Add(aRaw.substr(pos, next - pos));
        pos = next + 2;
    }
    // The body is everything after the blank line, without regard to Content-Length.
    r.Body = aRaw.substr(end + 4);
    return r;
}

std::string RawRequest(const std::string& aMethod, const std::string& aPath,
                       const std::string& aBody, const std::string& aContentType,
                       const std::string& aConnection) {
    std::string r = aMethod + " " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!aContentType.empty())
        r += "Content-Type: " + aContentType + "\r\n";
    if (!aConnection.empty())
        r += "Connection: " + aConnection + "\r\n";
    r += "Content-Length: " + std::to_string(aBody.size()) + "\r\n\r\n" + aBody;
    return r;
}

// ---------------------------------------------------------------------------
// TCaptureLogger

TCaptureLogger::TCaptureLogger(TComponent* AOwner) : TLogger(AOwner) {
    SetAutoOpen(true);
}

std::string TCaptureLogger::FormatText(const std::string&, uint8_t aChannel, std::string aText) {
    {
        std::lock_guard<std::mutex> g(FEntriesLock);
        // The lock is released before notify_all, so woken waiters can take it at once.
        FEntries.push_back({aChannel, aText});
    }
    FChanged.notify_all();
    return aText;
}

std::vector<TCaptureLogger::TEntry> TCaptureLogger::Entries() const {
    std::lock_guard<std::mutex> g(FEntriesLock);
    return FEntries;
}

std::string TCaptureLogger::Channels() const {
    std::string r;
    // Entries() returns a copy, so the lock is not held while the string is built.
    for (const TEntry& e : Entries())
        r += static_cast<char>(e.Channel);
    return r;
}

std::string TCaptureLogger::Text(uint8_t aChannel) const {
    for (const TEntry& e : Entries())
        if (e.Channel == aChannel)
            return e.Text;
    return std::string();
}

void TCaptureLogger::Clear() {
    std::lock_guard<std::mutex> g(FEntriesLock);
    FEntries.clear();
}

bool TCaptureLogger::WaitChannel(uint8_t aChannel) {
    std::unique_lock<std::mutex> l(FEntriesLock);
    // The predicate also sees entries logged before the call; false after kWaitMs with none on
    // aChannel.
    return FChanged.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] {
        for (const TEntry& e : FEntries)
            if (e.Channel == aChannel)
                return true;
        return false;
    });
}

// ---------------------------------------------------------------------------
// TSessionTest

void TSessionTest::OpenSession() {
    // The open's busy section begins once the callback server listens: the session thread
    // publishes the port there for the platform's threads.
    Client->OnBusyChanged = [this](TKAVUClient* Sender, bool aBusy) {
        // Only the start of a busy section with a listening server is used; the first binding's
        // port is stored.
        if (!aBusy || !Sender->HttpServer().Active())
            return;
        const std::vector<TIdSocketHandle> b = Sender->HttpServer().ActiveBindings();
        if (!b.empty())
            FCallbackPort.store(b[0].Port);
    };
    Fake.CallbackTarget = [this] { return "127.0.0.1:" + std::to_string(FCallbackPort.load()); };
    Fake.Start();
    TStringList& p = Client->Params();
    p.SetValue("GP_IP_XA_GP", Fake.Address());
    p.SetValue("GP_PATH", "/gw");
    // Port 0: the system chooses the callback port, which the hook above publishes.
    p.SetValue("XA_IP_GP_XA", "127.0.0.1:0");
    p.SetValue("XA_PATH", "/cb");
    p.SetValue("GP_IP_GP_XA", AllowedCallers);
    p.SetValue("USER", "xa");
    p.SetValue("PASSWORD", "secret");
    Client->SetHTTPReadTimeout(ReadTimeout);
    Client->SetGPHTTPConnectionTimeout(kWaitMs);
    Client->SetLogger(Logger.get());
    Client->SetLogName("KAVU");
    Client->Open();
    ASSERT_TRUE(Client->Active());
    // Drops the open's entries, so tests see only their own.
    Logger->Clear();
}

std::unique_ptr<TRawSocket> TSessionTest::Connect(const std::string& aRequest, THttpAnswer& aAnswer,
                                                  const std::string& aLocalIP) {
    // One deadline covers every attempt.
    const int64_t deadline = MonotonicMs() + kWaitMs;
    std::unique_ptr<TRawSocket> s;
    do {
        s = std::make_unique<TRawSocket>(CallbackPort(), aLocalIP);
        // continue jumps to the loop condition, so a failed attempt is retried until the deadline;
        // reassigning s closes the previous socket.
        if (!s->Connected() || !s->Send(aRequest))
            continue;
        std::string raw = s->ReadResponse();
        if (!raw.empty()) {
            aAnswer = ParseAnswer(raw);
            return s;
        }
    } while (MonotonicMs() < deadline);
    // On timeout Status is 0, and the last socket, possibly unconnected, is still returned.
    aAnswer = THttpAnswer();
    return s;
}

} // namespace kavutest
