#pragma once

// What ozk-sync tells people after a sync: what it committed, pulled and pushed, every file
// that both sides changed and where both versions are, and on failure the step and the
// cause. Built from the engine's report alone; nothing here runs git or writes to the
// console.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "common/pull_report.hpp"
#include "common/sync.hpp"
#include "common/sync_branch.hpp"

namespace ozk::cli {

// For --verbose: "syncing DIR with origin/main, each step within 30 s".
std::string sync_start_line(std::string_view branch, const std::filesystem::path& repo,
                            const PullLimits& limits);

// For --verbose: "the sync took 1.25 s".
std::string sync_duration_line(std::chrono::nanoseconds took);

// Whether the sync left something that people should look at even when they asked for
// quiet: work saved from a rebase or merge left in progress, files that both sides changed,
// files kept over a deletion.
bool sync_needs_attention(const SyncReport& report);

// The branches of the working copy and those of origin fetched so far, for the refusal of
// a branch that is not checked out: it names the command that works in that state
// (git switch, git switch -c from origin's, or "did you mean" for a typo).
struct BranchNames {
  std::vector<std::string> local;
  std::vector<std::string> origin;
};

// Everything worth saying after a sync, in the order it happened. `before` is the working
// copy as it was when the sync began, which words the refusal of the wrong branch.
// With `timeout`, a step that ran out of time is told as step_timeout_text says; with
// `known`, the refusal of a branch not checked out names the command that works.
Messages sync_messages(std::string_view branch, const std::filesystem::path& repo,
                       const WorkingCopyState& before, const SyncReport& report,
                       const Clock& clock);
Messages sync_messages(std::string_view branch, const std::filesystem::path& repo,
                       const WorkingCopyState& before, const SyncReport& report, const Clock& clock,
                       const StepTimeout& timeout,
                       const std::optional<BranchNames>& known = std::nullopt);

}  // namespace ozk::cli
