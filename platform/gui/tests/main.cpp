#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/gui/Application.h"

// Whether this run started without any display setting (then Qt must run offscreen).
bool GStartedHeadless = false;

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto unset = [](const char* aName) {
        const char* v = std::getenv(aName);
        return !v || !*v;
    };
    GStartedHeadless = unset("QT_QPA_PLATFORM") && unset("DISPLAY") && unset("WAYLAND_DISPLAY");
    TApplication app(argc, argv);
    // A modal box would block the run; a test that expects one installs its own.
    SetMessageBoxProc([](const std::string& aText, const std::string& aCaption, unsigned) {
        ADD_FAILURE() << "unexpected message box: " << aCaption << ": " << aText;
        return IDOK;
    });
    return RUN_ALL_TESTS();
}
