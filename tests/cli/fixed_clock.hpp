#pragma once

// The clock that the tests of the program's texts read their times from.

#include <chrono>

#include "cli/texts.hpp"

namespace ozk::cli::test_clock {

using namespace std::chrono_literals;

// 2026-03-02T14:03:05Z, shown in a zone one hour ahead of UTC.
inline const UtcTime kNow = std::chrono::sys_days{2026y / std::chrono::March / 2} + 14h + 3min + 5s;
inline const Clock kClock{kNow, [](UtcTime) { return std::chrono::seconds{1h}; }};

}  // namespace ozk::cli::test_clock
