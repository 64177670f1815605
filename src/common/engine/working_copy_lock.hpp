#pragma once

// The lock that makes the sync engine's actions on one working copy take turns, between
// threads and processes alike: a file lock on "ozk-sync.lock" in the working copy's git
// directory, so that each linked worktree has its own.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/engine/git_dir.hpp"
#include "common/engine/git_dir_files.hpp"
#include "common/git.hpp"
#include "common/pull_limits.hpp"
#include "common/store/file_lock.hpp"

namespace ozk::detail {

// Takes the working copy's lock, waiting up to `bound` for whoever holds it, and writes this
// process down as its holder, doing `command`. nullopt, no lock, when there is no working
// copy: there is nothing to protect, and git reports that itself. Timeout when the bound
// passes, Io for any other failure (its message starts with the lock file's path). A lock
// file that this function creates may be opened by everyone who may write the git
// directory. A holder that cannot be written down (a read-only git directory) is no failure.
std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::optional<GitLocation>& location, std::chrono::nanoseconds bound,
    std::string_view command, const LockWaitNotice& notice = {});

// The same for a pull, sync or recovery with these limits: up to pull_lock_wait(limits),
// with limits.lock_notice told of a long wait.
std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::optional<GitLocation>& location, const PullLimits& limits, std::string_view command);

// The holder written down in `git_dir`, nullopt when there is none that can be read or when
// it is a process of this machine that no longer runs.
std::optional<LockHolder> read_lock_holder(const std::filesystem::path& git_dir);

}  // namespace ozk::detail
