// The callback server under TLS against callers that keep their handshakes waiting.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/http/tests/TestSupport.h"
#include "protocol/tests/EngineFixture.h"

using namespace kavutest;

namespace {

class KAVUCallbackHandshakeTest : public TEngineTest {
protected:
    void SetUp() override {
        TEngineTest::SetUp();
        const httptest::TTestPki& pki = httptest::Pki();
        Platform.CallbackSSL = {4, "", "", pki.CaCert};
        StartPlatform();
        SetParam("XA_SSL_METHOD", "4");
        SetParam("XA_SSL_CRT", pki.ServerCert);
        SetParam("XA_SSL_KEY", pki.ServerKey);
    }
    uint16_t CallbackPort() const {
        const std::string a = CallbackAddress();
        return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    }
};

// More callers than may wait at once drip their handshakes into the callback server as the
// open begins: each is cut at the bound of its handshake as a whole, so the platform, trying
// again at its own pace, is let in within it and the open completes.
TEST_F(KAVUCallbackHandshakeTest, DrippedHandshakesKeepThePlatformOutOnlyUntilTheirBound) {
    std::unique_ptr<httptest::TDripper> callers;
    std::atomic<bool> connected{false};
    std::jthread platform; // first to go: it uses the above
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbNone;
    Platform.OnHello = [&] {
        callers = std::make_unique<httptest::TDripper>(CallbackPort(), 40,
                                                       httptest::kHandshakeRecordStart, 100);
        platform = std::jthread([&] {
            const int64_t deadline = MonotonicMs() + kWaitMs;
            while (!connected && MonotonicMs() < deadline) {
                connected = Platform.ConnectCallback();
                if (!connected)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    };
    Client->SetHTTPReadTimeout(1000); // also the bound of each handshake
    Client->SetGPHTTPConnectionTimeout(kWaitMs);
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }), "");
    EXPECT_TRUE(Client->Active());
    ASSERT_NE(callers, nullptr);
    EXPECT_TRUE(callers->WaitAllClosed());
    EXPECT_EQ(Platform.PostCallback(Message("inquire_link")).Status, 200);
}

// With every caller admitted, callers of one address that stall their handshakes hold no
// more than their share of those that may wait at once: the platform at another address is
// let in on its first try, and the open completes.
TEST_F(KAVUCallbackHandshakeTest, HandshakesOfOneAddressLeaveRoomForThePlatform) {
    std::unique_ptr<httptest::TDripper> callers;
    std::atomic<bool> connected{false};
    Platform.ConnectBack = TFakePlatform::TConnectBack::cbNone;
    Platform.OnHello = [&] {
        callers = std::make_unique<httptest::TDripper>(
            CallbackPort(), 40, httptest::kHandshakeRecordStart, 100, "127.0.0.2");
        if (httptest::WaitUntil([&] { return callers->Open() == 8; }))
            connected = Platform.ConnectCallback();
    };
    Client->SetHTTPReadTimeout(60000); // the callers' handshakes outlast the test
    Client->SetGPHTTPConnectionTimeout(kWaitMs);
    EXPECT_EQ(ErrorOf([&] { Client->Open(); }), "");
    EXPECT_TRUE(connected.load());
    EXPECT_TRUE(Client->Active());
    EXPECT_EQ(Platform.PostCallback(Message("inquire_link")).Status, 200);
    Client->Close();
}

} // namespace
