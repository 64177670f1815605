#pragma once

// run_git as it was before its watcher thread started on the runner's processor: the same
// child handling, channel, flag and join, with the watcher placed by the scheduler alone.
// Kept so that one benchmark run can set the two side by side.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ozk::bench {

struct AnywhereResult {
  std::optional<std::string> text;  // the trimmed standard output of a call that succeeded
  bool timed_out = false;
};

AnywhereResult run_git_watcher_anywhere(const std::vector<std::string>& args,
                                        std::chrono::nanoseconds time_limit);

}  // namespace ozk::bench
