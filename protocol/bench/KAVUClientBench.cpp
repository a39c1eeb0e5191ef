// Requests per second of the engine against a loopback platform, in both directions, beside
// the floor a raw blocking-socket ping-pong of the same byte sizes sets (one client thread,
// one server thread). Request direction: inquire_link through TKAVUClient::Transact, without
// a logger and with the traffic log going to "NUL", and a bare keep-alive HTTP client posting
// the same bytes. Callback direction: a bare keep-alive poster sending "accepted" to the
// engine's callback server, whose events are bound and do nothing. The summary gives each
// rate as a share of its floor.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "protocol/KAVUClient.h"
#include "protocol/bench/BenchMain.h"
#include "protocol/tests/FakePlatform.h"

using namespace kavutest;

namespace {

// Bytes that pass through a client's connection.
struct TByteCount {
    std::atomic<size_t> Sent{0};
    std::atomic<size_t> Received{0};
    TComponentPtr<TIdConnectionIntercept> Intercept{new TIdConnectionIntercept(nullptr)};
    TByteCount() {
        Intercept->OnSend = [this](TIdConnectionIntercept*, const std::string& d) {
            Sent += d.size();
        };
        Intercept->OnReceive = [this](TIdConnectionIntercept*, const std::string& d) {
            Received += d.size();
        };
    }
};

// The floor: one thread writes aRequest bytes and reads aAnswer bytes on a blocking loopback
// socket, another reads and answers.
class TPingPong {
public:
    TPingPong(size_t aRequest, size_t aAnswer)
        : FRequest(aRequest, 'q'), FAnswer(aAnswer, 'a'), FBuffer(std::max(aRequest, aAnswer), 0) {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int s = ::accept(l, nullptr, nullptr);
        ::close(l);
        int one = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        FServer = std::thread([this, s] {
            std::string buf(FRequest.size(), 0);
            while (ReadAll(s, buf.data(), buf.size()))
                ::send(s, FAnswer.data(), FAnswer.size(), MSG_NOSIGNAL);
            ::close(s);
        });
    }
    ~TPingPong() {
        ::shutdown(FFd, SHUT_RDWR);
        FServer.join();
        ::close(FFd);
    }
    bool Exchange() {
        return ::send(FFd, FRequest.data(), FRequest.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(FRequest.size()) &&
               ReadAll(FFd, FBuffer.data(), FAnswer.size());
    }

private:
    static bool ReadAll(int aFd, char* aInto, size_t aSize) {
        size_t got = 0;
        while (got < aSize) {
            const ssize_t n = ::recv(aFd, aInto + got, aSize - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    std::string FRequest, FAnswer, FBuffer;
    int FFd = -1;
    std::thread FServer;
};

std::unique_ptr<TIdHTTP> BareClient() {
    auto http = std::make_unique<TIdHTTP>(nullptr);
    TIdHTTPRequest& rq = http->Request();
    rq.SetContentType(KAVUContentType);
    rq.SetAccept("text/xml");
    rq.SetAcceptCharset("utf-8");
    rq.SetUserAgent(KAVUServerSoftware);
    rq.SetConnection("keep-alive");
    http->SetReadTimeout(5000);
    return http;
}

struct TWorld {
    TCallbackPort Port;
    TFakePlatform Platform;
    TComponentPtr<TFileLogger> Logger{new TFileLogger(nullptr)};
    TComponentPtr<TKAVUClient> Client{new TKAVUClient(nullptr)};
    std::unique_ptr<TIdHTTP> Bare = BareClient();
    std::unique_ptr<TIdHTTP> Poster = BareClient();
    std::string RequestBody, CallbackBody, CallbackUrl;
    size_t RequestBytes = 0, AnswerBytes = 0, CallbackBytes = 0, CallbackAnswerBytes = 0;

    TWorld() {
        Platform.Record = false;
        Port.Serve(Platform);
        Platform.Start();

        Logger->SetLogFile("NUL");
        Logger->SetAutoOpen(true);
        Logger->SetLogFlags({lfDivideNames, lfDivideChannels, lfDivideStream});
        Logger->SetMaxLineLength(0);

        TKAVUClient& c = *Client;
        c.SetLogName("KAVU Client");
        c.SetHTTPReadTimeout(5000);
        c.SetGPHTTPConnectionTimeout(5000);
        // The open's busy section starts once the callback server listens.
        Port.Watch(c);
        c.OnAccepted = [](TKAVUClient*, TIdPeerThread&, TMessageId, const std::string&, int32_t) {};
        c.Params().SetValue("GP_IP_XA_GP", Platform.Address());
        c.Params().SetValue("GP_PATH", "/gw");
        c.Params().SetValue("XA_IP_GP_XA", "127.0.0.1:0");
        c.Params().SetValue("XA_PATH", "/cb");
        c.Params().SetValue("USER", "bench");
        c.Params().SetValue("PASSWORD", "bench");
        c.Open();
        c.OnBusyChanged = nullptr;
        // The bare poster takes the callback server's one slot.
        Platform.DisconnectCallback();
        CallbackUrl = "http://" + Port.Address() + "/cb";

        TKAVUXML msg;
        msg.Command = "inquire_link";
        RequestBody = msg.Data();
        CallbackBody =
            Message("accepted", {{"id", "11"}, {"msisdn", "+420777"}, {"err_code", "0"}});

        // The byte sizes of one exchange in each direction, for the floors.
        TByteCount engine;
        c.SetClientIntercept(engine.Intercept.get());
        TKAVUXML probe;
        probe.Command = "inquire_link";
        c.Transact(probe, true);
        c.SetClientIntercept(nullptr);
        RequestBytes = engine.Sent;
        AnswerBytes = engine.Received;
        TByteCount poster;
        Poster->SetIntercept(poster.Intercept.get());
        Poster->Post(CallbackUrl, CallbackBody);
        Poster->SetIntercept(nullptr);
        CallbackBytes = poster.Sent;
        CallbackAnswerBytes = poster.Received;
        // Made once, as the engine's connections are, so that all run with the threads
        // placed as they were at the start.
        Floor = std::make_unique<TPingPong>(RequestBytes, AnswerBytes);
        CallbackFloor = std::make_unique<TPingPong>(CallbackBytes, CallbackAnswerBytes);
    }
    std::unique_ptr<TPingPong> Floor, CallbackFloor;
};

TWorld* gWorld = nullptr;

void RunEngine(benchmark::State& state, TLogger* aLogger) {
    TKAVUClient& c = *gWorld->Client;
    c.SetLogger(aLogger);
    for (auto _ : state) {
        TKAVUXML msg;
        msg.Command = "inquire_link";
        c.Transact(msg, true);
        if (msg.Command != "inq_rsp") {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    c.SetLogger(nullptr);
    state.SetItemsProcessed(state.iterations());
}

void BM_EngineNoLogger(benchmark::State& state) {
    RunEngine(state, nullptr);
}
void BM_EngineLogToNul(benchmark::State& state) {
    RunEngine(state, gWorld->Logger.get());
}

void Post(benchmark::State& state, TIdHTTP& aHttp, const std::string& aUrl,
          const std::string& aBody) {
    for (auto _ : state) {
        TStringStream source(aBody), answer;
        aHttp.Post(aUrl, source, answer);
        benchmark::DoNotOptimize(answer.DataString().data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareClient(benchmark::State& state) {
    Post(state, *gWorld->Bare, "http://" + gWorld->Platform.Address() + "/gw", gWorld->RequestBody);
}

void BM_CallbackPoster(benchmark::State& state) {
    Post(state, *gWorld->Poster, gWorld->CallbackUrl, gWorld->CallbackBody);
}

void PingPong(benchmark::State& state, TPingPong& aFloor) {
    for (auto _ : state)
        if (!aFloor.Exchange()) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawPingPong(benchmark::State& state) {
    PingPong(state, *gWorld->Floor);
}
void BM_RawPingPongCallback(benchmark::State& state) {
    PingPong(state, *gWorld->CallbackFloor);
}

// Many short repetitions, run interleaved (see main), so that a drift of a shared machine
// hits all alike; the summary compares medians.
BENCHMARK(BM_RawPingPong)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_RawPingPongCallback)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_BareClient)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_EngineNoLogger)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_EngineLogToNul)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_CallbackPoster)->UseRealTime()->MinTime(0.3)->Repetitions(9);

} // namespace

int main(int argc, char** argv) {
    if (!InitializeInterleaved(argc, argv))
        return 1;
    auto world = std::make_unique<TWorld>();
    gWorld = world.get();
    std::printf("one exchange: request %zu + answer %zu bytes; callback %zu + answer %zu bytes\n",
                world->RequestBytes, world->AnswerBytes, world->CallbackBytes,
                world->CallbackAnswerBytes);
    TMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const struct {
        const char* Name;
        const char* Floor;
    } rows[] = {{"BM_BareClient", "BM_RawPingPong"},
                {"BM_EngineNoLogger", "BM_RawPingPong"},
                {"BM_EngineLogToNul", "BM_RawPingPong"},
                {"BM_CallbackPoster", "BM_RawPingPongCallback"}};
    for (const auto& r : rows) {
        const double floor = reporter.Time(r.Floor);
        const double t = reporter.Time(r.Name);
        if (floor > 0 && t > 0)
            std::printf("%s: %.0f requests/s, %.2fx the raw ping-pong (%.0f exchanges/s)\n", r.Name,
                        1e9 / t, floor / t, 1e9 / floor);
    }
    gWorld = nullptr;
    world.reset();
    benchmark::Shutdown();
    return 0;
}
