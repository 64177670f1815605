#pragma once

// The sync engine: pulling a branch of "origin" into a working copy without relying on
// upstream tracking, recovering from a rebase left in progress, and recording the outcome.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/git.hpp"
#include "common/pull_limits.hpp"
#include "common/pull_report.hpp"
#include "common/retry_backoff.hpp"
#include "common/settings.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy.hpp"

namespace ozk {

// Aborts a stuck rebase, stashes local changes (untracked files included), fetches
// `branch` from "origin" and rebases the working copy onto refs/remotes/origin/<branch>.
// Returns the fetch's or the rebase's error; the rebase's outcome is recorded. A stuck
// rebase that the recovery (abort_stuck_rebase) leaves in progress, and a stash that fails
// because git's index lock is in the way, stop the pull with their error before the fetch;
// where the index lock was in the way, that error is Nonzero, its stderr_text ending with a
// line that names the file ("<git dir>/index.lock exists: ...").
// Before any git command, a branch name that is_valid_branch_name refuses, and a path that
// cannot reach git unchanged (on Windows: a name with an unpaired surrogate), give Io with
// the kind IoErrorKind::InvalidInput; nothing is run, changed or recorded then.
//
// The whole pull holds the working copy's lock ("ozk-sync.lock" in its git directory, an
// OS file lock that a crash releases), so that pulls of one working copy, from threads or
// processes, take turns. A pull waits for the lock up to PullLimits::lock_wait and then
// returns Timeout without running git (pull_lock_wait); Io when the lock file cannot be used.
// Its holder writes itself down beside it ("ozk-sync.holder", a LockHolder in JSON), so that
// a pull that waits can say for whom (PullLimits::lock_notice).
// A directory inside the working copy takes the same lock as its top. A directory that
// belongs to no working copy is not locked: git reports it.
std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo);

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const PullLimits& limits);

// If a rebase is in progress in the working copy, saves what the abort would discard
// (tracked edits, staged and untracked files, conflicted files as they stand, commits made
// on the stopped rebase) as the stash entry "ozk: work left in a stopped rebase", based on
// the rebase's orig-head, then runs `git rebase --abort`, counts it and returns true. No
// entry is stored when the index and the working tree equal orig-head's tree or the newest
// entry's trees. A rebase state without orig-head, which git cannot abort, is saved against
// HEAD and then dropped by `git rebase --quit`, which leaves HEAD, the index and the working
// tree as they are; that too is counted and gives true. When the work cannot be saved, the
// rebase stays as it is, nothing is counted and the result is false; so it is, without
// running git, where the path cannot reach git unchanged, and where the state is that of a
// `git am` in progress, which is the user's to finish or drop.
// Each of the save's commands runs within `limits.step`, the abort within `limits.abort`.
// Holds the working copy's lock like pull_branch, so that it never aborts the rebase of a
// pull under way; false when the lock cannot be had within pull_lock_wait(limits) (the other
// overloads: the default pull's).
bool abort_stuck_rebase(const std::filesystem::path& repo);
bool abort_stuck_rebase(const std::filesystem::path& repo, std::chrono::nanoseconds limit);
bool abort_stuck_rebase(const std::filesystem::path& repo, const PullLimits& limits);

// pull_branch, telling what it did: the recovery of a stuck rebase and the work it saved, the
// stash entry of local changes, the heads before and after, the step that failed, the
// recorded outcome, and every git command with its duration and result. Runs the same
// commands as pull_branch, and one more after a rebase: after one that stopped on a
// conflict, the listing of the conflicted files; after one that replayed local commits,
// `git merge-tree`, for the files where it kept local lines over origin's
// (PullReport::overwritten_files). The rest comes from the git directory's files (where the
// refs are not files, such as reftable, from `git rev-parse` and `git symbolic-ref`).
PullReport pull_branch_with_report(std::string_view branch, const std::filesystem::path& repo,
                                   const PullLimits& limits = {});

// The same for a working copy already found: nothing reads its ".git" again.
PullReport pull_branch_with_report(std::string_view branch, const WorkingCopy& working_copy,
                                   const PullLimits& limits = {});

// abort_stuck_rebase, telling what it found and did.
RecoveryReport recover_stuck_rebase(const std::filesystem::path& repo,
                                    const PullLimits& limits = {});
RecoveryReport recover_stuck_rebase(const WorkingCopy& working_copy, const PullLimits& limits = {});

// Whether `name` is a valid branch name by git's rules (git check-ref-format --branch):
// refs/heads/<name> is a valid ref name, and the name is neither "HEAD" nor starts with "-".
// Also refused: "@", and bytes that are not UTF-8 (the name must reach git unchanged on
// every platform).
bool is_valid_branch_name(std::string_view name);

// Whether the working copy's ".git" is a file whose "gitdir:" line names a git directory
// with a rebase in progress. Read leniently, line by line: each line is trimmed of white
// space (so CR LF line ends and blanks around "gitdir:" and the path do not matter), a
// name is read relative to the working copy, any of several "gitdir:" lines may name it,
// and a file that is not valid UTF-8 names none. (git itself, and the lock and the report,
// take only "gitdir: <path>" and nothing more.)
bool gitdir_file_has_rebase(const std::filesystem::path& repo);

// Adds one (saturating) to recovered_aborts in the stored settings.
void count_rebase_abort();

// Updates the stored failure record and retry schedule from a rebase result.
void record_pull_outcome(const GitResult& rebase_result, std::string_view branch);

// Whether git's standard error says that the remote repository does not exist.
bool is_remote_404(std::string_view text);

// Whether a fetch failed because origin has no such branch: git's "couldn't find remote ref".
bool is_missing_remote_branch(const GitError& error);

}  // namespace ozk
