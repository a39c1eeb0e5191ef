/*
 * Starts the terminal pane tests through the shared Qt test runner.
 */
#include "platform/gui/tests/QtTestMain.h"

int main(int argc, char** argv) {
    return guitest::RunQtTests(argc, argv);
}
