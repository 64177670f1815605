#pragma once

// The sync engine: pulling a branch of "origin" into a working copy without relying on
// upstream tracking, recovering from a rebase left in progress, and recording the outcome.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/git.hpp"
#include "common/settings.hpp"
#include "common/timestamp.hpp"

namespace ozk {

// Aborts a stuck rebase, stashes local changes (untracked files included), fetches
// `branch` from "origin" and rebases the working copy onto origin/<branch>.
// Returns the fetch's or the rebase's error; the rebase's outcome is recorded.
std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo);

// The time limits of a pull. The defaults are the tool's; tests shorten them.
struct PullLimits {
  std::chrono::nanoseconds step = std::chrono::seconds{30};  // each of stash, fetch, rebase
  std::chrono::nanoseconds abort = std::chrono::seconds{5};  // the abort of a stuck rebase
};

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const PullLimits& limits);

// If a rebase is in progress in the working copy, saves what the abort would discard
// (tracked edits, staged and untracked files, conflicted files as they stand, commits made
// on the stopped rebase) as the stash entry "ozk: work left in a stopped rebase", based on
// the rebase's orig-head, then runs `git rebase --abort`, counts it and returns true. No
// entry is stored when the working tree equals orig-head's tree or the newest entry's tree.
// When the work cannot be saved, the rebase stays as it is, nothing is counted and the
// result is false.
bool abort_stuck_rebase(const std::filesystem::path& repo);
bool abort_stuck_rebase(const std::filesystem::path& repo, std::chrono::nanoseconds limit);

// Whether the working copy's ".git" is a file whose "gitdir:" line names a git directory
// with a rebase in progress.
bool gitdir_file_has_rebase(const std::filesystem::path& repo);

// Adds one (saturating) to recovered_aborts in the stored settings.
void count_rebase_abort();

// Updates the stored failure record and retry schedule from a rebase result.
void record_pull_outcome(const GitResult& rebase_result, std::string_view branch);

// The record after the rebase result, with `now` as the time of a failure; the
// decision that record_pull_outcome stores.
SyncSettings apply_pull_outcome(SyncSettings settings, const GitResult& rebase_result,
                                std::string_view now);

// The text stored in last_failure_reason for a failed rebase.
std::string failure_reason(const GitError& error);

// Whether git's standard error says that the remote repository does not exist.
bool is_remote_404(std::string_view text);

// The wait before the next attempt after `index` + 1 consecutive failures.
std::chrono::seconds retry_backoff(std::uint32_t index);

}  // namespace ozk
