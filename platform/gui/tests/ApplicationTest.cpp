#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <QGuiApplication>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include "platform/core/SysUtils.h"
#include "platform/gui/Application.h"
#include "platform/gui/tests/BoxCapture.h"

using guitest::TBoxCapture;

extern bool GStartedHeadless;

namespace {

constexpr int WaitMs = 5000;

// A worker that does not finish still uses the test's objects, and a future of std::async
// would wait for it without limit: the run ends there rather than hanging.
[[noreturn]] void GiveUp(const char* aWhat) {
    ADD_FAILURE() << aWhat << " did not finish in time";
    std::abort();
}

template <class T> T Await(std::future<T>& aFuture, const char* aWhat) {
    if (aFuture.wait_for(std::chrono::milliseconds(WaitMs)) != std::future_status::ready)
        GiveUp(aWhat);
    return aFuture.get();
}

// Runs aBody on a worker thread; the main thread handles events until it has finished.
template <class F> auto RunOnWorker(F aBody) {
    auto task = std::async(std::launch::async, std::move(aBody));
    if (!ProcessMessagesUntil(
            [&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            WaitMs))
        GiveUp("the worker");
    return task.get();
}

} // namespace

TEST(Application, RunsOffscreenWithoutDisplay) {
    ASSERT_NE(Application(), nullptr);
    // With a display or platform set for this run, that one is used as it is.
    if (GStartedHeadless)
        EXPECT_EQ(QGuiApplication::platformName().toStdString(), "offscreen");
    else
        EXPECT_FALSE(QGuiApplication::platformName().isEmpty());
}

TEST(Application, TitleIsTheCaptionOfMessageBoxes) {
    TBoxCapture box(IDNO);
    Application()->SetTitle("KAVU Client");
    EXPECT_EQ(Application()->Title(), "KAVU Client");
    EXPECT_EQ(MessageBox("Sure?", "", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(box.Text, "Sure?");
    EXPECT_EQ(box.Caption, "KAVU Client");
    EXPECT_EQ(box.Flags, unsigned(MB_YESNO | MB_ICONQUESTION));
    MessageBox("x", "Own caption");
    EXPECT_EQ(box.Caption, "Own caption");
}

TEST(Application, MessageBoxFromAnotherThreadIsShownByTheMainThread) {
    TBoxCapture box(IDCANCEL);
    int result = RunOnWorker([] { return MessageBox("from a worker", "c", MB_OKCANCEL); });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(box.Text, "from a worker");
    EXPECT_TRUE(box.InMainThread);
}

TEST(Application, HandleExceptionShowsTheMessageButNotAnAbort) {
    TBoxCapture box;
    Application()->SetTitle("T");
    try {
        throw Exception("Range check error");
    } catch (...) {
        Application()->HandleException();
    }
    EXPECT_EQ(box.Count, 1);
    EXPECT_EQ(box.Text, "Range check error");
    EXPECT_EQ(box.Caption, "T");
    Application()->HandleException(std::make_exception_ptr(EAbort()));
    EXPECT_EQ(box.Count, 1);
}

TEST(Synchronize, RunsInTheMainThreadAndWaits) {
    QObject target;
    std::thread::id ranIn;
    bool ran = RunOnWorker(
        [&] { return Synchronize(&target, [&] { ranIn = std::this_thread::get_id(); }); });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranIn, std::this_thread::get_id());
}

TEST(Synchronize, InTheTargetsThreadRunsAtOnce) {
    QObject target;
    int n = 0;
    EXPECT_TRUE(Synchronize(&target, [&] { ++n; }));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(Synchronize(nullptr, [&] { ++n; })); // the application object
    EXPECT_EQ(n, 2);
}

TEST(Synchronize, RaisesTheCallsExceptionInTheCaller) {
    QObject target;
    std::string message = RunOnWorker([&]() -> std::string {
        try {
            Synchronize(&target, [] { throw Exception("boom"); });
        } catch (const Exception& e) {
            return e.Message();
        }
        return "nothing raised";
    });
    EXPECT_EQ(message, "boom");
}

TEST(Synchronize, ACallWhoseTargetGoesAwayIsDroppedAndReleasesTheWaiter) {
    auto target = std::make_unique<QObject>();
    std::atomic<bool> ran{false};
    std::promise<void> posted;
    auto waiter = std::async(std::launch::async, [&] {
        TPendingCall call = PostCall(target.get(), [&] { ran = true; });
        posted.set_value();
        return call.Wait();
    });
    std::future<void> postedDone = posted.get_future();
    Await(postedDone, "posting");
    // The main thread handles no event before the target goes.
    target.reset();
    EXPECT_FALSE(Await(waiter, "the waiter"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(QueueCall, RunsLaterInTheMainThreadWithoutWaiting) {
    QObject target;
    std::atomic<int> n{0};
    std::thread::id ranIn;
    RunOnWorker([&] {
        QueueCall(&target, [&] {
            ranIn = std::this_thread::get_id();
            ++n;
        });
        return 0;
    });
    EXPECT_TRUE(ProcessMessagesUntil([&] { return n == 1; }, WaitMs));
    EXPECT_EQ(ranIn, std::this_thread::get_id());
}

TEST(QueueCall, IsDroppedWhenTheTargetGoesAway) {
    auto target = std::make_unique<QObject>();
    QObject other;
    bool ran = false, marker = false;
    QueueCall(target.get(), [&] { ran = true; });
    QueueCall(&other, [&] { marker = true; });
    target.reset();
    EXPECT_TRUE(ProcessMessagesUntil([&] { return marker; }, WaitMs));
    EXPECT_FALSE(ran);
}

TEST(QueueCall, AnExceptionGoesToTheApplicationsHandler) {
    TBoxCapture box;
    QObject target;
    QueueCall(&target, [] { throw Exception("queued failure"); });
    EXPECT_TRUE(ProcessMessagesUntil([&] { return box.Count == 1; }, WaitMs));
    EXPECT_EQ(box.Text, "queued failure");
}
