// The test main of the display tests: an X server of their own, then one application object
// on Qt's xcb platform. Where the server cannot start, every test is skipped, saying why.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "display/tests/DisplaySupport.h"
#include "display/tests/Xvfb.h"
#include "platform/gui/Application.h"

namespace {

std::string GNoDisplay;

} // namespace

const std::string& displaytest::NoDisplay() noexcept {
    return GNoDisplay;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    int rc;
    // Started before any thread exists; the tests' windows are gone before it ends.
    TXvfb xvfb(displaytest::WaitMs);
    if (xvfb.Display().empty()) {
        GNoDisplay = "Xvfb cannot start: " + xvfb.Problem();
        std::fprintf(stderr, "%s\n", GNoDisplay.c_str());
        rc = RUN_ALL_TESTS();
    } else {
        ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        TApplication app(argc, argv);
        // A modal box would block the run; no test expects one.
        SetMessageBoxProc([](const std::string& aText, const std::string& aCaption, unsigned) {
            ADD_FAILURE() << "unexpected message box: " << aCaption << ": " << aText;
            return IDOK;
        });
        rc = RUN_ALL_TESTS();
        if (!WaitForWorkerThreads(displaytest::WaitMs)) {
            std::fprintf(stderr, "worker threads still running after the tests\n");
            rc = 1;
        }
    }
    return rc;
}
