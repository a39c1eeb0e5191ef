// Callbacks served by the client program (its real data module and main window offscreen,
// both loggers writing into the panes, log files "NUL") beside the engine alone with no
// data module, each posted by a bare keep-alive client; then a long run through the program
// that measures the main thread's event-loop lateness and the resident size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <QTimer>

#include "client/KAVUClnt.h"
#include "client/dm_KAVU.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"
#include "platform/protect/tests/TestConfigHome.h"
#include "protocol/bench/BenchMain.h"
#include "protocol/tests/FakePlatform.h"

using namespace kavutest;

namespace {

const std::string ReceiveSms =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<message command=\"receive\" type=\"sms\">\r\n"
    "<id>42</id>\r\n<msisdn>+420123456789</msisdn>\r\n<appaddr>1234</appaddr>\r\n"
    "<dcs>240</dcs>\r\n<receive_date>240229235959</receive_date>\r\n"
    "<content coding=\"text\">Hello from the platform</content>\r\n</message>";

constexpr int BatchSize = 200;

struct TSide {
    TCallbackPort Port;
    TFakePlatform Platform;
    TSide() {
        Platform.Record = false;
        Port.Serve(Platform);
        Platform.Start();
    }
};

struct TWorld {
    TTestConfigHome Home; // first: the folder outlives everything that writes into it
    TSide Program, Alone;
    std::unique_ptr<TKAVUClntProgram> Client;
    TComponentPtr<TKAVUClient> Engine{new TKAVUClient(nullptr)};

    TWorld(int& argc, char** argv) {
        // The program's settings, protection key and automation service file: here, not in
        // the user's folders.
        const std::string ini = Home.Dir() + "/KAVUClnt.INI";
        std::ofstream(ini) << "[KAVU-Client]\nLogFile=NUL\nHttpLogFile=NUL\n"
                              "GPHTTPConnectionTimeout=5000\nHTTPReadTimeout=5000\n"
                              "[KAVU]\nGP_IP_XA_GP="
                           << Program.Platform.Address()
                           << "\nGP_PATH=/gw\nXA_IP_GP_XA=127.0.0.1:0\nXA_PATH=/cb\nUser=bench\n"
                              "Password=bench\n";
        SetParams({Home.Dir() + "/KAVUClnt", "-I:" + ini});
        Client = std::make_unique<TKAVUClntProgram>(argc, argv);
        Client->CreateForms();
        Program.Port.Watch(*KAVUDM->KAVUClient);
        KAVUDM->KAVUClient->Open();

        TKAVUClient& e = *Engine;
        e.SetHTTPReadTimeout(5000);
        e.SetGPHTTPConnectionTimeout(5000);
        Alone.Port.Watch(e);
        TStringList& p = e.Params();
        p.SetValue("GP_IP_XA_GP", Alone.Platform.Address());
        p.SetValue("GP_PATH", "/gw");
        p.SetValue("XA_IP_GP_XA", "127.0.0.1:0");
        p.SetValue("XA_PATH", "/cb");
        p.SetValue("USER", "bench");
        p.SetValue("PASSWORD", "bench");
        e.Open();
        if (!KAVUDM->KAVUClient->Active() || !e.Active())
            throw Exception("The sessions did not open");
    }
};

TWorld* gWorld = nullptr;

// Posts aCount callbacks from a worker thread while the main thread handles its events;
// false when one was not answered 200.
bool PostCallbacks(TFakePlatform& aPlatform, int aCount) {
    std::atomic<bool> done{false}, ok{true};
    std::thread poster([&] {
        for (int i = 0; i < aCount && ok; ++i)
            if (aPlatform.PostCallback(ReceiveSms).Status != 200)
                ok = false;
        done = true;
        QueueCall(nullptr, [] {}); // wakes the main thread's wait
    });
    ProcessMessagesUntil([&] { return done.load(); }, 600000);
    poster.join();
    return ok;
}

void Run(benchmark::State& state, TFakePlatform& aPlatform) {
    for (auto _ : state)
        if (!PostCallbacks(aPlatform, BatchSize)) {
            state.SkipWithError("a callback failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * BatchSize);
}

void BM_ClientProgram(benchmark::State& state) {
    Run(state, gWorld->Program.Platform);
}
void BM_EngineAlone(benchmark::State& state) {
    Run(state, gWorld->Alone.Platform);
}

BENCHMARK(BM_EngineAlone)->UseRealTime()->MinTime(0.5)->Repetitions(9);
BENCHMARK(BM_ClientProgram)->UseRealTime()->MinTime(0.5)->Repetitions(9);

// Callbacks through the program while a 10 ms timer measures how late the main thread
// serves it; the resident size after 10,000 and after all of them.
void Soak(int aTotal) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> lateMs;
    lateMs.reserve(100000);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    Clock::time_point last = Clock::now();
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        lateMs.push_back(
            std::max(0.0, std::chrono::duration<double, std::milli>(now - last).count() - 10.0));
        last = now;
    });
    timer.start(10);
    const auto start = Clock::now();
    double at10k = 0;
    for (int done = 0; done < aTotal; done += 1000) {
        if (!PostCallbacks(gWorld->Program.Platform, 1000)) {
            std::printf("soak: a callback failed\n");
            return;
        }
        if (done + 1000 == 10000)
            at10k = ResidentMB();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    timer.stop();
    const double atEnd = ResidentMB();
    std::sort(lateMs.begin(), lateMs.end());
    auto pct = [&](double p) {
        return lateMs.empty() ? 0.0 : lateMs[static_cast<size_t>(p * (lateMs.size() - 1))];
    };
    std::printf("soak: %d callbacks in %.1f s (%.0f/s); 10 ms timer lateness p50 %.2f ms, "
                "p99 %.2f ms, max %.2f ms over %zu ticks\n",
                aTotal, seconds, aTotal / seconds, pct(0.5), pct(0.99), pct(1.0), lateMs.size());
    std::printf("soak: resident %.1f MB after 10000 callbacks, %.1f MB after %d (%+.1f MB)\n",
                at10k, atEnd, aTotal, atEnd - at10k);
}

} // namespace

int main(int argc, char** argv) {
    if (!InitializeInterleaved(argc, argv))
        return 1;
    TApplication app(argc, argv);
    auto world = std::make_unique<TWorld>(argc, argv);
    gWorld = world.get();
    TMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double alone = reporter.Time("BM_EngineAlone");
    const double program = reporter.Time("BM_ClientProgram");
    if (alone > 0 && program > 0)
        std::printf("client program: %.0f callbacks/s, %.2f of the engine alone (%.0f "
                    "callbacks/s)\n",
                    1e9 * BatchSize / program, alone / program, 1e9 * BatchSize / alone);
    const char* soak = std::getenv("KAVU_BENCH_SOAK");
    Soak(soak ? std::atoi(soak) : 200000);
    gWorld = nullptr;
    world.reset();
    benchmark::Shutdown();
    return 0;
}
