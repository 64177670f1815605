#pragma once

// The two-way sync of one branch with "origin": local changes are committed, the remote's
// commits merged in so that no line written on either machine is dropped, and the result
// pushed back. pull_branch only brings the remote's side in; sync_branch does the whole
// round.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"
#include "common/pull_report.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"

namespace ozk {

struct SyncOptions {
  // The time limit of each git command (`step`), of the recovery's commands (`abort`), and
  // the wait for another sync or pull of the same working copy (`lock_wait`).
  PullLimits limits{};
  // The message of the commit of local changes; by default "ozk sync: <host> <time>", with
  // the machine's name and the UTC time (see timestamp.hpp).
  std::optional<std::string> message;
  // The machine's name and the time for the default message; by default the system's host
  // name and the current time. Tests fix them.
  std::optional<std::string> host_name;
  std::optional<std::string> time;
  // The rounds of fetch, merge and push in all, when each push finds that origin moved in
  // the meantime; at least one runs. Before each round after the first the sync waits a
  // short random time, drawn evenly from nothing up to `round_wait`, doubled at each round up
  // to `round_wait_cap`, so that machines whose pushes keep overtaking each other fall out of
  // step. `round_wait_seed` fixes the draws (tests); by default they are seeded from the
  // process and the clock.
  std::uint32_t push_rounds = 100;
  std::chrono::milliseconds round_wait{50};
  std::chrono::milliseconds round_wait_cap{2000};
  std::optional<std::uint64_t> round_wait_seed = std::nullopt;
  // Whether the exchange with origin (fetch, merge, push) runs. Without it the sync recovers
  // and commits the local changes only, and records nothing: a scheduled sync whose exchange
  // is not due still keeps the history of the local edits, offline too.
  bool exchange = true;
};

// The commit that recorded the local changes.
struct LocalCommit {
  std::string commit;
  std::size_t files = 0;  // paths added, changed or deleted
  friend bool operator==(const LocalCommit&, const LocalCommit&) = default;
};

enum class Integration {
  UpToDate,     // origin had nothing the working copy lacked
  FastForward,  // no local commits: the branch moved to origin's tip
  Merged,       // a merge commit joins both sides
};

// "up to date", "fast-forward", "merged".
std::string_view to_text(Integration integration);

// A file that both sides changed, and where both versions now are.
struct BothKept {
  std::string path;
  // The other side's version of a binary file (or a symbolic link), written beside it as
  // "<stem>.from-origin<extension>" (a number appended when that name is taken); empty for
  // text files, which hold both versions between conflict markers.
  std::string origin_copy;
  friend bool operator==(const BothKept&, const BothKept&) = default;
};

// One integration of origin's tip into the branch.
struct IntegrationReport {
  Integration kind = Integration::UpToDate;
  std::string from;  // HEAD before
  std::string to;    // HEAD after
  // Lines added on both sides at the same place are kept, this side's first, without a mark.
  // Where both sides changed the same existing lines, both versions stay in the file between
  // conflict markers (<<<<<<< ours, ||||||| base, =======, >>>>>>> origin), committed so:
  // those files are named here, as are binary files whose other version lies beside them.
  std::vector<BothKept> both_changed;
  // Files changed on one side and deleted on the other: the changed file is kept.
  std::vector<std::string> kept_over_deletion;
};

// What went to origin.
struct PushReport {
  std::string from;  // origin's tip before (from the fetch)
  std::string to;    // the commit pushed
  friend bool operator==(const PushReport&, const PushReport&) = default;
};

// The index lock ("index.lock" in the git directory) that was there when the sync began.
struct IndexLockReport {
  std::filesystem::path path;
  // No process held it open and it was older than a few seconds: a git that was killed
  // left it, and the sync removed it. Otherwise it stays (a git may be running, or the system
  // cannot tell, as on Windows), and the step that meets it fails naming it
  // (PullFailure::index_lock).
  bool removed = false;
  friend bool operator==(const IndexLockReport&, const IndexLockReport&) = default;
};

struct SyncReport {
  std::optional<IndexLockReport> index_lock;
  RecoveryReport recovery;  // a rebase left in progress, aborted after saving its work
  // A merge left in progress (a sync that was ended midway), stopped at its conflicts or
  // ended while git wrote its files: its working tree saved as the stash entry "ozk: work
  // left in a stopped merge" (unless it held nothing beyond HEAD or the newest entry), then
  // aborted or reset to HEAD; the sync then redoes the merge. Both sides were committed
  // before it began, so the abort drops no commit, and no file that the merge left cut
  // short is ever committed.
  bool merge_found = false;
  std::optional<StashEntry> merge_preserved;
  std::optional<std::string> head_before;              // HEAD when the sync began
  std::optional<std::string> head_after;               // HEAD at the end
  std::optional<LocalCommit> committed;                // nullopt when nothing had changed
  std::vector<IntegrationReport> integrations;         // one per round, in order
  std::optional<PushReport> pushed;                    // nullopt when origin had the tip already
  std::uint32_t rounds = 0;                            // fetch-merge-push rounds run
  std::vector<std::chrono::milliseconds> round_waits;  // the wait before each round after the first
  std::optional<PullFailure> failure;                  // nullopt when the sync succeeded
  // Whether the outcome was recorded in the sync record (see sync_branch), the record as
  // saved, and how the save failed when it did.
  bool outcome_recorded = false;
  std::optional<SyncSettings> record;
  std::optional<IoError> record_error;
  // The retry time that the working copy's own record (working_copy_record.hpp) holds after
  // the sync, which scheduled syncs wait for; or how the record's save failed.
  std::optional<std::string> next_retry_after_ts;
  std::optional<IoError> working_copy_record_error;
  std::vector<GitCommandRecord> commands;  // every git command the sync ran, in order

  [[nodiscard]] std::expected<void, GitError> result() const;
};

// Synchronises the working copy `repo`, which must have `branch` checked out, with `branch`
// of "origin", in these steps (PullStep names them in the report):
//  - Arguments: an invalid branch name or path is refused as pull_branch refuses it; so is a
//    working copy that has another branch checked out or a detached HEAD (Io, "InvalidInput"),
//    before any git command;
//  - Lock: the working copy's lock, as pull_branch takes it, held for the whole sync; an
//    index lock that a killed git left is removed then (see IndexLockReport);
//  - Preserve, Abort: a rebase left in progress is recovered as pull_branch recovers it; a
//    merge left in progress is saved and aborted (see SyncReport::merge_found);
//  - Commit: every local change (edits, deletions, untracked files that are not ignored) as
//    one commit; none when nothing changed. The repository's hooks run; a refusing hook
//    fails the step with its output. Identity: when a commit or the merge fails for want of
//    user.name and user.email, nothing is committed, and the error (Nonzero) names the
//    `git config` commands that set them;
//  - Fetch: `+refs/heads/<branch>:refs/remotes/origin/<branch>` from origin;
//  - Merge: origin's tip merged without a strategy option; see IntegrationReport for what
//    happens to the files that both sides changed. The result is committed: a sync never
//    leaves a merge or a rebase in progress (a merge that cannot be concluded is aborted);
//  - Push: HEAD to refs/heads/<branch> of origin. When origin moved meanwhile, the sync
//    fetches, merges and pushes again after a short random wait, while each round finds
//    origin moved again, `push_rounds` rounds at most, then fails with the
//    push's refusal.
// The outcome of the exchange with origin, the first failure of Fetch, Merge or Push or
// success, is recorded in the sync record with the pull's failure reasons and retry
// schedule; failures before the fetch (arguments, lock, recovery, commit) are local and
// leave the record as it is, and so does a success that finds no failure recorded, and a
// sync ended by terminate_running_git (a signal): an interruption is no failure.
// Every sync, whatever its outcome, is kept in the working copy's own record
// (working_copy_record.hpp), which holds its schedule (run_schedule.hpp).
SyncReport sync_branch(std::string_view branch, const std::filesystem::path& repo,
                       const SyncOptions& options = {});
// The same for a working copy already found: nothing reads its ".git" again.
SyncReport sync_branch(std::string_view branch, const WorkingCopy& working_copy,
                       const SyncOptions& options = {});

}  // namespace ozk
