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
  // The other side's version of a binary file (or a symbolic link, which stays a link),
  // written beside it as "<stem>.from-<host><extension>", named after the machine whose
  // sync commit last changed it on origin's side ("origin" where no sync commit tells),
  // with a number appended when that name is taken; empty for text files, which hold both
  // versions between conflict markers.
  std::string origin_copy;
  friend bool operator==(const BothKept&, const BothKept&) = default;
};

// A file that git does not track here (an untracked or an ignored one) where origin's side
// brings a file of the same name, which git's merge would replace without a word: the local
// bytes are moved to a free name beside it before the merge, "<stem>.local<extension>" (a
// number appended when that name is taken), and origin's file takes the path. The copy is
// committed by a later sync only where the ignore rules do not cover its new name.
// `saved_meanwhile` stays false: the sync merges a note saved while it runs into the note
// itself (see sync_branch), and keeps the member for the callers that read it.
struct LocalKept {
  std::string path;
  std::string local_copy;
  bool saved_meanwhile = false;
  friend bool operator==(const LocalKept&, const LocalKept&) = default;
};

// One integration of origin's tip into the branch.
struct IntegrationReport {
  Integration kind = Integration::UpToDate;
  std::string from;  // HEAD before
  std::string to;    // HEAD after
  // Lines added on both sides at the same place are kept, this side's first, without a mark;
  // lines that both sides have alike at the start or the end of such a place appear once.
  // Where both sides changed the same existing lines, or created the same file with
  // different lines, both versions stay in the file between conflict markers that name the
  // machines (<<<<<<< <host> <time>, ||||||| base, =======, >>>>>>> <host> <time>; see
  // detail::side_labels), committed so: those files are named here, as are binary files
  // whose other version lies beside them.
  std::vector<BothKept> both_changed;
  // Files changed on one side and deleted on the other: the changed file is kept.
  std::vector<std::string> kept_over_deletion;
  std::vector<LocalKept> kept_local;
  // A file that both sides renamed, each to a name of its own: it is kept under both names,
  // which are listed here.
  std::vector<std::string> renamed_apart;
};

// What went to origin.
struct PushReport {
  std::string from;  // origin's tip before (from the fetch)
  std::string to;    // the commit pushed
  friend bool operator==(const PushReport&, const PushReport&) = default;
};

// An operation in progress that the person started by hand (no mark of the program's own
// proves it the sync's or the pull's): the sync leaves it as it is and fails, naming it and
// the git commands (after "git") that finish or abort it.
struct HandOperation {
  std::string name;    // "merge", "cherry-pick", "revert", "rebase", "am"
  std::string finish;  // "commit", "cherry-pick --continue", ...
  std::string abort;   // "merge --abort", "cherry-pick --abort", ...
  friend bool operator==(const HandOperation&, const HandOperation&) = default;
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
  std::optional<HandOperation> hand_operation;
  std::optional<IndexLockReport> index_lock;
  RecoveryReport recovery;  // a rebase left in progress, aborted after saving its work
  // A merge that an older version's sync ended midway left (its marker "ozk-sync-merging",
  // written durably before `git merge` ran), stopped at its conflicts or ended while git
  // wrote its files:
  // the paths that the merge writes are put back as HEAD has them, those that HEAD lacks
  // removed, and every other path keeps what the person made of it, to be committed. Where
  // one of the merge's paths holds the person's text rather than the beginning of what git
  // writes there, the working tree and the index are first saved as the stash entry "ozk:
  // work left in a stopped merge" (merge_preserved), recorded before anything is reset. The
  // sync then redoes the merge. Both sides were committed before it began, so nothing is
  // lost, and no file that the merge left cut short is ever committed. A marker whose merge
  // never wrote a file is dropped, and merge_found stays false.
  bool merge_found = false;
  // The working tree's update to a merge (or a fast-forward) that an earlier sync computed
  // and was ended while writing, finished: every note it wrote was replaced whole, and a note
  // the person changed since was merged with the new version, not overwritten.
  bool merge_finished = false;
  std::optional<StashEntry> merge_preserved;
  // Entries that an earlier sync stored and recorded (see merge_found) but that no run
  // named, since it was killed first; each is named once, here, while it is in the stash.
  std::vector<StashEntry> unnamed_saves;
  std::optional<std::string> head_before;  // HEAD when the sync began
  std::optional<std::string> head_after;   // HEAD at the end
  std::optional<LocalCommit> committed;    // nullopt when nothing had changed
  // Untracked git repositories inside the working tree ("sub/notes/"), which the commit
  // leaves out rather than record as a link to a commit that no other machine has, and
  // those of them to name, once a day as conflicts_to_name.
  std::vector<std::string> repositories_left_out;
  std::vector<std::string> repositories_to_name;
  std::vector<IntegrationReport> integrations;         // one per round, in order
  std::optional<PushReport> pushed;                    // nullopt when origin had the tip already
  std::uint32_t rounds = 0;                            // fetch-merge-push rounds run
  std::vector<std::chrono::milliseconds> round_waits;  // the wait before each round after the first
  // Ref locks in a repository on this machine's disks (a path remote) that a push killed
  // midway left in origin, refusing every later push, and that the sync removed: no process
  // held them open, and they were older than a few seconds.
  std::vector<std::filesystem::path> origin_locks_removed;
  // The tracked files that hold conflict markers when the sync ends (see
  // files_with_conflict_markers), whichever machine's sync wrote them, in git's order.
  std::vector<std::string> files_with_markers;
  // Those of them that this sync names: the ones that no sync of this working copy named
  // within the last 24 hours (the time of SyncOptions::time, else now), except the ones
  // that this sync's merge put markers in, which `integrations` names. Each counts as
  // named now; the record of it is "ozk-sync-notices.json" in the git directory.
  std::vector<std::string> conflicts_to_name;
  std::optional<PullFailure> failure;  // nullopt when the sync succeeded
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
//  - Preserve: a merge, cherry-pick, revert, rebase or git am in progress that no mark of
//    the program's proves its own is left alone, and the sync fails (Io, "ResourceBusy",
//    SyncReport::hand_operation) before the check of the branch and before any git command;
//  - Preserve, Abort: the pull's rebase (its mark) is recovered as pull_branch recovers it; a
//    merge that a sync left is undone (see SyncReport::merge_found); entries that an earlier
//    sync stored and could not name are named (SyncReport::unnamed_saves);
//  - Commit: every local change (edits, deletions, untracked files that are not ignored) as
//    one commit; none when nothing changed. Untracked editor and system files of a built-in
//    list (vim's swap files, Emacs's autosaves and lock links, "~" backups, .DS_Store,
//    Thumbs.db, ...; see detail::kEditorFilePatterns) are never committed, tracked ones are;
//    untracked git repositories inside the tree are left out (repositories_left_out). The
//    repository's hooks run; a refusing hook fails the step with its output. Identity: when a
//    commit or the merge fails for want of user.name and user.email, nothing is committed, and the
//    error (Nonzero) names the `git config` commands that set them;
//  - Fetch: `+refs/heads/<branch>:refs/remotes/origin/<branch>` from origin;
//  - Merge: origin's tip merged without a strategy option, unrelated histories too (a
//    working copy begun on its own joins origin's branch; a branch without a commit takes
//    origin's tip), computed with `git merge-tree` and committed with `git commit-tree`,
//    without the working tree; see IntegrationReport for what happens to the files that
//    both sides changed, and to files that git does not track where origin adds one
//    (kept_local). The sync then writes each note that changed itself, only while it holds
//    what the sync committed; a note saved meanwhile is merged with origin's version and
//    committed by the same sync. A sync that is interrupted leaves its marker, from which
//    the next sync finishes the update (merge_finished);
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

// The tracked files of the working copy that `repo` lies in whose text holds conflict
// markers as a sync writes them: a line that opens a block ("<<<<<<< " and a label), one
// that opens its base ("||||||| "), and one that closes it (">>>>>>> "). Named from the top
// of the working tree, as git names them; binary files are not searched. One `git grep`
// within `limit`; no git working copy is git's error (Nonzero).
std::expected<std::vector<std::string>, GitError> files_with_conflict_markers(
    const std::filesystem::path& repo, std::chrono::nanoseconds limit);

}  // namespace ozk
