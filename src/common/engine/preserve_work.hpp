#pragma once

// Saving the work of a stopped rebase before `git rebase --abort` resets it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"

namespace ozk::detail {

// The message of the stash entry that holds the work.
inline constexpr std::string_view kStoppedRebaseStashMessage = "ozk: work left in a stopped rebase";

// Runs one git command (its arguments after the working copy's "-C <path>") in the working
// copy, under the caller's time limit.
using GitInRepo = std::function<GitResult(std::vector<std::string> args)>;

// Stores what the abort would discard, everything in the working tree and the index that
// differs from the rebase's orig-head (tracked edits, staged and untracked files, conflicted
// files as they stand, commits made on top of the stopped rebase), as a stash entry whose
// base is orig-head. `git_dir` holds the rebase's marker. Stores nothing when the working
// tree equals orig-head's tree or the newest stash entry's tree.
//
// Whether the work is safe from the abort, and where it is. The index is left as it was in
// every case.
enum class SavedWork {
  Failed,         // not saved: the abort must not run
  NothingToSave,  // the working tree is orig-head's tree
  SavedNow,       // stored as the newest stash entry
  SavedEarlier,   // the newest stash entry holds it already
};
SavedWork save_stopped_rebase_work(const std::filesystem::path& git_dir, const GitInRepo& git);

// The same save with `base` in orig-head's place and `message` as the entry's message: for a
// stopped merge, whose abort returns to HEAD.
SavedWork save_work_over(const std::filesystem::path& git_dir, const std::string& base,
                         std::string_view message, const GitInRepo& git);

}  // namespace ozk::detail
