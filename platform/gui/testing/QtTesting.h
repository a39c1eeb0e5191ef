// What every Qt test program shares: the bound of its waits and how the run started. The
// programs link the one test main (QtTestMain.cpp) through kavu_tests(... QT ...).
#pragma once

namespace qttest {

// Upper bound of every wait of the Qt tests.
constexpr int WaitMs = 5000;

// Whether this run started without any display setting (then Qt runs offscreen).
bool StartedHeadless() noexcept;

} // namespace qttest
