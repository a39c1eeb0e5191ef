/*
 * Exercises the line API functions against LineStandIn. Each test starts from a reset LineStandIn
 * and an empty GDelivered. It then drives lineInitialize, lineShutdown, callback delivery or
 * lineSystemErrorText and checks the return codes, the outputs written, the recorded call list and
 * the callbacks Record captured.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/telephony/LineApi.h"

namespace {

// One callback as Record received it, field for field, so a test can compare it with what
// DeliverCallback was given.
struct TDelivered {
    uint32_t Device, Message;
    TLineInstance Instance;
    uint32_t P1, P2, P3;
};
// Shared by every test; SetUp empties it so captures from an earlier test never leak into the
// next.
std::vector<TDelivered> GDelivered;

void Record(uint32_t d, uint32_t m, TLineInstance i, uint32_t p1, uint32_t p2, uint32_t p3) {
    GDelivered.push_back({d, m, i, p1, p2, p3});
}

class LineApi : public testing::Test {
protected:
    void SetUp() override {
        // Reset clears LineStandIn's state; the last test shows this includes error texts set
        // before.
        LineStandIn::Reset();
        GDelivered.clear();
    }
};

TEST_F(LineApi, RegistersWithoutDevicesAndEndsOnce) {
    HLINEAPP app = 0;
    uint32_t devs = 99;
    int tag = 0;
    ASSERT_EQ(lineInitialize(&app, &tag, Record, "KAVU Client", &devs), 0);
    EXPECT_NE(app, 0u);
    EXPECT_EQ(devs, 0u);
    EXPECT_EQ(LineStandIn::OpenLineApps(), std::vector<HLINEAPP>{app});
    EXPECT_EQ(lineShutdown(app), 0);
    // A second shutdown of the same handle and a shutdown of handle 0 both fail, yet each is still
    // recorded, which makes four calls in all.
    EXPECT_EQ(lineShutdown(app), static_cast<int32_t>(LINEERR_INVALAPPHANDLE));
    EXPECT_EQ(lineShutdown(0), static_cast<int32_t>(LINEERR_INVALAPPHANDLE));
    auto calls = LineStandIn::Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].Function, "lineInitialize");
    EXPECT_EQ(calls[0].Instance, &tag);
    EXPECT_EQ(calls[0].AppName, "KAVU Client");
    EXPECT_EQ(calls[1].Function, "lineShutdown");
    EXPECT_EQ(calls[1].LineApp, app);
}

TEST_F(LineApi, MissingPointersAreRefused) {
    HLINEAPP app = 0;
    uint32_t devs = 0;
    const auto bad = static_cast<int32_t>(LINEERR_INVALPOINTER);
    // Each call lacks one required pointer: the app handle, the callback or the device count. None
    // of them may register an app.
    EXPECT_EQ(lineInitialize(nullptr, nullptr, Record, "", &devs), bad);
    EXPECT_EQ(lineInitialize(&app, nullptr, nullptr, "", &devs), bad);
    EXPECT_EQ(lineInitialize(&app, nullptr, Record, "", nullptr), bad);
    EXPECT_TRUE(LineStandIn::OpenLineApps().empty());
}

TEST_F(LineApi, ScriptedResultsComeInOrder) {
    HLINEAPP app = 7;
    uint32_t devs = 5;
    // Scripted results are used first in, first out: -5 answers the first lineInitialize and 3 the
    // second. The positive result still registers and zeroes devs.
    LineStandIn::ScriptInitialize(-5);
    LineStandIn::ScriptInitialize(3);
    EXPECT_EQ(lineInitialize(&app, nullptr, Record, "", &devs), -5);
    EXPECT_EQ(app, 7u); // a failure writes nothing
    EXPECT_EQ(devs, 5u);
    EXPECT_EQ(lineInitialize(&app, nullptr, Record, "", &devs), 3);
    EXPECT_EQ(devs, 0u);
    LineStandIn::ScriptShutdown(-2);
    EXPECT_EQ(lineShutdown(app), -2);
    EXPECT_EQ(LineStandIn::OpenLineApps().size(), 1u); // still registered
    EXPECT_EQ(lineShutdown(app), 0);
}

TEST_F(LineApi, CallbacksReachTheRegisteredApplicationOnly) {
    HLINEAPP app = 0;
    uint32_t devs = 0;
    ASSERT_EQ(lineInitialize(&app, nullptr, Record, "", &devs), 0);
    // Delivery succeeds only for a registered handle; app + 1 was never registered, so it is
    // refused and Record is not called.
    EXPECT_TRUE(LineStandIn::DeliverCallback(app, 1, 2, 3, 4, 5, 6));
    EXPECT_FALSE(LineStandIn::DeliverCallback(app + 1, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(GDelivered.size(), 1u);
    const TDelivered& d = GDelivered[0];
    EXPECT_EQ(d.Device, 1u);
    EXPECT_EQ(d.Message, 2u);
    EXPECT_EQ(d.Instance, 3u);
    EXPECT_EQ(d.P1, 4u);
    EXPECT_EQ(d.P2, 5u);
    EXPECT_EQ(d.P3, 6u);
    ASSERT_EQ(lineShutdown(app), 0);
    // After shutdown the handle no longer receives callbacks.
    EXPECT_FALSE(LineStandIn::DeliverCallback(app, 1, 2, 3, 4, 5, 6));
}

TEST_F(LineApi, SystemHasNoTextUnlessGivenOne) {
    EXPECT_EQ(lineSystemErrorText(0xE002), "");
    LineStandIn::SetSystemErrorText(0xE002, "No such device.\r\n");
    EXPECT_EQ(lineSystemErrorText(0xE002), "No such device.\r\n");
    LineStandIn::Reset();
    EXPECT_EQ(lineSystemErrorText(0xE002), "");
}

} // namespace
