// The main() of a test program that drives Qt windows.
#pragma once

#include <gtest/gtest.h>

#include "platform/gui/Application.h"

namespace guitest {

// Runs every test with the one application object; an unexpected message box fails the
// test that showed it instead of blocking the run.
inline int RunQtTests(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    SetMessageBoxProc([](const std::string& aText, const std::string& aCaption, unsigned) {
        ADD_FAILURE() << "unexpected message box: " << aCaption << ": " << aText;
        return IDOK;
    });
    return RUN_ALL_TESTS();
}

} // namespace guitest
