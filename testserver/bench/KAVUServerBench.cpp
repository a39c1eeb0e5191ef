// inquire_link through TKAVUClient::Transact against the real test server (its window
// offscreen with both panes, "&Dump all" off), beside the same engine against the protocol
// tests' fake platform; bare keep-alive clients posting beside the session (each answered by
// the gate, since the session belongs to the engine's connection), one and eight at once; and
// the server process's resident size after 10,000 and 200,000 requests.
//
// The benchmarks run on a thread of their own while the main thread runs the window's
// message loop, as the program does: the panes are fed and drawn meanwhile.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
void OpenEngine(TKAVUClient& aClient, const std::string& aAddress) {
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

        const std::string server =
            "127.0.0.1:" + std::to_string(gForm->HTTPServer().ActiveBindings().at(0).Port);
        PublishCallbackPort(*ServerEngine, [](const std::string& a) {
            gIni->WriteString("KAVU", "XA_IP_GP_XA", a);
        });
        OpenEngine(*ServerEngine, server);
        ServerUrl = "http://" + server + "/gw";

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
    benchmark::Shutdown();
    return 0;
}
