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
#include "common/git.hpp"
#include "common/store/file_lock.hpp"

namespace ozk::detail {

inline constexpr std::string_view kWorkingCopyLockName = "ozk-sync.lock";

// Takes the working copy's lock, waiting up to `bound` for whoever holds it. nullopt, no lock,
// when there is no working copy: there is nothing to protect, and git reports that itself.
// Timeout when the bound passes, Io for any other failure.
std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::optional<GitLocation>& location, std::chrono::nanoseconds bound);

}  // namespace ozk::detail
