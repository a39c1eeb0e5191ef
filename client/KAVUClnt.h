// The program KAVUClnt: start-up, message loop and shutdown in their fixed order.
#pragma once

#include <memory>
#include <string>

#include "platform/automation/Registration.h"

class QObject;
class TApplication;
class TAutomationServer;
class TTAPILineScope;

// A program started for an automation client ends when no object has been made this long
// after its start: the call that started it made none (an Introspect, a stale Release).
constexpr int AutomationGraceMs = 5000;

// The program's objects between start-up and shutdown. Tests run the same steps in-process.
class TKAVUClntProgram {
public:
    // The start-up up to the windows: locates and loads the settings file, creates the
    // telephony line object (never opened) and the automation server, creates the
    // application object when none exists yet, then handles the automation switches and
    // registers and starts the automation server. Raises the settings file's error and that
    // of a failed REGSERVER or UNREGSERVER, having undone what it did.
    TKAVUClntProgram(int& argc, char** argv);
    // Shutdown, when it has not run yet.
    ~TKAVUClntProgram();
    TKAVUClntProgram(const TKAVUClntProgram&) = delete;
    TKAVUClntProgram& operator=(const TKAVUClntProgram&) = delete;

    // asExit: a switch has done the program's work; it ends without a window.
    TAutomationStart StartKind() const noexcept { return FStart; }
    // Why the automation server does not run; empty when it does.
    const std::string& AutomationProblem() const noexcept { return FAutomationProblem; }
    TAutomationServer& Automation() noexcept { return *FAutomation; }
    // True once the release of the last automation object, or a start for a client that
    // made none within AutomationGraceMs, has ended the message loop (or would have, had it
    // been running): only in a program started for a client.
    bool EndedForClient() const noexcept { return FEndedForClient; }

    // Sets the title, creates the data module and then the main window, and shows it; logs
    // once when automation is not available.
    void CreateForms();
    // Runs the message loop until the main window closes, or for a program started for an
    // automation client, until its last object is released (or none came in time).
    int Run();
    // Gives the bus name up, closes the session while its window still shows the traffic,
    // destroys the window, then the data module (which destroys the automation objects still
    // listed), stops the automation server, frees the line object and the settings without
    // writing them.
    void Shutdown() noexcept;

private:
    std::unique_ptr<TAutomationServer> FAutomation;
    // The same server for its create function, which may still run while FAutomation is
    // being reset: set once before the server starts and never changed.
    TAutomationServer* FServer = nullptr;
    std::unique_ptr<TTAPILineScope> FLine;
    std::unique_ptr<QObject> FPosts; // target of the calls the automation thread posts
    std::unique_ptr<TApplication> FOwnApp;
    TAutomationStart FStart = TAutomationStart::asRun;
    std::string FAutomationProblem;
    bool FEndedForClient = false; // main thread
    bool FDown = false;
};

// main(): the whole program; returns its exit code.
int KAVUClntMain(int argc, char** argv);
