// The test main of every program whose tests start Qt: one application object, offscreen
// when no display is set, and no modal message box.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/gui/Application.h"
#include "platform/gui/testing/QtTesting.h"

namespace {

bool GStartedHeadless = false;

bool Unset(const char* aName) {
    const char* v = std::getenv(aName);
    return !v || !*v;
}

} // namespace

bool qttest::StartedHeadless() noexcept {
    return GStartedHeadless;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GStartedHeadless = Unset("QT_QPA_PLATFORM") && Unset("DISPLAY") && Unset("WAYLAND_DISPLAY");
    int rc;
    {
        TApplication app(argc, argv);
        // A modal box would block the run; a test that expects one installs its own.
        SetMessageBoxProc([](const std::string& aText, const std::string& aCaption, unsigned) {
            ADD_FAILURE() << "unexpected message box: " << aCaption << ": " << aText;
            return IDOK;
        });
        rc = RUN_ALL_TESTS();
        // The tests' windows are gone; the threads that fed them end before Qt does.
        if (!WaitForWorkerThreads(qttest::WaitMs)) {
            std::fprintf(stderr, "worker threads still running after the tests\n");
            rc = 1;
        }
    }
    return rc;
}
