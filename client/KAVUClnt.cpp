#include "client/KAVUClnt.h"

#include <cstdio>

#include <QApplication>

#include "client/KAVUClntF.h"
#include "client/dm_KAVU.h"
#include "framework/AuxProj.h"
#include "framework/TAPICom.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"

TKAVUClntProgram::TKAVUClntProgram(int& argc, char** argv) {
    AuxProjInitialize();
    CreateTAPILine();
    if (!Application())
        FOwnApp = std::make_unique<TApplication>(argc, argv);
}

TKAVUClntProgram::~TKAVUClntProgram() {
    Shutdown();
}

void TKAVUClntProgram::CreateForms() {
    Application()->SetTitle("KAVU Client");
    new TKAVUDM(nullptr);
    auto* form = new TKAVUForm();
    form->show();
}

int TKAVUClntProgram::Run() {
    return Application()->Run();
}

void TKAVUClntProgram::Shutdown() noexcept {
    if (FDown)
        return;
    FDown = true;
    if (KAVUDM) {
        try {
            KAVUDM->KAVUClient->Close();
        } catch (...) {
            if (TApplication* app = Application())
                app->HandleException(std::current_exception());
        }
    }
    if (KAVUForm)
        Free(KAVUForm);
    if (KAVUDM)
        Free(KAVUDM);
    FreeTAPILine();
    AuxProjFinalize();
    FOwnApp.reset();
}

int KAVUClntMain(int argc, char** argv) {
    SetCommandLine(argc, argv);
    std::unique_ptr<TKAVUClntProgram> program;
    try {
        program = std::make_unique<TKAVUClntProgram>(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KAVUClnt: %s\n", e.what());
        return 1;
    }
    try {
        program->CreateForms();
    } catch (...) {
        Application()->HandleException(std::current_exception());
        return 1;
    }
    const int code = program->Run();
    program->Shutdown();
    return code;
}
