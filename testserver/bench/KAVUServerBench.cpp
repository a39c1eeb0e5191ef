// inquire_link through TKAVUClient::Transact against the real test server (its window
// offscreen with both panes, "&Dump all" off), beside the same engine against the protocol
// tests' fake platform; bare keep-alive clients posting beside the session (each answered by
// the gate, since the session belongs to the engine's connection), one and eight at once; the
// server process's resident size after 10,000 and 200,000 requests; and its resident size
// before and after bursts of sixty large requests at once.
//
// The benchmarks run on a thread of their own while the main thread runs the window's
// message loop, as the program does: the panes are fed and drawn meanwhile.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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

constexpr int kLargeClients = 60;
constexpr int kLargeBursts = 3;

struct TLargeResult {
    int Served = 0, Refused = 0, Other = 0;
    double Before = 0, AfterFirst = 0, After = 0; // resident MB
};
std::map<int64_t, TLargeResult> gLarge; // by body size; the benchmarks' thread only

// One POST of aHead and aBody on a connection of its own to 127.0.0.1:aPort, written straight
// from the caller's buffers so that the clients hold next to nothing of their own; the
// status of the answer, 0 when none came.
int RawPost(uint16_t aPort, const std::string& aHead, const std::string& aBody) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        auto sendAll = [fd](const std::string& aData) {
            for (size_t done = 0; done < aData.size();) {
                const ssize_t n =
                    ::send(fd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                done += static_cast<size_t>(n);
            }
            return true;
        };
        // A refusal may come while the body is still being sent: the answer is read anyway.
        if (sendAll(aHead))
            sendAll(aBody);
        char line[64] = {};
        size_t got = 0;
        while (got < sizeof line - 1) {
            const ssize_t n = ::recv(fd, line + got, sizeof line - 1 - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got > 12 && std::strncmp(line, "HTTP/1.1 ", 9) == 0)
            status = std::atoi(line + 9);
    }
    ::close(fd);
    return status;
}

// Resident size before and after kLargeBursts bursts of kLargeClients requests at once,
// each with a body of state.range(0) bytes, each on a connection of its own.
void BM_ServerLargeBodies(benchmark::State& state) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                             "<message command=\"inquire_link\">\r\n<pad>" +
                             std::string(static_cast<size_t>(state.range(0)), 'x') +
                             "</pad>\r\n</message>";
    const std::string head =
        "POST /gw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(KAVUContentType) +
        "\r\nConnection: close\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const uint16_t port = gForm->HTTPServer().ActiveBindings().at(0).Port;
    for (auto _ : state) {
        TLargeResult r;
        r.Before = ResidentMB();
        std::atomic<int> served{0}, refused{0}, other{0};
        for (int burst = 0; burst < kLargeBursts; ++burst) {
            std::vector<std::thread> clients;
            for (int i = 0; i < kLargeClients; ++i)
                clients.emplace_back([&] {
                    const int status = RawPost(port, head, body);
                    ++(status == 200 ? served : status == 413 ? refused : other);
                });
            for (std::thread& c : clients)
                c.join();
            if (burst == 0)
                r.AfterFirst = ResidentMB();
        }
        r.After = ResidentMB();
        r.Served = served.load();
        r.Refused = refused.load();
        r.Other = other.load();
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
    for (const auto& [size, r] : gLarge)
        std::printf("%d bursts of %d requests of %lld bytes at once: %d served, %d refused 413, "
                    "%d other; resident size %.1f MB before, %.1f MB after the first, %.1f MB "
                    "after all\n",
                    kLargeBursts, kLargeClients, static_cast<long long>(size), r.Served, r.Refused,
                    r.Other, r.Before, r.AfterFirst, r.After);
    benchmark::Shutdown();
    return 0;
}
