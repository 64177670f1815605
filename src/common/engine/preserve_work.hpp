#pragma once

// Saving the work of a stopped rebase before `git rebase --abort` resets it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"

namespace ozk::detail {

// The message of the stash entry that holds the work.
inline constexpr std::string_view kStoppedRebaseStashMessage = "ozk: work left in a stopped rebase";

// The most git commands that one save runs, each under the caller's limit; the wait for the
// working copy's lock counts on it.
inline constexpr int kMaxSaveCommands = 13;

// Runs one git command (its arguments after the working copy's "-C <path>") in the working
// copy, under the caller's time limit.
using GitInRepo = std::function<GitResult(std::vector<std::string> args)>;

// The commit that the abort of the rebase whose state `git_dir` holds returns to; nullopt
// when the state has none (a rebase that crashed before writing it), and git cannot abort.
std::optional<std::string> rebase_orig_head(const std::filesystem::path& git_dir);

// Whether the state in "rebase-apply" is that of `git am` (its "applying" marker), not of a
// rebase: patches the user is applying, which are the user's to finish or drop.
bool am_in_progress(const std::filesystem::path& git_dir);

// Stores what the abort would discard, as git stash would store it: an entry whose base is
// `orig_head` (HEAD when nullopt), whose "index on" commit holds the index (staged files) and
// whose work commit holds the working tree (tracked edits, untracked files, commits made on
// top of the stopped rebase). A path left in conflict has no staged version; the index
// commit holds it as it stands in the working tree, markers included, or not at all when it
// is gone from there. `git stash apply --index` of the entry brings back both. Untracked
// files are in the work commit, not in a third parent as git stash keeps them, so that `git
// stash show` shows them: a plain apply brings them back untracked, --index staged. Stores
// nothing when both equal the base's tree or the newest stash entry's trees.
//
// Whether the work is safe from the abort, and where it is; the error (the first that a
// save's command met) means it is not, and the abort must not run. The index is left as it
// was in every case, its conflicts included.
struct SavedWork {
  // The work commit of the newest stash entry, which holds the work: stored now, or earlier
  // by the same save; nullopt when the index and the working tree are the base's tree.
  std::optional<std::string> entry;
};
std::expected<SavedWork, GitError> save_stopped_rebase_work(
    const std::filesystem::path& git_dir, const std::optional<std::string>& orig_head,
    const GitInRepo& git);

// The same save with `base` in orig-head's place and `message` as the entry's message: for a
// stopped merge, whose abort returns to HEAD.
std::expected<SavedWork, GitError> save_work_over(const std::filesystem::path& git_dir,
                                                  const std::string& base, std::string_view message,
                                                  const GitInRepo& git);

}  // namespace ozk::detail
