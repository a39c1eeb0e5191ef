// What the pane tests share: reading a pane's lines and waiting for its next update.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/term/Terminal.h"
#include "platform/gui/Application.h"
#include "platform/gui/testing/QtTesting.h"

namespace panetest {

using qttest::WaitMs;

inline std::vector<std::string> LinesOf(const TTerminal& aPane) {
    std::vector<std::string> r;
    TStringList l = aPane.Lines();
    for (int i = 0; i < l.Count(); ++i)
        r.push_back(l[i]);
    return r;
}

// Handles events until an update has run after everything queued so far; that update takes
// all of it.
inline void Settle(const TTerminal& aPane) {
    const int n = aPane.UpdateCount();
    ASSERT_TRUE(ProcessMessagesUntil([&] { return aPane.UpdateCount() > n; }, WaitMs));
}

} // namespace panetest
