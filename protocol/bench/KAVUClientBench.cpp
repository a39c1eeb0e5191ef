// inquire_link through TKAVUClient::Transact, without a logger and with the client's traffic
// log going to "NUL", against a bare keep-alive client posting the same bytes to the same
// in-process platform. The summary gives each engine rate as a share of the bare one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/KAVUClient.h"
#include "protocol/bench/BenchMain.h"
#include "protocol/tests/FakePlatform.h"

using namespace kavutest;

namespace {

struct TWorld {
    std::mutex Lock;
    std::string CallbackAddress;
    TFakePlatform Platform;
    TComponentPtr<TFileLogger> Logger{new TFileLogger(nullptr)};
    TComponentPtr<TKAVUClient> Client{new TKAVUClient(nullptr)};
    TComponentPtr<TIdHTTP> Bare{new TIdHTTP(nullptr)};

    TWorld() {
        Platform.Record = false;
        Platform.CallbackTarget = [this] {
            std::lock_guard<std::mutex> g(Lock);
            return CallbackAddress;
        };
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
        c.OnBusyChanged = [this](TKAVUClient* Sender, bool aBusy) {
            auto b = aBusy ? Sender->HttpServer().ActiveBindings() : std::vector<TIdSocketHandle>();
            if (!b.empty()) {
                std::lock_guard<std::mutex> g(Lock);
                CallbackAddress = "127.0.0.1:" + std::to_string(b[0].Port);
            }
        };
        c.Params().SetValue("GP_IP_XA_GP", Platform.Address());
        c.Params().SetValue("GP_PATH", "/gw");
        c.Params().SetValue("XA_IP_GP_XA", "127.0.0.1:0");
        c.Params().SetValue("USER", "bench");
        c.Params().SetValue("PASSWORD", "bench");
        c.Open();
        c.OnBusyChanged = nullptr;

        // Set up as the engine sets up its own client.
        TIdHTTPRequest& rq = Bare->Request();
        rq.SetContentType(KAVUContentType);
        rq.SetAccept("text/xml");
        rq.SetAcceptCharset("utf-8");
        rq.SetUserAgent(KAVUServerSoftware);
        rq.SetConnection("keep-alive");
        Bare->SetReadTimeout(5000);
    }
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

void BM_BareClient(benchmark::State& state) {
    TKAVUXML msg;
    msg.Command = "inquire_link";
    const std::string body = msg.Data();
    const std::string url = "http://" + gWorld->Platform.Address() + "/gw";
    TIdHTTP& http = *gWorld->Bare;
    for (auto _ : state) {
        TStringStream source(body), answer;
        http.Post(url, source, answer);
        benchmark::DoNotOptimize(answer.DataString().data());
    }
    state.SetItemsProcessed(state.iterations());
}

// Many short repetitions, run interleaved (see main), so that a drift of a shared machine
// hits all three alike; the summary compares medians.
BENCHMARK(BM_BareClient)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_EngineNoLogger)->UseRealTime()->MinTime(0.3)->Repetitions(9);
BENCHMARK(BM_EngineLogToNul)->UseRealTime()->MinTime(0.3)->Repetitions(9);

// Keeps the median time per request of each benchmark for the summary.
class TSummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> Median; // ns per request

    void ReportRuns(const std::vector<Run>& aRuns) override {
        for (const Run& r : aRuns)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                Median[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(aRuns);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (!InitializeInterleaved(argc, argv))
        return 1;
    auto world = std::make_unique<TWorld>();
    gWorld = world.get();
    TSummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.Median["BM_BareClient"];
    for (const char* name : {"BM_EngineNoLogger", "BM_EngineLogToNul"}) {
        const double t = reporter.Median[name];
        if (bare > 0 && t > 0)
            std::printf("%s: %.0f requests/s, %.1f%% of the bare client (%.0f requests/s)\n", name,
                        1e9 / t, 100.0 * bare / t, 1e9 / bare);
    }
    gWorld = nullptr;
    world.reset();
    benchmark::Shutdown();
    return 0;
}
