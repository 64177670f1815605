#pragma once

// The state that git keeps in the git directory while a rebase is in progress.

#include <array>
#include <filesystem>
#include <string_view>

namespace ozk::detail {

// The directories of a rebase in progress: the merge backend's and the apply backend's
// (which `git am` uses as well).
inline constexpr std::array<std::string_view, 2> kRebaseMarkers = {"rebase-merge", "rebase-apply"};

// Whether the git directory holds one of kRebaseMarkers. Any error of the status query
// counts as absent.
bool has_rebase_marker(const std::filesystem::path& git_dir);

// The pull's own mark of the rebase it runs ("ozk-pull-rebasing", holding the HEAD it
// rebases, which git keeps as the rebase's orig-head), written durably before the rebase
// and removed once no rebase is in progress: what tells the pull's rebase from one that a
// person started.
void mark_pull_rebase(const std::filesystem::path& git_dir, std::string_view head);
void end_pull_rebase_mark(const std::filesystem::path& git_dir);
bool rebase_is_the_pulls(const std::filesystem::path& git_dir);

}  // namespace ozk::detail
