// KAVUServer: a test server that plays the game platform against the external application.
#include <cstdio>
#include <exception>

#include "framework/AuxProj.h"
#include "platform/core/CommandLine.h"
#include "platform/gui/Application.h"
#include "testserver/KAVUServerFrm.h"

// SetCommandLine runs before anything else, and initialization failures are reported on stderr
// with exit code 1 before any application object exists.
int main(int argc, char** argv) {
    SetCommandLine(argc, argv);
    try {
        AuxProjInitialize();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KAVUServer: %s\n", e.what());
        return 1;
    }
    int rc = 0;
    {
        // The application and form live in this block so they are destroyed before AuxProjFinalize
        // runs; rc carries Run's result out of the block.
        TApplication app(argc, argv);
        ReportBoxesOnErrorOutputWhenOffscreen();
        app.TerminateOnSignals();
        TForm1 form;
        form.show();
        rc = app.Run();
    }
    AuxProjFinalize();
    return rc;
}
