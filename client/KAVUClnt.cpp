/*
 * Runs the client program from start to end. The constructor loads the settings, creates the
 * telephony line scope and the automation server, makes an application object when none exists,
 * handles the automation switches and starts the server. KAVUClntMain then creates the windows,
 * runs the message loop and calls Shutdown. Shutdown runs only once, guarded by FDown, so the
 * destructor and KAVUClntMain can both call it. It undoes the start-up in a fixed order.
 */
#include "client/KAVUClnt.h"

#include <cstdio>

#include <QApplication>

#include "client/KAVUAuto.h"
#include "client/KAVUClntF.h"
#include "client/dm_KAVU.h"
#include "framework/AuxProj.h"
#include "framework/TAPICom.h"
#include "platform/automation/AutomationServer.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"

TKAVUClntProgram::TKAVUClntProgram(int& argc, char** argv) {
    try {
        AuxProjInitialize();
        FLine = std::make_unique<TTAPILineScope>();
        // The class factory: objects made before the data module exists wait for it.
        FAutomation =
            std::make_unique<TAutomationServer>([this] { return CreateAutoKAVU(*FServer); });
        // Set before the server is started below, so the factory lambda never reads it unset; the
        // lambda reads this pointer rather than FAutomation, which Shutdown resets while a
        // creation may still run.
        FServer = FAutomation.get();
        if (!Application())
            FOwnApp = std::make_unique<TApplication>(argc, argv);
        FStart = HandleAutomationSwitches();
        // A switch has done all the work; the server is not started and KAVUClntMain returns 0.
        if (FStart == TAutomationStart::asExit)
            return;
        if (FStart == TAutomationStart::asRunForClient) {
            // Called on the automation thread, which must not wait for the main thread.
            // The posted call goes with FPosts, should the program end first.
            FPosts = std::make_unique<QObject>();
            FAutomation->StartGraceMs = AutomationGraceMs;
            FAutomation->OnLastRelease = [this] {
                QueueCall(FPosts.get(), [this] {
                    // Set before the application is looked up, so the flag holds even when no
                    // application object is left to terminate.
                    FEndedForClient = true;
                    if (TApplication* app = Application())
                        app->Terminate();
                });
            };
        }
        std::string why;
        // On failure the program still runs without automation. An empty reason is replaced so
        // that FAutomationProblem is never empty here, since CreateForms logs it only when it is
        // non-empty.
        if (FAutomation->Start(&why))
            SetAutoKAVUServer(FAutomation.get());
        else
            FAutomationProblem = why.empty() ? std::string("unknown reason") : why;
    } catch (...) {
        // Undoes the part of the start-up done so far; Shutdown passes over each object that is
        // not there yet.
        Shutdown();
        throw;
    }
}

TKAVUClntProgram::~TKAVUClntProgram() {
    Shutdown();
}

void TKAVUClntProgram::CreateForms() {
    Application()->SetTitle("KAVU Client");
    // The data module comes before the form, because the form's constructor resolves references to
    // its panes and its FormCreate reads KAVUDM. Neither object has a Qt parent: the globals hold
    // them until Shutdown frees them.
    new TKAVUDM(nullptr);
    auto* form = new TKAVUForm();
    form->show();
    if (!FAutomationProblem.empty())
        KAVUDM->Log("Automation is not available: " + FAutomationProblem);
}

int TKAVUClntProgram::Run() {
    return Application()->Run();
}

void TKAVUClntProgram::Shutdown() noexcept {
    if (FDown)
        return;
    // Set first, so a second call, such as the destructor's after KAVUClntMain's, returns at once.
    FDown = true;
    // Shutdown is noexcept: every error is reported through the application, when there is one,
    // and the next step still runs.
    auto report = [] {
        if (TApplication* app = Application())
            app->HandleException(std::current_exception());
    };
    // No new object while the program ends.
    SetAutoKAVUServer(nullptr);
    if (FAutomation) {
        try {
            FAutomation->Withdraw();
        } catch (...) {
            report();
        }
    }
    if (KAVUDM) {
        try {
            KAVUDM->KAVUClient->Close();
        } catch (...) {
            report();
        }
    }
    if (KAVUForm)
        Free(KAVUForm);
    // Freeing the data module also destroys the automation objects still listed with it.
    if (KAVUDM)
        Free(KAVUDM);
    // A creation still waiting for the data module goes on now and is refused.
    DataModuleReady.SetEvent();
    // Reset only after the event is set, so a creation still blocked in CreateAutoKAVU can return
    // first.
    FAutomation.reset();
    FPosts.reset();
    // Cleared again so a program built later in the same process waits for its own data module.
    DataModuleReady.ResetEvent();
    FLine.reset();
    AuxProjFinalize();
    // Last, since the steps above may still report through Application().
    FOwnApp.reset();
}

int KAVUClntMain(int argc, char** argv) {
    SetCommandLine(argc, argv);
    std::unique_ptr<TKAVUClntProgram> program;
    try {
        program = std::make_unique<TKAVUClntProgram>(argc, argv);
    } catch (const std::exception& e) {
        // No window exists yet, so a start-up error goes to the error output with exit code 1.
        std::fprintf(stderr, "KAVUClnt: %s\n", e.what());
        return 1;
    }
    if (program->StartKind() == TAutomationStart::asExit)
        return 0;
    try {
        ReportBoxesOnErrorOutputWhenOffscreen();
        Application()->TerminateOnSignals();
        program->CreateForms();
    } catch (...) {
        Application()->HandleException(std::current_exception());
        return 1;
    }
    const int code = program->Run();
    // Called explicitly so the teardown happens before the exit code is returned; the destructor
    // then finds FDown set and does nothing.
    program->Shutdown();
    return code;
}
