// What the display tests share with their main.
#pragma once

#include <string>

namespace displaytest {

// Upper bound of every wait: the X server's start included.
constexpr int WaitMs = 10000;

// Why the X server could not start; empty when the tests run on it.
const std::string& NoDisplay() noexcept;

} // namespace displaytest
