// The client program against the test server through TCP relays that can freeze a
// connection, as a proxy that hangs while keeping both of its sockets open: the client's
// link check fails, it logs in again, and the server's stale session ends at once instead of
// refusing every new hello for ever; with the callback connection frozen too, the next
// session opens a callback connection of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/KAVUClntF.h"
#include "client/dm_KAVU.h"
#include "endtoend/tests/BothPrograms.h"
#include "framework/AuxProj.h"
#include "framework/term/tests/PaneSupport.h"
#include "platform/gui/Application.h"
#include "platform/http/tests/TestSupport.h"
#include "platform/protect/tests/TestConfigHome.h"
#include "testserver/KAVUServerFrm.h"
#include "ui_KAVUClntF.h"

namespace {

using endtoend::Shown;
using panetest::LinesOf;

// Upper bound of every wait: the client's own timeouts below are a few seconds at most.
constexpr int kWaitMs = 30000;

// A relay on 127.0.0.1 (port of the system's choice) to 127.0.0.1:aTarget (or the port
// SetTarget gave last): each connection it accepts gets one of its own to the target, and
// bytes go both ways as they come. A
// frozen pair forwards nothing more, nor the end of either side, and both of its sockets stay
// open until the relay is freed. One thread serves every pair.
class TFreezingRelay {
public:
    explicit TFreezingRelay(uint16_t aTarget) : FTarget(aTarget) {
        FListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(FListener, 16) != 0 || pipe(FWake) != 0)
            throw std::runtime_error("the relay cannot listen");
        socklen_t len = sizeof a;
        getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Run(); });
    }
    ~TFreezingRelay() {
        FStop.store(true);
        Wake();
        FThread.join();
        for (const TPair& p : FPairs) {
            close(p.Fd[0]);
            close(p.Fd[1]);
        }
        close(FListener);
        close(FWake[0]);
        close(FWake[1]);
    }
    TFreezingRelay(const TFreezingRelay&) = delete;
    TFreezingRelay& operator=(const TFreezingRelay&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
    // The target of connections accepted from now on.
    void SetTarget(uint16_t aTarget) { FTarget.store(aTarget); }

    // Freezes the pairs open now; connections accepted later are relayed as before. Nothing
    // more passes a frozen pair once this has returned. Answers how many it froze.
    int FreezeOpen() {
        std::lock_guard<std::mutex> g(FLock);
        int n = 0;
        for (TPair& p : FPairs)
            if (!p.Frozen) {
                p.Frozen = true;
                ++n;
            }
        Wake();
        return n;
    }
    // The frozen pairs, each still holding both sockets.
    int Frozen() const {
        std::lock_guard<std::mutex> g(FLock);
        return static_cast<int>(
            std::count_if(FPairs.begin(), FPairs.end(), [](const TPair& p) { return p.Frozen; }));
    }

private:
    struct TPair {
        int Fd[2]; // the accepted side, the side to the target
        bool Frozen = false;
    };

    static sockaddr_in Loopback(uint16_t aPort) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(aPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void Wake() {
        const char c = 0;
        (void)!write(FWake[1], &c, 1);
    }
    static bool SendAll(int aFd, const char* aData, ssize_t aSize) {
        while (aSize > 0) {
            const ssize_t n = send(aFd, aData, static_cast<size_t>(aSize), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            aData += n;
            aSize -= n;
        }
        return true;
    }

    void Accept() {
        const int in = accept(FListener, nullptr, nullptr);
        if (in < 0)
            return;
        const int out = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(FTarget.load());
        if (out < 0 || connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(in);
            if (out >= 0)
                close(out);
            return;
        }
        std::lock_guard<std::mutex> g(FLock);
        FPairs.push_back({{in, out}});
    }

    // Moves what one side has to the other; false when the pair has ended.
    bool Forward(const TPair& aPair, int aFrom) {
        char buf[65536];
        const ssize_t n = recv(aPair.Fd[aFrom], buf, sizeof buf, 0);
        return n > 0 && SendAll(aPair.Fd[1 - aFrom], buf, n);
    }

    void Run() {
        while (!FStop.load()) {
            std::vector<pollfd> fds = {{FWake[0], POLLIN, 0}, {FListener, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> g(FLock);
                for (const TPair& p : FPairs)
                    if (!p.Frozen)
                        for (int fd : p.Fd)
                            fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents) {
                char c[64];
                (void)!read(FWake[0], c, sizeof c);
            }
            if (fds[1].revents)
                Accept();
            std::lock_guard<std::mutex> g(FLock);
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                auto p = std::find_if(FPairs.begin(), FPairs.end(), [&](const TPair& q) {
                    return q.Fd[0] == fds[i].fd || q.Fd[1] == fds[i].fd;
                });
                // Ended by its other side meanwhile, or frozen since the poll began.
                if (p == FPairs.end() || p->Frozen)
                    continue;
                if (!Forward(*p, p->Fd[0] == fds[i].fd ? 0 : 1)) {
                    close(p->Fd[0]);
                    close(p->Fd[1]);
                    FPairs.erase(p);
                }
            }
        }
    }

    std::atomic<uint16_t> FTarget;
    uint16_t FPort = 0;
    int FListener = -1;
    int FWake[2] = {-1, -1};
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock; // FPairs
    std::vector<TPair> FPairs;
    std::thread FThread;
};

class StaleSessionTest : public endtoend::TBothProgramsTest {
protected:
    // The link is checked after InquireLinkTimeout seconds without traffic, an answer awaited
    // 2 s; a failed open is tried again after ReconnectTimeout, long enough that a second try
    // would show.
    void SetUp() override {
        std::ofstream(Dir + "/KAVU.INI", std::ios::binary)
            << "[KAVU-Client]\r\nLogFile=" << AppLogName()
            << "\r\nInquireLinkTimeout=" << InquireLinkTimeout
            << "\r\nReconnectTimeout=" << ReconnectTimeout
            << "\r\nHTTPReadTimeout=2000\r\nGPHTTPConnectionTimeout=10000\r\n"
               "[KAVU]\r\nGP_IP_XA_GP=127.0.0.1:0\r\nGP_PATH=/gw\r\nXA_IP_GP_XA=127.0.0.1:0\r\n"
               "XA_PATH=/cb\r\nUser=app\r\nPassword=secret\r\n";
        StartBoth(Dir + "/KAVU.INI");
        // The client reaches the listener through the relay from its next open on.
        Relay = std::make_unique<TFreezingRelay>(Server->HTTPServer().ActiveBindings().at(0).Port);
        IniFile->WriteString("KAVU", "GP_IP_XA_GP", Relay->Address());
    }
    void TearDown() override {
        TBothProgramsTest::TearDown();
        Relay.reset();
    }

    std::string AppLogName() const { return Dir + "/app.log"; }
    std::vector<std::string> AppLog() const { return endtoend::AppLogEntries(AppLogName()); }
    // The application log's entries from the aBefore-th on.
    std::vector<std::string> AppLogSince(size_t aBefore) const {
        const std::vector<std::string> l = AppLog();
        return std::vector<std::string>(l.begin() + static_cast<ptrdiff_t>(aBefore), l.end());
    }
    // The lines of aPane after the line aMark (none before it is there).
    static std::vector<std::string> After(const TTerminal& aPane, const std::string& aMark) {
        const std::vector<std::string> l = LinesOf(aPane);
        const auto mark = std::find(l.begin(), l.end(), aMark);
        return std::vector<std::string>(mark == l.end() ? mark : mark + 1, l.end());
    }
    int Count(const std::vector<std::string>& aLines, const std::string& aLine) const {
        return static_cast<int>(std::count(aLines.begin(), aLines.end(), aLine));
    }

    // Seconds.
    int InquireLinkTimeout = 1;
    int ReconnectTimeout = 5;
    TTestConfigHome Home;
    const std::string Dir = Home.Dir();
    std::unique_ptr<TFreezingRelay> Relay;
};

TEST_F(StaleSessionTest, AClientWhoseLinkFrozeGetsInAgainAtOnce) {
    const std::string connecting = "Connecting to KAVU " + Relay->Address();
    KAVUForm->Form().ConnectButton->click();
    ASSERT_TRUE(KAVUDM->KAVUClient->Active()) << Shown(AppLog());
    ASSERT_TRUE(Server->SessionOpen());
    ASSERT_TRUE(ProcessMessagesUntil([&] { return Count(AppLog(), "Connected") == 1; }, kWaitMs));
    // The server's upper pane from here on: after the lines queued so far.
    Server->Log->AddLine("mark");
    ASSERT_TRUE(ProcessMessagesUntil(
        [&] {
            const std::vector<std::string> l = LinesOf(*Server->Log);
            return !l.empty() && l.back() == "mark";
        },
        kWaitMs));
    auto served = [&] { return After(*Server->Log, "mark"); };

    // The relay hangs on the request connection: the server's end of it stays open.
    ASSERT_EQ(Relay->FreezeOpen(), 1);
    const size_t before = AppLog().size();
    auto added = [&] { return AppLogSince(before); };
    // The link check fails and the client closes and opens its session again. It is
    // refused a login while the server still holds the stale session; the end of that
    // refused connection ends it, so the client gets in without waiting for reconnect after
    // reconnect: at most one open fails (when the server has not yet seen that end), and
    // the next comes one reconnect delay later.
    ProcessMessagesUntil(
        [&] {
            return (KAVUDM->KAVUClient->Active() && Count(added(), "Connected") > 0) ||
                   Count(added(), connecting) > 2;
        },
        kWaitMs);
    const std::vector<std::string> log = added();
    ASSERT_TRUE(KAVUDM->KAVUClient->Active()) << Shown(log);
    EXPECT_LE(Count(log, connecting), 2) << Shown(log);
    EXPECT_EQ(Count(log, "Connected"), 1) << Shown(log);
    EXPECT_TRUE(Server->SessionOpen());
    // At the server: refused, that connection's end, then the login that got in.
    auto healed = [&] {
        const std::vector<std::string> l = served();
        auto refused = std::find(l.begin(), l.end(), " hello_rsp Already connected");
        auto ended = std::find(refused, l.end(), "Client disconnected");
        return std::find(ended, l.end(), " hello_rsp OK") != l.end();
    };
    EXPECT_TRUE(ProcessMessagesUntil(healed, kWaitMs)) << Shown(served());
    // The stale session's connection is still open at the server: it did not end it.
    EXPECT_EQ(Relay->Frozen(), 1);
    EXPECT_GE(Server->HTTPServer().ConnectionCount(), 2);
    // The new session serves requests.
    EXPECT_TRUE(KAVUDM->KAVUClient->InquireLink());
}

// The callback connection goes through a relay of its own: the server posts to the relay,
// which passes each connection on to the client's callback server of the time.
class FrozenLinkTest : public StaleSessionTest {
protected:
    FrozenLinkTest() {
        InquireLinkTimeout = 2;
        ReconnectTimeout = 3;
    }
    void SetUp() override {
        StaleSessionTest::SetUp();
        CallbackRelay = std::make_unique<TFreezingRelay>(0);
        IniFile->WriteString("KAVU", "XA_IP_GP_XA", CallbackRelay->Address());
        TKAVUClient& c = *KAVUDM->KAVUClient;
        // The client's callback server listens where the system chooses; the relay follows it.
        c.BeforeOpen = [read = c.BeforeOpen](TConnection* Sender) {
            read(Sender);
            static_cast<TKAVUClient*>(Sender)->Params().SetValue("XA_IP_GP_XA", "127.0.0.1:0");
        };
        c.OnBusyChanged = [relay = CallbackRelay.get()](TKAVUClient* Sender, bool aBusy) {
            if (!aBusy)
                return;
            const std::vector<TIdSocketHandle> b = Sender->HttpServer().ActiveBindings();
            if (!b.empty())
                relay->SetTarget(b[0].Port);
        };
    }
    void TearDown() override {
        StaleSessionTest::TearDown();
        CallbackRelay.reset();
    }
    void ExpectHealed();
    std::unique_ptr<TFreezingRelay> CallbackRelay;
};

// A link frozen both ways, as a cut network or a crashed client host leaves it: the stale
// session ends with the client's refused hello, and its callback connection with it, so that
// the next hello opens a callback connection of its own and the client is connected again.
void FrozenLinkTest::ExpectHealed() {
    KAVUForm->Form().ConnectButton->click();
    ASSERT_TRUE(KAVUDM->KAVUClient->Active()) << Shown(AppLog());
    ASSERT_TRUE(ProcessMessagesUntil([&] { return Count(AppLog(), "Connected") == 1; }, kWaitMs));
    ASSERT_EQ(Relay->FreezeOpen(), 1);
    ASSERT_EQ(CallbackRelay->FreezeOpen(), 1);
    const size_t before = AppLog().size();
    auto added = [&] { return AppLogSince(before); };
    ProcessMessagesUntil(
        [&] { return KAVUDM->KAVUClient->Active() && Count(added(), "Connected") > 0; }, kWaitMs);
    const std::vector<std::string> log = added();
    ASSERT_TRUE(KAVUDM->KAVUClient->Active()) << Shown(log);
    EXPECT_EQ(Count(log, "Connected"), 1) << Shown(log);
    EXPECT_LE(Count(log, "Connecting to KAVU " + Relay->Address()), 2) << Shown(log);
    EXPECT_TRUE(Server->SessionOpen());
    // Both frozen connections are still held open: the session healed without their end.
    EXPECT_EQ(Relay->Frozen(), 1);
    EXPECT_EQ(CallbackRelay->Frozen(), 1);

    // The new session serves the client's requests and the server's test messages.
    EXPECT_NO_THROW(KAVUDM->KAVUClient->SendSMS("+420123456789", "", "after the freeze", false, "",
                                                "", "", 0, 0, 0, 0, 0, false));
    Server->Log2->AddLine("mark");
    Server->Button6->click();
    auto answered = [&] { return After(*Server->Log2, "mark"); };
    EXPECT_TRUE(ProcessMessagesUntil(
        [&] {
            return answered() == std::vector<std::string>{"inquire_link ", "inq_rsp"};
        },
        kWaitMs))
        << Shown(answered());
}

TEST_F(FrozenLinkTest, AClientWhoseLinkFrozeBothWaysIsConnectedAgain) {
    ExpectHealed();
}

// The same while callers of two other addresses hold every connection of the server between
// them, each posting every half second: the client's hellos take their places.
TEST_F(FrozenLinkTest, AClientWhoseLinkFrozeIsConnectedAgainBesideBusyCallers) {
    const uint16_t port = Server->HTTPServer().ActiveBindings().at(0).Port;
    const std::string poll =
        httptest::RawRequest("POST", "/gw", kavutest::Wire("command=\"inquire_link\""));
    httptest::TPollers two(port, "127.0.0.2", kServerMaxConnections / 2, poll, 500);
    httptest::TPollers three(port, "127.0.0.3", kServerMaxConnections / 2, poll, 500);
    ASSERT_TRUE(ProcessMessagesUntil(
        [&] { return Server->HTTPServer().ConnectionCount() == kServerMaxConnections; }, kWaitMs));
    ExpectHealed();
}

} // namespace
