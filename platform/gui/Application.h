// The application object, posting work to the main thread, and the programs' message boxes.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QApplication;
class QObject;

// A thin wrapper over QApplication; one per process, created by main() or a test's main().
// Without a display (neither QT_QPA_PLATFORM, DISPLAY nor WAYLAND_DISPLAY set) it runs Qt on
// the offscreen platform, so programs and tests work headless.
class TApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    QApplication& Qt() noexcept { return *FApp; }

    // Caption of the application's message boxes; empty shows the program's name. It is the
    // application's own: window titles stay exactly their captions. Any thread.
    std::string Title() const;
    void SetTitle(const std::string& aTitle);

    // Runs the message loop until the last window closes or Terminate is called.
    int Run();
    // Ends the message loop; the windows are not asked.
    void Terminate();
    // From now on SIGTERM, SIGINT and SIGHUP end the message loop as Terminate does, so the
    // program shuts down in its own order instead of dying. Main thread.
    void TerminateOnSignals();
    // Handles the events that are waiting, then returns.
    void ProcessMessages();

    // Shows the message of an exception that escaped an event (EAbort stays silent);
    // called inside a catch block it reports the exception being handled.
    void HandleException(std::exception_ptr aError = std::current_exception()) noexcept;

    static bool InMainThread() noexcept;

private:
    std::unique_ptr<QApplication> FApp;
    std::string FProgramName;
    mutable std::mutex FTitleLock;
    std::string FTitle;
};

// Runs a window's event handler: an exception that escapes it is shown by the application
// (HandleException) and the program goes on. Main thread.
void RunEvent(const std::function<void()>& aHandler) noexcept;

// The one application object, or null before it exists and after it is gone.
TApplication* Application() noexcept;

// Handles the main thread's events until aDone() holds or aTimeoutMs have passed; true when
// aDone() held. Main thread only; meant for bounded waits in tests.
bool ProcessMessagesUntil(const std::function<bool()>& aDone, int aTimeoutMs);

// Debug builds: ends the program with a message naming aWhat unless it runs in the main
// thread. Guards the members of windows and panes that only the main thread may use.
[[noreturn]] void MainThreadCheckFailed(const char* aWhat) noexcept;
inline void AssertMainThread([[maybe_unused]] const char* aWhat) noexcept {
#ifndef NDEBUG
    if (!TApplication::InMainThread())
        MainThreadCheckFailed(aWhat);
#endif
}

// ---------------------------------------------------------------------------
// Threads that must end before the application object goes
//
// A unit whose threads post to the main thread (the panes' feeders) registers a bounded wait
// for them. A program's main() destroys its windows first, then waits for those threads,
// and only then lets the application object go:
//
//     int main(int argc, char** argv) {
//         TApplication app(argc, argv);
//         int rc;
//         {
//             TMainWindow window; // the windows and their panes
//             window.show();
//             rc = app.Run();
//         }
//         if (!WaitForWorkerThreads())
//             rc = 1; // a pane that was never destroyed keeps its feeder
//         return rc;
//     }
//
// The application object's destructor waits as well, for a main() that does not.
// ---------------------------------------------------------------------------

constexpr int WorkerWaitMs = 5000;

// Waits at most aTimeoutMs; true when every thread of its kind has ended.
using TWorkerWait = std::function<bool(int aTimeoutMs)>;
// Any thread; aWait runs in the thread that calls WaitForWorkerThreads.
void RegisterWorkerWait(TWorkerWait aWait);
// Runs every registered wait, all of them within aTimeoutMs; true when every thread ended.
// Holds no lock that those threads need.
bool WaitForWorkerThreads(int aTimeoutMs = WorkerWaitMs);

// ---------------------------------------------------------------------------
// Posting to the main thread
//
// A call is bound to a target QObject and runs in that object's thread (the main thread for
// every window and pane). When the target is destroyed before the call has run, the call is
// dropped. The target must be alive when the call is posted; a null target means the
// application object.
// ---------------------------------------------------------------------------

// Posts aCall and returns at once. An exception of aCall goes to the application's
// exception handler.
void QueueCall(QObject* aTarget, std::function<void()> aCall);

// A posted call that can be waited for.
class TPendingCall {
public:
    struct TState;
    TPendingCall() = default;
    explicit TPendingCall(std::shared_ptr<TState> aState) : FState(std::move(aState)) {}

    // Waits until the call has run or was dropped; true when it ran. An exception of the call
    // is raised again here. Waits without a limit: hold no lock while waiting.
    bool Wait();

private:
    std::shared_ptr<TState> FState;
};

// Posts aCall and returns a handle to wait on; for callers that post under a lock of their
// own and wait after releasing it. Called in the target's thread, it runs aCall at once.
TPendingCall PostCall(QObject* aTarget, std::function<void()> aCall);

// Runs aCall in the target's thread and waits until it has run or was dropped (true when it
// ran); an exception of aCall is raised again in the caller. From the target's thread aCall
// simply runs. No lock may be held by the caller that the main thread might need.
bool Synchronize(QObject* aTarget, std::function<void()> aCall);

// ---------------------------------------------------------------------------
// Message boxes
// ---------------------------------------------------------------------------

// Buttons and icon of a message box, or-ed together; results are the button pressed.
enum : unsigned {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_YESNOCANCEL = 0x03,
    MB_YESNO = 0x04,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON2 = 0x100, // the second button is preselected
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

using TMessageBoxProc =
    std::function<int(const std::string& aText, const std::string& aCaption, unsigned aFlags)>;

// Every message box of the programs goes through here. From another thread the box is shown
// through the main thread. An empty caption shows the application's title.
int MessageBox(const std::string& aText, const std::string& aCaption = std::string(),
               unsigned aFlags = MB_OK);

// Replaces the function that shows message boxes (tests: a modal box would block); an empty
// function restores the standard one. Returns the previous function.
TMessageBoxProc SetMessageBoxProc(TMessageBoxProc aProc);

// On Qt's offscreen platform nobody could see or close a box: from now on each box's caption
// and text go to the error output and it answers as if its first button were pressed. Does
// nothing on a real display. Call once the application object exists.
void ReportBoxesOnErrorOutputWhenOffscreen();
