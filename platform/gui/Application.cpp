/*
 * Wraps QApplication as the single application object of the process and routes error reports,
 * message boxes and cross-thread calls to the Qt main thread. The constructor claims the global
 * slot through PrepareQt before QApplication is built, then installs GHost so lower units can
 * reach the object. The destructor waits for registered worker threads, then clears the host and
 * the global, and only then destroys Qt. PostCall, Synchronize and QueueCall hand functions to a
 * target's thread as queued invocations; a shared TState tells a waiter whether the call ran,
 * threw or was dropped. Signals reach the event loop through a non-blocking pipe.
 */
#include "platform/gui/Application.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/core/AppHost.h"
#include "platform/core/Sync.h"
#include "platform/core/SysUtils.h"

namespace {

// Set only by PrepareQt's compare-exchange and cleared by the destructor; any thread reads it
// through Application().
std::atomic<TApplication*> GApplication{nullptr};

std::mutex GWorkerWaitLock;
// Guarded by GWorkerWaitLock; WaitForWorkerThreads copies it so the waits themselves run without
// the lock.
std::vector<TWorkerWait> GWorkerWaits;

std::mutex GMessageBoxLock;
TMessageBoxProc GMessageBoxProc; // empty: the standard box

bool EnvSet(const char* aName) {
    const char* v = std::getenv(aName);
    return v && *v;
}

// Qt must know the platform before QApplication is constructed; one application per process.
int& PrepareQt(int& argc, TApplication* aApp) {
    // PrepareQt runs in the member initializer, so a second application object throws here before
    // its QApplication is created, and the first object stays registered.
    TApplication* expected = nullptr;
    if (!GApplication.compare_exchange_strong(expected, aApp))
        throw Exception("The application object exists already");
    // An existing QT_QPA_PLATFORM or a non-empty display variable is left alone; only a headless
    // process is switched to offscreen.
    if (!EnvSet("QT_QPA_PLATFORM") && !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return argc;
}

QString Q(const std::string& S) {
    return QString::fromLatin1(S.data(), static_cast<qsizetype>(S.size()));
}

int StandardMessageBox(const std::string& aText, const std::string& aCaption, unsigned aFlags) {
    // Without a QApplication no box can be shown: caption and text go to stderr and the result is
    // IDOK, as if OK were pressed.
    if (!qApp) {
        std::fprintf(stderr, "%s: %s\n", aCaption.c_str(), aText.c_str());
        return IDOK;
    }
    QMessageBox box;
    box.setWindowTitle(Q(aCaption));
    box.setText(Q(aText));
    // Icon bits sit in 0xF0 and button bits in 0x0F. For example, MB_YESNO | MB_ICONWARNING |
    // MB_DEFBUTTON2 = 0x134 gives Warning (0x30), Yes/No (0x04) and No preselected. Any other icon
    // value shows no icon.
    switch (aFlags & 0xF0) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    switch (aFlags & 0x0F) {
    case MB_OKCANCEL:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        if (aFlags & MB_DEFBUTTON2)
            box.setDefaultButton(QMessageBox::Cancel);
        break;
    case MB_YESNOCANCEL:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (aFlags & MB_DEFBUTTON2)
            box.setDefaultButton(QMessageBox::No);
        break;
    case MB_YESNO:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        if (aFlags & MB_DEFBUTTON2)
            box.setDefaultButton(QMessageBox::No);
        break;
    // MB_OK, and any button value not listed, shows a single OK button.
    default:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    // exec blocks in a nested event loop until the box closes; any result other than Yes, No or
    // Cancel maps to IDOK.
    switch (box.exec()) {
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    case QMessageBox::Cancel:
        return IDCANCEL;
    default:
        return IDOK;
    }
}

// Lets the units below the GUI reach the application object.
class TQtApplicationHost final : public TApplicationHost {
public:
    std::string Title() const override {
        TApplication* app = Application();
        return app ? app->Title() : std::string();
    }
    // From another thread the report is handed to the main thread without waiting: the box
    // needs the main thread, which may itself be waiting for the caller's thread.
    void HandleException(std::exception_ptr aError) noexcept override {
        TApplication* app = Application();
        if (!app)
            return;
        if (!TApplication::InMainThread()) {
            try {
                // The lambda looks the application up again when it runs, since it may be gone by
                // then. The exception_ptr is captured by value, so the exception stays alive until
                // then.
                QueueCall(nullptr, [aError] {
                    if (TApplication* main = Application())
                        main->HandleException(aError);
                });
                return;
            } catch (...) {
                // Could not be posted: reported here after all.
            }
        }
        app->HandleException(aError);
    }
};
// A namespace-scope object, so the address handed to SetApplicationHost stays valid for the whole
// program.
TQtApplicationHost GHost;

} // namespace

// ---------------------------------------------------------------------------
// TApplication

TApplication::TApplication(int& argc, char** argv)
    : FApp(std::make_unique<QApplication>(PrepareQt(argc, this), argv)),
      FProgramName(QCoreApplication::applicationName().toLatin1().toStdString()) {
    SetApplicationHost(&GHost);
}

TApplication::~TApplication() {
    // Threads that post to the main thread end before Qt does.
    WaitForWorkerThreads();
    // The host and the global are cleared before Qt goes, so later callers of Application() see
    // null rather than a half-destroyed object.
    SetApplicationHost(nullptr);
    GApplication.store(nullptr);
    // Resetting here destroys QApplication inside the body, after the global is cleared, rather
    // than after the other members.
    FApp.reset();
}

std::string TApplication::Title() const {
    std::lock_guard<std::mutex> guard(FTitleLock);
    // An empty FTitle falls back to the program name read from Qt at construction.
    return FTitle.empty() ? FProgramName : FTitle;
}

// Kept apart from Qt's application display name, which Qt appends to every window title on
// a real display.
void TApplication::SetTitle(const std::string& aTitle) {
    std::lock_guard<std::mutex> guard(FTitleLock);
    FTitle = aTitle;
}

int TApplication::Run() {
    return QApplication::exec();
}

void TApplication::Terminate() {
    // Ends the loop without asking the windows: quit() would let a window's close handler
    // refuse.
    QCoreApplication::exit(0);
}

namespace {

// The write end of the pipe through which a signal reaches the main thread's loop.
std::atomic<int> GSignalPipe{-1};

// Runs as a signal handler, so it uses only write and errno. errno is restored so the interrupted
// code sees its own value. Only one byte per signal is written; the reader discards the bytes.
void SignalToPipe(int aSignal) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(aSignal);
    const int fd = GSignalPipe.load();
    if (fd >= 0 && ::write(fd, &b, 1) < 0) {
        // A full pipe holds a signal already; nothing else may be done here.
    }
    errno = saved;
}

} // namespace

void TApplication::TerminateOnSignals() {
    AssertMainThread("TApplication::TerminateOnSignals");
    // A second call returns at once, so the pipe, the notifier and the handlers are installed only
    // once.
    if (GSignalPipe.load() >= 0)
        return;
    int fds[2];
    // O_NONBLOCK makes the handler's write fail instead of blocking on a full pipe and ends the
    // reader's drain loop once it is empty. O_CLOEXEC keeps both descriptors out of child
    // programs.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception("Cannot make the pipe for the program's signals: " +
                        SysErrorMessage(errno));
    GSignalPipe.store(fds[1]);
    // Owned by the application object, which goes before the pipe could be read again.
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, FApp.get());
    QObject::connect(notifier, &QSocketNotifier::activated, FApp.get(), [fd = fds[0]] {
        unsigned char b[16];
        // Drains every pending byte so the notifier does not fire again for signals already seen;
        // several signals end in one exit.
        while (::read(fd, b, sizeof b) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction sa = {};
    sa.sa_handler = SignalToPipe;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART restarts system calls interrupted by these signals instead of failing them with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents();
}

void TApplication::HandleException(std::exception_ptr aError) noexcept {
    if (!aError)
        return;
    try {
        // A box appears only when ExceptionMessage yields a message; otherwise the exception is
        // dropped silently.
        if (const auto text = ExceptionMessage(aError))
            MessageBox(*text, Title(), MB_OK | MB_ICONERROR);
    } catch (...) {
        // Reporting must not fail the event loop that called it.
    }
}

bool TApplication::InMainThread() noexcept {
    QCoreApplication* app = QCoreApplication::instance();
    // False before QApplication exists and after it is destroyed, so AssertMainThread fails in
    // those periods too.
    return app && QThread::currentThread() == app->thread();
}

void RunEvent(const std::function<void()>& aHandler) noexcept {
    try {
        aHandler();
    } catch (...) {
        // With no application object the exception is swallowed and the event loop goes on.
        if (TApplication* app = Application())
            app->HandleException(std::current_exception());
    }
}

TApplication* Application() noexcept {
    return GApplication.load();
}

bool ProcessMessagesUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, and aDone is checked before it, so an already-true condition
    // returns true even with aTimeoutMs of 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (!aDone()) {
        if (Clock::now() >= deadline)
            return false;
        // The timer bounds the wait for an event when the condition is changed elsewhere.
        QTimer tick;
        // A new timer per pass wakes WaitForMoreEvents after about 5 ms even when no event comes.
        // It is destroyed at the end of the pass, so no stale tick fires later.
        tick.setSingleShot(true);
        tick.start(5);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void MainThreadCheckFailed(const char* aWhat) noexcept {
    std::fprintf(stderr, "%s: main thread only, called from another thread\n", aWhat ? aWhat : "?");
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------------------
// Threads that must end before the application object goes

void RegisterWorkerWait(TWorkerWait aWait) {
    // Empty functions are dropped, so WaitForWorkerThreads never calls one.
    if (!aWait)
        return;
    std::lock_guard<std::mutex> guard(GWorkerWaitLock);
    GWorkerWaits.push_back(std::move(aWait));
}

bool WaitForWorkerThreads(int aTimeoutMs) {
    std::vector<TWorkerWait> waits;
    {
        std::lock_guard<std::mutex> guard(GWorkerWaitLock);
        // Waits registered after this copy are not run by this call.
        waits = GWorkerWaits;
    }
    // One deadline is shared by all waits, each getting what is left. With 5000 ms, a first wait
    // that takes 3000 leaves the second about 2000. Once the time is used up, later waits still
    // run with 0. A negative timeout counts as 0.
    const int64_t deadline = MonotonicMs() + std::max(aTimeoutMs, 0);
    bool all = true;
    for (const TWorkerWait& wait : waits) {
        const int64_t left = std::max<int64_t>(deadline - MonotonicMs(), 0);
        try {
            // The wait is called before "&& all", so every wait runs even after an earlier one
            // failed.
            all = wait(static_cast<int>(left)) && all;
        } catch (...) {
            all = false;
        }
    }
    return all;
}

// ---------------------------------------------------------------------------
// Posting to the main thread

struct TPendingCall::TState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Ran = false;
    std::exception_ptr Error;

    // Only the first call records a result. A later call, such as TCallGuard's destructor after a
    // normal run, is ignored. Waiters are notified after the lock is released.
    void Finish(bool aRan, std::exception_ptr aError) noexcept {
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (Finished)
                return;
            Finished = true;
            Ran = aRan;
            Error = std::move(aError);
        }
        Done.notify_all();
    }
};

namespace {

// Lives as long as the posted call: when Qt drops the call (its target went away), the last
// copy goes and the waiter learns that the call will never run.
struct TCallGuard {
    explicit TCallGuard(std::shared_ptr<TPendingCall::TState> aState) : State(std::move(aState)) {}
    // After the call has run this Finish is a no-op. If Qt destroys the functor without calling
    // it, waiters get false.
    ~TCallGuard() { State->Finish(false, nullptr); }
    TCallGuard(const TCallGuard&) = delete;
    TCallGuard& operator=(const TCallGuard&) = delete;
    std::shared_ptr<TPendingCall::TState> State;
};

QObject* Resolve(QObject* aTarget) {
    return aTarget ? aTarget : QCoreApplication::instance();
}

} // namespace

bool TPendingCall::Wait() {
    // A default-constructed handle has no state and returns false without blocking.
    if (!FState)
        return false;
    std::unique_lock<std::mutex> lock(FState->Lock);
    FState->Done.wait(lock, [this] { return FState->Finished; });
    if (FState->Error)
        std::rethrow_exception(FState->Error);
    return FState->Ran;
}

TPendingCall PostCall(QObject* aTarget, std::function<void()> aCall) {
    auto state = std::make_shared<TPendingCall::TState>();
    QObject* target = Resolve(aTarget);
    // No application object or an empty call: the state is finished as not run, so Wait returns
    // false at once.
    if (!target || !aCall) {
        state->Finish(false, nullptr);
        return TPendingCall(state);
    }
    // In the target's own thread the call runs inline. Queuing it and then waiting would deadlock,
    // since that thread is the one waiting.
    if (QThread::currentThread() == target->thread()) {
        try {
            aCall();
            state->Finish(true, nullptr);
        } catch (...) {
            state->Finish(true, std::current_exception());
        }
        return TPendingCall(state);
    }
    QMetaObject::invokeMethod(
        target,
        [call = std::move(aCall), guard = std::make_shared<TCallGuard>(state)]() {
            try {
                call();
                guard->State->Finish(true, nullptr);
            } catch (...) {
                guard->State->Finish(true, std::current_exception());
            }
        },
        Qt::QueuedConnection);
    return TPendingCall(state);
}

bool Synchronize(QObject* aTarget, std::function<void()> aCall) {
    return PostCall(aTarget, std::move(aCall)).Wait();
}

void QueueCall(QObject* aTarget, std::function<void()> aCall) {
    QObject* target = Resolve(aTarget);
    if (!target || !aCall)
        return;
    QMetaObject::invokeMethod(
        target, [call = std::move(aCall)]() { RunEvent(call); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Message boxes

int MessageBox(const std::string& aText, const std::string& aCaption, unsigned aFlags) {
    // The proc is copied under the lock, so a long-open box does not hold it and SetMessageBoxProc
    // may run meanwhile.
    TMessageBoxProc proc;
    {
        std::lock_guard<std::mutex> guard(GMessageBoxLock);
        proc = GMessageBoxProc;
    }
    int result = IDCANCEL;
    auto show = [&] {
        std::string caption = aCaption;
        TApplication* app = Application();
        // The caption is resolved inside show, in the thread that actually shows the box.
        if (caption.empty() && app)
            caption = app->Title();
        result = proc ? proc(aText, caption, aFlags) : StandardMessageBox(aText, caption, aFlags);
    };
    // Without qApp the box is shown directly. From another thread, Synchronize blocks until the
    // main thread has shown it; a dropped call answers IDCANCEL. An exception from the proc is
    // raised again here.
    if (!qApp || TApplication::InMainThread())
        show();
    else if (!Synchronize(nullptr, show))
        result = IDCANCEL;
    return result;
}

TMessageBoxProc SetMessageBoxProc(TMessageBoxProc aProc) {
    std::lock_guard<std::mutex> guard(GMessageBoxLock);
    TMessageBoxProc old = std::move(GMessageBoxProc);
    GMessageBoxProc = std::move(aProc);
    return old;
}

void ReportBoxesOnErrorOutputWhenOffscreen() {
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        return;
    // Answers IDOK whatever buttons the flags ask for.
    SetMessageBoxProc([](const std::string& aText, const std::string& aCaption, unsigned) {
        std::fprintf(stderr, "%s: %s\n", aCaption.c_str(), aText.c_str());
        std::fflush(stderr);
        return IDOK;
    });
}
