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
#include "common/pull_report.hpp"
#include "common/settings.hpp"
#include "common/timestamp.hpp"

namespace ozk {

// Aborts a stuck rebase, stashes local changes (untracked files included), fetches
// `branch` from "origin" and rebases the working copy onto refs/remotes/origin/<branch>.
// Returns the fetch's or the rebase's error; the rebase's outcome is recorded. A stuck
// rebase that the recovery (abort_stuck_rebase) leaves in progress, and a stash that fails
// because git's index lock is in the way, stop the pull with their error before the fetch.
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

// Whoever holds a working copy's lock, as it wrote itself down on taking it.
struct LockHolder {
  std::uint32_t process_id = 0;
  std::string host;     // the name of the machine it runs on, as the system gives it
  std::string command;  // what it does: "pull main", "sync main", "recovery", "record"
  std::string since;    // when it took the lock, a UTC timestamp (timestamp.hpp)
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// Whom to tell, and when, that the wait for the working copy's lock goes on.
struct LockWaitNotice {
  std::chrono::nanoseconds after = std::chrono::seconds{1};
  // Called at most once, in the waiting thread, once the wait has lasted `after` (a wait
  // whose bound is not longer never calls it): with the holder, or nullopt when it did not
  // write itself down or is a process of this machine that no longer runs. Empty: nobody.
  std::function<void(const std::optional<LockHolder>&)> call;
};

// The time limits of a pull. The defaults are the tool's; tests shorten them.
struct PullLimits {
  // Each of the save of a stuck rebase's work's git commands, the stash, the fetch, the
  // rebase and the listing of the files it left in conflict.
  std::chrono::nanoseconds step = std::chrono::seconds{30};
  std::chrono::nanoseconds abort = std::chrono::seconds{5};  // the abort of a stuck rebase
  // The wait for another pull of the same working copy; nullopt: pull_lock_wait's bound.
  std::optional<std::chrono::nanoseconds> lock_wait = std::nullopt;
  LockWaitNotice lock_notice{};
  // How the steps that reach origin (the fetch, the push) run git: `foreground` lets the
  // prompts of git and ssh (a host key, a passphrase, a user name) reach a person at the
  // program's terminal and take the answer, for a program that runs on one; the other steps
  // never get the terminal.
  GitTerminal network_terminal = GitTerminal::detached;
};

// The wait for the working copy's lock: `limits.lock_wait` when set, else the longest that a
// pull with these limits holds the lock: the save of a stuck rebase's work (up to 13 git
// commands, each within `step`), its abort (`abort`), the stash, the fetch, the rebase and
// the listing of conflicted files (each within `step`), and two updates of the settings
// (each waiting up to kSettingsLockWait for their lock). 5 + 17 x 30 + 2 x 10 = 535 s with
// the defaults.
std::chrono::nanoseconds pull_lock_wait(const PullLimits& limits);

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
// commands as pull_branch, and after a rebase that stopped on a conflict one more, which
// lists the conflicted files; the rest comes from the git directory's files (where the refs
// are not files, such as reftable, from `git rev-parse` and `git symbolic-ref`).
PullReport pull_branch_with_report(std::string_view branch, const std::filesystem::path& repo,
                                   const PullLimits& limits = {});

// abort_stuck_rebase, telling what it found and did.
RecoveryReport recover_stuck_rebase(const std::filesystem::path& repo,
                                    const PullLimits& limits = {});

// Whether `name` is a valid branch name by git's rules (git check-ref-format --branch):
// refs/heads/<name> is a valid ref name, and the name is neither "HEAD" nor starts with "-".
// Also refused: "@", and bytes that are not UTF-8 (the name must reach git unchanged on
// every platform).
bool is_valid_branch_name(std::string_view name);

// Whether the working copy's ".git" is a file that names, as git reads it ("gitdir: <path>"
// and nothing more), a git directory with a rebase in progress.
bool gitdir_file_has_rebase(const std::filesystem::path& repo);

// Adds one (saturating) to recovered_aborts in the stored settings.
void count_rebase_abort();

// Updates the stored failure record and retry schedule from a rebase result.
void record_pull_outcome(const GitResult& rebase_result, std::string_view branch);

// Whether git's standard error says that the remote repository does not exist.
bool is_remote_404(std::string_view text);

// Whether a fetch failed because origin has no such branch: git's "couldn't find remote ref".
bool is_missing_remote_branch(const GitError& error);

// The wait before the next attempt after `index` + 1 consecutive failures.
std::chrono::seconds retry_backoff(std::uint32_t index);

}  // namespace ozk
