/*
 * Tests the application object and its calls across threads: the offscreen platform, the title as
 * message box caption, exception reports, ending the loop by Terminate or by signals, Synchronize,
 * PostCall, QueueCall and the wait for worker threads. TBoxCapture captures message boxes instead
 * of showing them. A call posted to the main thread runs only while that thread handles events, so
 * a worker runs under std::async while the main thread processes messages. Every wait gives up
 * after WaitMs.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "platform/core/AppHost.h"
#include "platform/core/SysUtils.h"
#include "platform/gui/Application.h"
#include "platform/gui/testing/QtTesting.h"
#include "platform/gui/tests/BoxCapture.h"

using guitest::TBoxCapture;

namespace {

using qttest::WaitMs;

// A worker that does not finish still uses the test's objects, and a future of std::async
// would wait for it without limit: the run ends there rather than hanging.
[[noreturn]] void GiveUp(const char* aWhat) {
    ADD_FAILURE() << aWhat << " did not finish in time";
    std::abort();
}

// Returns the future's value once it is ready within WaitMs; otherwise the run ends in GiveUp.
template <class T> T Await(std::future<T>& aFuture, const char* aWhat) {
    if (aFuture.wait_for(std::chrono::milliseconds(WaitMs)) != std::future_status::ready)
        GiveUp(aWhat);
    return aFuture.get();
}

// Runs aBody on a worker thread; the main thread handles events until it has finished.
template <class F> auto RunOnWorker(F aBody) {
    // Handling events while waiting lets the worker's calls that run in the main thread, such as
    // Synchronize or MessageBox, complete. A plain wait on the future would keep them from
    // running.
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
    if (qttest::StartedHeadless())
        EXPECT_EQ(QGuiApplication::platformName().toStdString(), "offscreen");
    else
        EXPECT_FALSE(QGuiApplication::platformName().isEmpty());
}

TEST(Application, TitleIsTheCaptionOfMessageBoxes) {
    TBoxCapture box(IDNO);
    Application()->SetTitle("KAVU Client");
    EXPECT_EQ(Application()->Title(), "KAVU Client");
    // An empty caption takes the title set above, and the capture answers IDNO as given to its
    // constructor.
    EXPECT_EQ(MessageBox("Sure?", "", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(box.Text, "Sure?");
    EXPECT_EQ(box.Caption, "KAVU Client");
    EXPECT_EQ(box.Flags, unsigned(MB_YESNO | MB_ICONQUESTION));
    // A caption passed in replaces the title.
    MessageBox("x", "Own caption");
    EXPECT_EQ(box.Caption, "Own caption");
}

TEST(Application, TitleLeavesWindowTitlesAlone) {
    Application()->SetTitle("KAVU Client");
    // Qt appends a display name, once one is set, to every window title on a real display.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    // An empty title falls back to the application name.
    Application()->SetTitle("");
    EXPECT_EQ(Application()->Title(), QCoreApplication::applicationName().toStdString());
}

TEST(Application, MessageBoxFromAnotherThreadIsShownByTheMainThread) {
    TBoxCapture box(IDCANCEL);
    int result = RunOnWorker([] { return MessageBox("from a worker", "c", MB_OKCANCEL); });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(box.Text, "from a worker");
    // The worker receives the capture's IDCANCEL, yet the box itself was handled in the main
    // thread.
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
    // EAbort is silent, so the count stays at 1 from the first exception.
    Application()->HandleException(std::make_exception_ptr(EAbort()));
    EXPECT_EQ(box.Count, 1);
}

TEST(Application, UnitsWithoutGuiReachTheApplicationObject) {
    TBoxCapture box;
    Application()->SetTitle("KAVU Client");
    EXPECT_EQ(ApplicationTitle(), "KAVU Client");
    // The free functions reach the same title and handler as the application object.
    HandleApplicationException(std::make_exception_ptr(Exception("from a callback")));
    EXPECT_EQ(box.Count, 1);
    EXPECT_EQ(box.Text, "from a callback");
}

TEST(Application, AnExceptionReportedFromAnotherThreadIsShownLaterWithoutWaiting) {
    TBoxCapture box;
    // The main thread handles no events until the worker has returned.
    auto worker = std::async(std::launch::async, [] {
        HandleApplicationException(std::make_exception_ptr(Exception("from a line thread")));
    });
    // The worker has returned, but nothing is shown before the main thread handles events.
    Await(worker, "the report");
    EXPECT_EQ(box.Count, 0);
    EXPECT_TRUE(ProcessMessagesUntil([&] { return box.Count == 1; }, WaitMs));
    EXPECT_EQ(box.Text, "from a line thread");
    EXPECT_TRUE(box.InMainThread);
}

// Runs the message loop; true when it ends before the bound.
bool RunEnds() {
    // A single-shot bound ends the loop with timedOut set, so a loop that would not end fails the
    // test instead of hanging it.
    QTimer bound;
    bound.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&bound, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(0);
    });
    bound.start(WaitMs);
    Application()->Run();
    return !timedOut;
}

// A window that refuses to close.
class TStubbornWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent* aEvent) override {
        ++Asked;
        QWidget::closeEvent(aEvent);
        // Ignoring the event after the base handler keeps the window open; Asked counts each close
        // request.
        aEvent->ignore();
    }

public:
    int Asked = 0;
};

TEST(Application, TerminateEndsTheLoopWithoutAskingTheWindows) {
    TStubbornWindow window;
    window.show();
    // The call is queued so that Terminate runs from inside the loop that Run starts.
    QueueCall(nullptr, [] { Application()->Terminate(); });
    EXPECT_TRUE(RunEnds());
    EXPECT_EQ(window.Asked, 0);
}

TEST(Application, TermIntAndHupSignalsEndTheLoop) {
    Application()->TerminateOnSignals();
    // Each signal is raised from inside the running loop and must end it before the bound.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        QueueCall(nullptr, [sig] { std::raise(sig); });
        EXPECT_TRUE(RunEnds());
    }
}

TEST(Synchronize, RunsInTheMainThreadAndWaits) {
    QObject target;
    std::thread::id ranIn;
    // Synchronize returns true once the call has run, and the call ran in the main thread rather
    // than on the worker.
    bool ran = RunOnWorker(
        [&] { return Synchronize(&target, [&] { ranIn = std::this_thread::get_id(); }); });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranIn, std::this_thread::get_id());
}

TEST(Synchronize, InTheTargetsThreadRunsAtOnce) {
    QObject target;
    int n = 0;
    // In the target's own thread the call runs before Synchronize returns, with no event handling
    // needed.
    EXPECT_TRUE(Synchronize(&target, [&] { ++n; }));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(Synchronize(nullptr, [&] { ++n; })); // the application object
    EXPECT_EQ(n, 2);
}

TEST(Synchronize, RaisesTheCallsExceptionInTheCaller) {
    QObject target;
    std::string message = RunOnWorker([&]() -> std::string {
        try {
            // The exception thrown by the call in the main thread is rethrown to the worker from
            // Synchronize.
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
        // Signals that the call is posted, so the main thread can delete the target before it
        // handles any event.
        posted.set_value();
        return call.Wait();
    });
    std::future<void> postedDone = posted.get_future();
    Await(postedDone, "posting");
    // The main thread handles no event before the target goes.
    target.reset();
    // Wait returns false once the target is gone. Processing events afterwards shows that the call
    // does not run later either.
    EXPECT_FALSE(Await(waiter, "the waiter"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(QueueCall, RunsLaterInTheMainThreadWithoutWaiting) {
    QObject target;
    std::atomic<int> n{0};
    std::thread::id ranIn;
    // The worker returns right after queueing; the call runs only once the main thread handles
    // events.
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
    // The call on other is queued after the one on target, so once it has run, target's call would
    // have run too had it not been dropped.
    QueueCall(&other, [&] { marker = true; });
    target.reset();
    EXPECT_TRUE(ProcessMessagesUntil([&] { return marker; }, WaitMs));
    EXPECT_FALSE(ran);
}

TEST(QueueCall, AnExceptionGoesToTheApplicationsHandler) {
    TBoxCapture box;
    QObject target;
    // The exception comes out only when the queued call runs, and it reaches the handler rather
    // than the code that queued it.
    QueueCall(&target, [] { throw Exception("queued failure"); });
    EXPECT_TRUE(ProcessMessagesUntil([&] { return box.Count == 1; }, WaitMs));
    EXPECT_EQ(box.Text, "queued failure");
}

TEST(WorkerThreads, EveryRegisteredWaitIsAskedWithinTheBound) {
    // Registered for the rest of the run: it reports ended threads once the test is over.
    static std::atomic<bool> running{false};
    static std::atomic<int> asked{0}, bound{-1};
    static std::once_flag registered;
    // call_once keeps a repeated run of this test from registering a second wait.
    std::call_once(registered, [] {
        RegisterWorkerWait([](int aTimeoutMs) {
            ++asked;
            bound = aTimeoutMs;
            return !running.load();
        });
    });
    const int before = asked;
    running = true;
    // While running is set, the wait reports a thread still running and receives a bound between 0
    // and 100 ms.
    EXPECT_FALSE(WaitForWorkerThreads(100));
    EXPECT_EQ(asked, before + 1);
    EXPECT_GE(bound, 0);
    EXPECT_LE(bound, 100);
    running = false;
    // Once running is cleared, the same registered wait reports the threads ended.
    EXPECT_TRUE(WaitForWorkerThreads(100));
    EXPECT_EQ(asked, before + 2);
}

TEST(MainThreadCheck, PassesInTheMainThreadAndEndsTheProgramElsewhere) {
    // The threadsafe style re-executes the test binary for the death statement instead of forking
    // a process that already has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AssertMainThread("in the main thread");
    // Without NDEBUG the check ends the program; with it the check is compiled out.
    EXPECT_DEBUG_DEATH(
        {
            std::thread worker([] { AssertMainThread("TWindow::Member"); });
            worker.join();
        },
        "TWindow::Member: main thread only");
}
