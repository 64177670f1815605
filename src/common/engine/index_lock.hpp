#pragma once

// Recognising git's index lock in the way: "index.lock" left by a git that was killed (kill
// -9, the OOM killer, a power loss), or held by one that is running.

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/git.hpp"

namespace ozk::detail {

// The index lock of `git_dir` when `error` is a git that failed while that file exists:
// git refuses to write the index then, in words that depend on the command and the locale
// ("Unable to create '.../index.lock': File exists.", or stash's bare "could not write
// index"), so the file itself is the sign. nullopt for any other failure.
std::optional<std::filesystem::path> index_lock_in_the_way(const GitError& error,
                                                           const std::filesystem::path& git_dir);

// The error of a git that `lock` stopped, with a last line of its standard error that names
// the file, which git's own words leave out (stash says nothing at all up to git 2.39 and
// "could not write index" later), so that a caller of pull_branch learns what is in the way.
GitError naming_index_lock(GitError error, const std::filesystem::path& lock);
// An index lock younger than this may be a git's that has just begun, or just closed it
// before renaming it into place.
inline constexpr std::chrono::seconds kStaleIndexLockAge{5};

// The index lock of `git_dir`, if there is one, and whether it was removed: for a caller that
// holds the working copy's lock, so that no pull or sync of this program is writing it. It
// is removed when no process holds it open and it is older than kStaleIndexLockAge: a git
// that was killed left it. Where the system cannot tell (Windows, a file of another user's)
// or a process holds it open, it stays.
struct IndexLockFound {
  std::filesystem::path path;
  bool removed = false;
};
std::optional<IndexLockFound> remove_stale_index_lock(const std::filesystem::path& git_dir);

// Removes the git lock file `lock` when it is older than kStaleIndexLockAge and no process
// holds it open: a git that was killed left it. True when it was removed.
bool remove_stale_lock_file(const std::filesystem::path& lock);

}  // namespace ozk::detail
