// inquire_link through TKAVUClient::Transact against the real test server (its window
// offscreen with both panes, "&Dump all" off), beside the same engine against the protocol
// tests' fake platform; bare keep-alive clients posting beside the session (each answered by
// the gate, since the session belongs to the engine's connection), one and eight at once; the
// server process's resident size after 10,000 and 200,000 requests; busy keep-alive clients
// from one address, as many as its share of the connections and past it, with the requests
// they lost and the connections refused at once; busy pollers holding every slot from two
// addresses beside a user who connects from a third; and the resident size before and after
// bursts of sixty large requests at once from a few addresses.
//
// The benchmarks run on a thread of their own while the main thread runs the window's
// message loop, as the program does: the panes are fed and drawn meanwhile.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/AuxProj.h"
#include "platform/gui/Application.h"
#include "protocol/KAVUClient.h"
#include "protocol/bench/BenchMain.h"
#include "protocol/tests/FakePlatform.h"
#include "testserver/KAVUServerFrm.h"

using namespace kavutest;

namespace {

constexpr int kBareClients = 8;

TMemIniFile* gIni = nullptr;
TForm1* gForm = nullptr;

// An engine opened against a platform at aAddress; its OnBusyChanged, set before, publishes
// its callback port during the open.
void OpenEngine(TKAVUClient& aClient, const std::string& aAddress,
                const std::string& aLocalIP = "") {
    aClient.Params().SetValue("XA_IP_XA_GP", aLocalIP);
    aClient.SetHTTPReadTimeout(5000);
    aClient.SetGPHTTPConnectionTimeout(5000);
    aClient.Params().SetValue("GP_IP_XA_GP", aAddress);
    aClient.Params().SetValue("GP_PATH", "/gw");
    aClient.Params().SetValue("XA_IP_GP_XA", "127.0.0.1:0");
    aClient.Params().SetValue("XA_PATH", "/cb");
    aClient.Params().SetValue("USER", "bench");
    aClient.Params().SetValue("PASSWORD", "bench");
    aClient.Open();
    aClient.OnBusyChanged = nullptr;
}

std::string ServerAddress() {
    return "127.0.0.1:" + std::to_string(gForm->HTTPServer().ActiveBindings().at(0).Port);
}

// An engine opened against the test server from aLocalIP; its open tells the server where
// its callback server listens.
void OpenAgainstServer(TKAVUClient& aClient, const std::string& aLocalIP = "") {
    PublishCallbackPort(aClient,
                        [](const std::string& a) { gIni->WriteString("KAVU", "XA_IP_GP_XA", a); });
    OpenEngine(aClient, ServerAddress(), aLocalIP);
}

struct TWorld {
    TCallbackPort FakeCallback;
    TFakePlatform Fake;
    TComponentPtr<TKAVUClient> FakeEngine{new TKAVUClient(nullptr)};
    TComponentPtr<TKAVUClient> ServerEngine{new TKAVUClient(nullptr)};
    std::vector<TComponentPtr<TIdHTTP>> Bare;
    std::string ServerUrl;

    TWorld() {
        Fake.Record = false;
        FakeCallback.Follow(Fake, *FakeEngine);
        Fake.Start();
        OpenEngine(*FakeEngine, Fake.Address());

        ServerUrl = "http://" + ServerAddress() + "/gw";
        OpenAgainstServer(*ServerEngine);

        // Set up as the engine sets up its own client; they post beside the engine's session.
        for (int i = 0; i < kBareClients; ++i) {
            Bare.emplace_back(new TKAVUHTTP(nullptr));
            TIdHTTPRequest& rq = Bare.back()->Request();
            rq.SetContentType(KAVUContentType);
            rq.SetAccept("text/xml");
            rq.SetAcceptCharset("utf-8");
            rq.SetUserAgent(KAVUServerSoftware);
            Bare.back()->SetReadTimeout(5000);
        }
    }
};

TWorld* gWorld = nullptr;

bool InquireLink(TKAVUClient& aClient) {
    TKAVUXML msg;
    msg.Command = "inquire_link";
    aClient.Transact(msg, true);
    return msg.Command == "inq_rsp";
}

void RunEngine(benchmark::State& state, TKAVUClient& aClient) {
    for (auto _ : state) {
        if (!InquireLink(aClient)) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineAgainstFakePlatform(benchmark::State& state) {
    RunEngine(state, *gWorld->FakeEngine);
}
void BM_EngineAgainstServer(benchmark::State& state) {
    RunEngine(state, *gWorld->ServerEngine);
}

// Each thread posts on a client of its own, kept across runs; the gate answers each, on
// another connection than the session's.
void BM_BareClientsAgainstServer(benchmark::State& state) {
    TKAVUXML msg;
    msg.Command = "inquire_link";
    const std::string body = msg.Data();
    TIdHTTP& http = *gWorld->Bare.at(static_cast<size_t>(state.thread_index()));
    for (auto _ : state) {
        const std::string answer = http.Post(gWorld->ServerUrl, body);
        if (answer.find("<err_code>2</err_code>") == std::string::npos) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Resident size after 10,000 and after 200,000 requests (the panes keep 100 lines each).
void BM_ServerMemory(benchmark::State& state) {
    for (auto _ : state) {
        TKAVUClient& c = *gWorld->ServerEngine;
        auto inquire = [&](int aCount) {
            for (int i = 0; i < aCount; ++i)
                if (!InquireLink(c)) {
                    state.SkipWithError("unexpected answer");
                    return false;
                }
            return true;
        };
        if (!inquire(10000))
            break;
        const double at10k = ResidentMB();
        if (!inquire(190000))
            break;
        const double at200k = ResidentMB();
        state.counters["rss_10k_MB"] = at10k;
        state.counters["rss_200k_MB"] = at200k;
        state.counters["growth_MB"] = at200k - at10k;
    }
}

// Many short repetitions, run interleaved (see main), so that a drift of a shared machine
// hits all alike; the summary compares medians.
BENCHMARK(BM_EngineAgainstFakePlatform)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_EngineAgainstServer)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_BareClientsAgainstServer)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(9)
    ->Threads(1)
    ->Threads(kBareClients);
BENCHMARK(BM_ServerMemory)->UseRealTime()->Iterations(1)->Repetitions(1);

// ---------------------------------------------------------------------------
// Raw clients: plain blocking sockets, so that the clients cost next to nothing beside the
// server and each can tell an answer from a connection the server closed.

constexpr int kRawWaitS = 30; // bounds only a broken run

// An answer as a raw client reads it.
struct TRawAnswer {
    int Status = 0;        // 0: the connection ended, or the wait passed, before a whole answer
    bool TimedOut = false; // with Status 0: the wait passed (else the server closed first)
    bool Close = false;    // the answer ends the connection
};

class TRawConnection {
public:
    TRawConnection() = default;
    ~TRawConnection() { Close(); }
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    // Connects from aLocalIP (a loopback address; the port is chosen with the connect) to
    // 127.0.0.1:aPort; false when it cannot.
    bool Open(uint16_t aPort, const char* aLocalIP) {
        Close();
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FFd < 0)
            return false;
        const int one = 1;
        ::setsockopt(FFd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval wait{kRawWaitS, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(aPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::inet_pton(AF_INET, aLocalIP, &local.sin_addr) != 1 ||
            ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(FFd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            Close();
            return false;
        }
        return true;
    }
    bool IsOpen() const noexcept { return FFd >= 0; }
    void Close() noexcept {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
        FIn.clear();
    }

    // Writes aData straight from the caller's buffer; false when the connection failed
    // meanwhile (an answer, a refusal, may have come all the same).
    bool Send(const std::string& aData) {
        for (size_t done = 0; done < aData.size();) {
            const ssize_t n = ::send(FFd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one whole answer: its head and as many body bytes as it states.
    TRawAnswer ReadAnswer() {
        TRawAnswer a;
        size_t headEnd;
        while ((headEnd = FIn.find("\r\n\r\n")) == std::string::npos)
            if (!Receive(a))
                return a;
        std::string head = FIn.substr(0, headEnd + 2);
        for (char& c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t length = head.find("\r\ncontent-length:");
        const size_t whole =
            headEnd + 4 +
            (length == std::string::npos ? 0
                                         : std::strtoul(head.c_str() + length + 17, nullptr, 10));
        while (FIn.size() < whole)
            if (!Receive(a))
                return a;
        FIn.erase(0, whole);
        a.Status = head.rfind("http/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : -1;
        a.Close = a.Status <= 0 || head.find("\r\nconnection: close\r\n") != std::string::npos;
        return a;
    }

private:
    bool Receive(TRawAnswer& aAnswer) {
        char buf[16384];
        ssize_t n;
        do
            n = ::recv(FFd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            FIn.append(buf, static_cast<size_t>(n));
            return true;
        }
        aAnswer.TimedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return false;
    }

    int FFd = -1;
    std::string FIn;
};

// A POST of a body of aBodySize bytes to the listener's path; the server keeps only a
// connection that asks for it.
std::string PostHead(size_t aBodySize, bool aClose) {
    return "POST /gw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(KAVUContentType) +
           "\r\nConnection: " + (aClose ? "close" : "keep-alive") +
           "\r\nContent-Length: " + std::to_string(aBodySize) + "\r\n\r\n";
}

// inquire_link as one keep-alive request, head and body.
std::string InquireRequest() {
    TKAVUXML msg;
    msg.Command = "inquire_link";
    const std::string body = msg.Data();
    return PostHead(body.size(), false) + body;
}

// Whether a connection that had aServed answers before ended at aAnswer as a server that is
// full ends a newcomer: before the answer to its first request, by the server's close.
bool ClosedAtOnce(const TRawAnswer& aAnswer, bool aServed) {
    return aAnswer.Status == 0 && !aServed && !aAnswer.TimedOut;
}

// What became of requests. A request lost got no answer on a connection that the server had
// answered before, or that it left waiting; a connection refused at once is no lost request.
struct TRequestCounts {
    long Answered = 0, Lost = 0, RefusedAtOnce = 0, Other = 0;

    // Counts aAnswer to a request on a connection that had aServed answers before; true when
    // the connection may go on.
    bool Count(const TRawAnswer& aAnswer, bool aServed) {
        if (aAnswer.Status != 0) {
            ++(aAnswer.Status == 200 ? Answered : Other);
            return !aAnswer.Close;
        }
        ++(ClosedAtOnce(aAnswer, aServed) ? RefusedAtOnce : Lost);
        return false;
    }
    void Add(const TRequestCounts& aOther) {
        Answered += aOther.Answered;
        Lost += aOther.Lost;
        RefusedAtOnce += aOther.RefusedAtOnce;
        Other += aOther.Other;
    }
};

// ---------------------------------------------------------------------------
// Busy keep-alive connections from one address, within its share and past it

constexpr int kShare = kServerMaxConnections / 2; // the listener's connections from one address
constexpr int kBusyClients = 60;
// How long the busy clients post: KAVU_BENCH_BUSY_S seconds, 8 unless set.
std::chrono::seconds BusyTime() {
    const char* s = std::getenv("KAVU_BENCH_BUSY_S");
    const int seconds = s != nullptr ? std::atoi(s) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 8);
}
constexpr auto kRefusedPause = std::chrono::milliseconds(50);
// Apart from the session's and the bare clients' 127.0.0.1.
const char* const kBusyAddress = "127.0.0.2";

struct TBusyResult {
    TRequestCounts Counts;
    double Seconds = 0;
};
std::map<int, TBusyResult> gBusy; // by clients; the benchmarks' thread only

using TClock = std::chrono::steady_clock;

// A client posting aRequest on a keep-alive connection of its own from aFrom, one after
// another, until aDone says so. Refused at once, it connects again after a pause; having
// lost a request, at once.
TRequestCounts PollBusy(uint16_t aPort, const char* aFrom, const std::string& aRequest,
                        const std::function<bool()>& aDone) {
    TRequestCounts mine;
    TRawConnection c;
    bool served = false;
    while (!aDone()) {
        if (!c.IsOpen()) {
            served = false;
            if (!c.Open(aPort, aFrom)) {
                ++mine.RefusedAtOnce;
                std::this_thread::sleep_for(kRefusedPause);
                continue;
            }
        }
        c.Send(aRequest);
        const TRawAnswer a = c.ReadAnswer();
        if (!mine.Count(a, served)) {
            c.Close();
            if (ClosedAtOnce(a, served))
                std::this_thread::sleep_for(kRefusedPause);
            continue;
        }
        served = true;
    }
    return mine;
}

// Pollers from the addresses given, all at once, until Stop.
class TPollers {
public:
    TPollers(const std::vector<const char*>& aFrom) {
        const std::string request = InquireRequest();
        const uint16_t port = gForm->HTTPServer().ActiveBindings().at(0).Port;
        for (const char* from : aFrom)
            FThreads.emplace_back([this, request, port, from] {
                try {
                    const TRequestCounts mine =
                        PollBusy(port, from, request, [this] { return FDone.load(); });
                    std::lock_guard<std::mutex> g(FLock);
                    FCounts.Add(mine);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "a poller failed: %s\n", e.what());
                }
            });
    }
    ~TPollers() { Stop(); }
    TPollers(const TPollers&) = delete;
    TPollers& operator=(const TPollers&) = delete;
    // Ends them; what became of their requests.
    TRequestCounts Stop() {
        FDone.store(true);
        for (std::thread& t : FThreads)
            if (t.joinable())
                t.join();
        std::lock_guard<std::mutex> g(FLock);
        return FCounts;
    }

private:
    std::atomic<bool> FDone{false};
    std::mutex FLock;
    TRequestCounts FCounts;
    std::vector<std::thread> FThreads;
};

// state.range(0) clients from one address, each on a keep-alive connection of its own,
// posting inquire_link one after another for kBusyTime.
void BM_ServerBusyKeepAlive(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const TClock::time_point start = TClock::now(), end = start + BusyTime();
        TBusyResult r;
        {
            TPollers pollers(std::vector<const char*>(static_cast<size_t>(clients), kBusyAddress));
            std::this_thread::sleep_for(end - TClock::now());
            r.Counts = pollers.Stop();
        }
        r.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
        state.counters["answered_per_s"] = static_cast<double>(r.Counts.Answered) / r.Seconds;
        state.counters["lost"] = static_cast<double>(r.Counts.Lost);
        state.counters["refused_at_once"] = static_cast<double>(r.Counts.RefusedAtOnce);
        gBusy[clients] = r;
    }
}
BENCHMARK(BM_ServerBusyKeepAlive)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Arg(kShare)
    ->Arg(kBusyClients);

// ---------------------------------------------------------------------------
// Busy pollers of two addresses, each holding its share, and a user at a third

constexpr int kFairInquiries = 1000;
const char* const kUserAddress = "127.0.0.4";

constexpr int kFairTries = 20;

struct TFairResult {
    bool Open = false;  // the user's hello was answered and its session opened
    int Tries = 0;      // opens tried until then
    double OpenMs = 0;  // how long its open took, its tries together
    long Inquiries = 0; // of kFairInquiries answered on its session
    TRequestCounts Pollers;
};
std::optional<TFairResult> gFair; // the benchmarks' thread only

// kShare pollers from each of two addresses hold every slot, busy; the user at a third opens
// its session (its hello on a new connection), then posts inquire_link on it. The engine of
// the other benchmarks closes its session first, and opens it again at the end.
void BM_ServerFairShare(benchmark::State& state) {
    for (auto _ : state) {
        for (auto& http : gWorld->Bare)
            http->Disconnect();
        gWorld->ServerEngine->Close();
        TFairResult r;
        {
            std::vector<const char*> from(kShare, "127.0.0.2");
            from.insert(from.end(), kShare, "127.0.0.3");
            TPollers pollers(from);
            const TClock::time_point by = TClock::now() + std::chrono::seconds(kRawWaitS);
            while (gForm->HTTPServer().ConnectionCount() < kServerMaxConnections &&
                   TClock::now() < by)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            TComponentPtr<TKAVUClient> user(new TKAVUClient(nullptr));
            const TClock::time_point start = TClock::now();
            // A hello finds no slot while every connection of the others has its next request
            // arrived already: the user tries again.
            for (; !r.Open && r.Tries < kFairTries; ++r.Tries) {
                if (r.Tries > 0)
                    std::this_thread::sleep_for(kRefusedPause);
                try {
                    OpenAgainstServer(*user, kUserAddress);
                    r.Open = user->Active();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "the user's open failed: %s\n", e.what());
                }
            }
            r.OpenMs = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
            for (int i = 0; r.Open && i < kFairInquiries; ++i) {
                try {
                    r.Inquiries += InquireLink(*user) ? 1 : 0;
                } catch (const std::exception&) {
                }
            }
            if (user->Active())
                user->Close();
            r.Pollers = pollers.Stop();
        }
        OpenAgainstServer(*gWorld->ServerEngine);
        state.counters["user_open_ms"] = r.OpenMs;
        state.counters["user_tries"] = r.Tries;
        state.counters["pollers_lost"] = static_cast<double>(r.Pollers.Lost);
        gFair = r;
    }
}
BENCHMARK(BM_ServerFairShare)->UseRealTime()->Iterations(1)->Repetitions(1);

// ---------------------------------------------------------------------------
// Bursts of large bodies

constexpr int kLargeClients = 60;
constexpr int kLargeBursts = 3;
// The clients of a burst come from this many addresses (127.0.0.10 and on), each within its
// share.
constexpr int kLargeAddresses = 3;
static_assert(kLargeClients <= kLargeAddresses * kShare);

struct TLargeResult {
    // The large requests answered 200 and 413, the connections refused at once, the large
    // requests left unanswered, and other answers.
    long Served = 0, Refused = 0, RefusedAtOnce = 0, Unanswered = 0, Other = 0;
    double Before = 0, AfterFirst = 0, After = 0; // resident MB
};
std::map<int64_t, TLargeResult> gLarge; // by body size; the benchmarks' thread only

// Resident size before and after kLargeBursts bursts of kLargeClients requests at once,
// each with a body of state.range(0) bytes, each on a connection of its own. Each connection
// has inquire_link answered first: so its large request, if left unanswered, is told apart
// from a connection refused at once.
void BM_ServerLargeBodies(benchmark::State& state) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<message command=\"inquire_link\">\r\n<pad>" +
                             std::string(static_cast<size_t>(state.range(0)), 'x') +
                             "</pad>\r\n</message>";
    const std::string head = PostHead(body.size(), true);
    const std::string inquire = InquireRequest();
    const uint16_t port = gForm->HTTPServer().ActiveBindings().at(0).Port;
    std::vector<std::string> addresses;
    for (int i = 0; i < kLargeAddresses; ++i)
        addresses.push_back("127.0.0." + std::to_string(10 + i));
    for (auto _ : state) {
        // The bare clients' idle connections go, so that the bursts and the session fit in
        // the listener's connections.
        for (auto& http : gWorld->Bare)
            http->Disconnect();
        TLargeResult r;
        r.Before = ResidentMB();
        std::mutex lock;
        for (int burst = 0; burst < kLargeBursts; ++burst) {
            std::vector<std::thread> clients;
            for (int i = 0; i < kLargeClients; ++i)
                clients.emplace_back(
                    [&, from = addresses[static_cast<size_t>(i % kLargeAddresses)].c_str()] {
                        TRequestCounts first, large;
                        long refused = 0;
                        TRawConnection c;
                        if (!c.Open(port, from)) {
                            ++first.RefusedAtOnce;
                        } else {
                            c.Send(inquire);
                            if (first.Count(c.ReadAnswer(), false)) {
                                // A refusal may come while the body is still being sent: the
                                // answer is read anyway.
                                if (c.Send(head))
                                    c.Send(body);
                                const TRawAnswer a = c.ReadAnswer();
                                if (a.Status == 413)
                                    ++refused;
                                else
                                    large.Count(a, true);
                            }
                        }
                        std::lock_guard<std::mutex> g(lock);
                        r.Served += large.Answered;
                        r.Refused += refused;
                        r.RefusedAtOnce += first.RefusedAtOnce;
                        r.Unanswered += first.Lost + large.Lost;
                        r.Other += first.Other + large.Other;
                    });
            for (std::thread& c : clients)
                c.join();
            if (burst == 0)
                r.AfterFirst = ResidentMB();
        }
        r.After = ResidentMB();
        state.counters["rss_before_MB"] = r.Before;
        state.counters["rss_after_MB"] = r.After;
        gLarge[state.range(0)] = r;
    }
}
BENCHMARK(BM_ServerLargeBodies)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1)
    ->Arg(64 << 10)
    ->Arg(1000000)  // within the listener's bound of one body
    ->Arg(8000000); // within the HTTP layer's default bound of one body

} // namespace

int main(int argc, char** argv) {
    if (!InitializeInterleaved(argc, argv))
        return 1;

    TMemIniFile ini("/nonexistent-kavu-bench/KAVUServer.INI"); // never written
    ini.WriteString("KAVU", "GP_IP_XA_GP", "127.0.0.1:0");
    ini.WriteString("KAVU", "GP_PATH", "/gw");
    ini.WriteString("KAVU", "XA_PATH", "/cb");
    ini.WriteString("KAVU", "User", "bench");
    ini.WriteString("KAVU", "Password", "bench");
    gIni = &ini;
    IniFile = &ini;

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0); // the window as the run command starts it
    TApplication app(argc, argv);
    // A listener that cannot start says why and ends the bench, instead of waiting on a box.
    ReportBoxesOnErrorOutputWhenOffscreen();
    TMedianReporter reporter;
    {
        TForm1 form;
        gForm = &form;
        form.show();
        form.Enabled->setChecked(true);
        if (!form.HTTPServer().Active()) {
            std::fprintf(stderr, "the server did not start\n");
            return 1;
        }
        std::exception_ptr failure;
        std::thread runner([&] {
            try {
                auto world = std::make_unique<TWorld>();
                gWorld = world.get();
                benchmark::RunSpecifiedBenchmarks(&reporter);
                gWorld = nullptr;
            } catch (...) {
                failure = std::current_exception();
            }
            QueueCall(nullptr, [] { Application()->Terminate(); });
        });
        app.Run();
        runner.join();
        gForm = nullptr;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "benchmark failed: %s\n", e.what());
                return 1;
            }
        }
    }
    IniFile = nullptr;

    auto rate = [&](const std::string& aName, int aThreads = 1) {
        return reporter.Counter(aName, "items_per_second", aThreads);
    };
    const double fake = rate("BM_EngineAgainstFakePlatform");
    const double server = rate("BM_EngineAgainstServer");
    if (fake > 0 && server > 0)
        std::printf("engine against the server: %.0f requests/s, against the fake platform: %.0f "
                    "requests/s, ratio %.2f (target >= 0.7)\n",
                    server, fake, server / fake);
    const std::string bare = "BM_BareClientsAgainstServer";
    const double one = rate(bare), eight = rate(bare, kBareClients);
    if (one > 0 && eight > 0)
        std::printf("bare clients beside the session: 1 at once %.0f requests/s, %d at once %.0f "
                    "requests/s, ratio %.2f (target >= 2)\n",
                    one, kBareClients, eight, eight / one);
    auto memory = reporter.Once.find("BM_ServerMemory/1");
    if (memory != reporter.Once.end())
        std::printf("resident size after 10,000 requests %.1f MB, after 200,000 %.1f MB, growth "
                    "%.1f MB (target <= 20)\n",
                    memory->second["rss_10k_MB"].value, memory->second["rss_200k_MB"].value,
                    memory->second["growth_MB"].value);
    auto within = gBusy.find(kShare), past = gBusy.find(kBusyClients);
    if (within != gBusy.end())
        std::printf("busy keep-alive clients within the share of one address (%d at once): %ld "
                    "requests answered, %ld lost, %ld connections refused at once (target 0 and "
                    "0)\n",
                    kShare, within->second.Counts.Answered, within->second.Counts.Lost,
                    within->second.Counts.RefusedAtOnce);
    if (within != gBusy.end() && past != gBusy.end()) {
        const TBusyResult &a = within->second, &b = past->second;
        const double rateA = static_cast<double>(a.Counts.Answered) / a.Seconds;
        const double rateB = static_cast<double>(b.Counts.Answered) / b.Seconds;
        std::printf("busy keep-alive clients from one address for %lld s: %d at once %.0f "
                    "requests/s, %d at once %.0f requests/s, ratio %.2f; requests lost %ld and %ld "
                    "(target 0), connections refused at once %ld and %ld, other answers %ld and "
                    "%ld\n",
                    static_cast<long long>(BusyTime().count()), kShare, rateA, kBusyClients, rateB,
                    rateA > 0 ? rateB / rateA : 0.0, a.Counts.Lost, b.Counts.Lost,
                    a.Counts.RefusedAtOnce, b.Counts.RefusedAtOnce, a.Counts.Other, b.Counts.Other);
    }
    if (gFair)
        std::printf("%d busy pollers from each of two addresses and a user at a third: the user's "
                    "session %s at try %d in %.0f ms, %ld of %d inquire_link answered on it; the "
                    "pollers' requests answered %ld, lost %ld (only a poller over its fair part "
                    "loses one, whose bytes had not arrived), connections refused at once %ld\n",
                    kShare, gFair->Open ? "opened" : "NOT opened", gFair->Tries, gFair->OpenMs,
                    gFair->Inquiries, kFairInquiries, gFair->Pollers.Answered, gFair->Pollers.Lost,
                    gFair->Pollers.RefusedAtOnce);
    for (const auto& [size, r] : gLarge)
        std::printf("%d bursts of %d requests of %lld bytes at once from %d addresses: %ld served, "
                    "%ld refused 413, %ld connections refused at once, %ld unanswered (target 0), "
                    "%ld other; resident size %.1f MB before, %.1f MB after the first, %.1f MB "
                    "after all\n",
                    kLargeBursts, kLargeClients, static_cast<long long>(size), kLargeAddresses,
                    r.Served, r.Refused, r.RefusedAtOnce, r.Unanswered, r.Other, r.Before,
                    r.AfterFirst, r.After);
    benchmark::Shutdown();
    return 0;
}
