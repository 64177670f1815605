#pragma once

#include <filesystem>
#include <optional>

namespace ozk::detail {

// Whether the git directory holds "rebase-merge" or "rebase-apply". Any error of the status
// query counts as absent.
bool has_rebase_marker(const std::filesystem::path& git_dir);

// The git directory of the working copy `repo` that holds a rebase marker: "<repo>/.git",
// or the one that a ".git" file names (linked worktrees, submodules); nullopt when neither
// has a rebase in progress.
std::optional<std::filesystem::path> stuck_rebase_git_dir(const std::filesystem::path& repo);
// The git directory of the working copy `repo`: its ".git" directory, or the first existing
// directory that a ".git" file names on a "gitdir:" line (a linked worktree's own git
// directory). nullopt when there is neither.
std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& repo);

}  // namespace ozk::detail
