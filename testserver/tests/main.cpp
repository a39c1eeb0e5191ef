#include <gtest/gtest.h>

#include "platform/gui/Application.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    // A modal box would block the run; a test that expects one installs its own.
    SetMessageBoxProc([](const std::string& aText, const std::string& aCaption, unsigned) {
        ADD_FAILURE() << "unexpected message box: " << aCaption << ": " << aText;
        return IDOK;
    });
    return RUN_ALL_TESTS();
}
