// The engine against the fake platform on loopback, with its traffic log and busy changes
// recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/Sync.h"
#include "protocol/KAVUClient.h"
#include "protocol/tests/FakePlatform.h"

namespace kavutest {

// One traffic-log entry as the engine handed it to its logger.
struct TLogEntry {
    uint8_t Channel;
    std::string Text;
};

// Returns once MonotonicMs() has passed aStamp, so that an activity stamp taken from then on
// differs from it however coarse the clock is.
inline void WaitPastMs(int64_t aStamp) {
    while (MonotonicMs() <= aStamp)
        std::this_thread::yield();
}

// The message of a recorded body.
inline void ParseBody(const std::string& aBody, TKAVUXML& aMsg) {
    aMsg.SetData(aBody);
}

// The message text of the exception aCall raises ("" when none); aCode gets EKAVUError's
// code, or -2 for another exception.
template <class Call> std::string ErrorOf(Call&& aCall, int32_t* aCode = nullptr) {
    try {
        aCall();
    } catch (const EKAVUError& e) {
        if (aCode)
            *aCode = e.ErrorCode;
        return e.Message();
    } catch (const Exception& e) {
        if (aCode)
            *aCode = -2;
        return e.Message();
    }
    return "";
}

class TEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Port.Follow(Platform, *Client);
        Client->OnFormatLog = [this](TComponent*, uint8_t aChannel, std::string& aText) {
            std::lock_guard<std::mutex> g(FLogLock);
            FTraffic.push_back({aChannel, aText});
            FLogChanged.notify_all();
        };
        Client->OnBusyChanged = [this, publish = Client->OnBusyChanged](TKAVUClient* Sender,
                                                                        bool aBusy) {
            Busy.push_back(aBusy);
            publish(Sender, aBusy);
        };
        Client->AfterClose = [this](TConnection*) { ++AfterCloseCount; };
        Client->SetHTTPReadTimeout(kWaitMs);
        Client->HttpClient().SetConnectTimeout(kWaitMs);
        Client->SetGPHTTPConnectionTimeout(kWaitMs);
    }

    // Starts the platform (unless it runs) and points the engine's settings at it.
    void StartPlatform() {
        if (!Platform.Server().Active())
            Platform.Start();
        SetParam("GP_IP_XA_GP", Platform.Address());
        SetParam("GP_PATH", "/gw");
        SetParam("XA_IP_GP_XA", "127.0.0.1:0");
        SetParam("XA_PATH", "/cb");
        SetParam("USER", "app");
        SetParam("PASSWORD", "secret");
    }
    void Open() {
        StartPlatform();
        Client->Open();
    }
    // Opens the engine and forgets the traffic of the open.
    void OpenSession() {
        Open();
        ASSERT_TRUE(Client->Active());
        ClearTraffic();
    }
    void SetParam(const std::string& aName, const std::string& aValue) {
        Client->Params().SetValue(aName, aValue);
    }

    // The engine's first callback binding as "127.0.0.1:port", as the open published it.
    std::string CallbackAddress() const { return Port.Address(); }

    std::vector<TLogEntry> Traffic() {
        std::lock_guard<std::mutex> g(FLogLock);
        return FTraffic;
    }
    std::string Channels() {
        std::string r;
        for (const TLogEntry& e : Traffic())
            r += static_cast<char>(e.Channel);
        return r;
    }
    void ClearTraffic() {
        std::lock_guard<std::mutex> g(FLogLock);
        FTraffic.clear();
    }
    // Waits (at most kWaitMs) until aCount entries on aChannel have been logged; callback
    // threads log while the test's thread goes on (an answer's own entries after it is sent).
    bool WaitChannel(uint8_t aChannel, int aCount = 1) {
        std::unique_lock<std::mutex> l(FLogLock);
        return FLogChanged.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] {
            int n = 0;
            for (const TLogEntry& e : FTraffic)
                n += e.Channel == aChannel;
            return n >= aCount;
        });
    }
    std::vector<std::string> Commands() {
        std::vector<std::string> r;
        for (const TRecordedRequest& q : Platform.Requests())
            r.push_back(q.Command);
        return r;
    }
    // The last request's message.
    void LastRequest(TKAVUXML& aMsg) {
        auto all = Platform.Requests();
        ASSERT_FALSE(all.empty());
        ParseBody(all.back().Body, aMsg);
    }

    // Declared before the engine: its destruction still logs, counts and posts "by".
    std::mutex FLogLock;
    std::condition_variable FLogChanged;
    std::vector<TLogEntry> FTraffic;
    TCallbackPort Port;
    std::vector<bool> Busy;
    int AfterCloseCount = 0;
    TFakePlatform Platform;
    TComponentPtr<TKAVUClient> Client{new TKAVUClient(nullptr)};
};

} // namespace kavutest
