#pragma once

// What one pull did, step by step: enough for a program to tell people what happened to
// their files and how to go on, without asking git again or comparing stored records.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/git.hpp"
#include "common/settings.hpp"

namespace ozk {

// The steps of a pull, in the order they run, and those that only a sync (sync_branch.hpp)
// runs.
enum class PullStep {
  Arguments,  // checking the branch name and the working copy's path; no git runs
  Lock,       // waiting for another pull of the same working copy to end
  Preserve,   // saving the work that the abort of a stuck rebase would discard
  Abort,      // git rebase --abort of a stuck rebase (--quit without orig-head; git am: none)
  Stash,      // git stash --include-untracked
  Fetch,      // git fetch origin <branch>
  Rebase,     // git rebase -X theirs origin/<branch>
  Conflicts,  // listing the files that a stopped rebase left in conflict (sync: that hold markers)
  Identity,   // git var GIT_AUTHOR_IDENT and GIT_COMMITTER_IDENT after a commit failed
  Commit,     // git add -A and git commit of the local changes
  Merge,      // git merge of origin/<branch>, settling the files both sides changed
  Push,       // git push origin HEAD to refs/heads/<branch>
  // git merge-tree of the HEAD before the pull and origin/<branch>, after a rebase that
  // replayed local commits: the files where "-X theirs" kept local lines over origin's.
  Overwritten,
};

// "arguments", "lock", "preserve", "abort", "stash", "fetch", "rebase", "conflicts",
// "identity", "commit", "merge", "push", "overwritten".
std::string_view to_text(PullStep step);

// One git command that a pull ran.
struct GitCommandRecord {
  PullStep step = PullStep::Stash;
  std::vector<std::string> args;  // as git was given them: "-C", the working copy, ...
  std::chrono::nanoseconds duration{};
  std::optional<GitError> error;  // nullopt when the command succeeded
};

// A stash entry that a pull made. `name` ("stash@{0}") is the entry's name when the pull
// returned; later entries shift it, while `commit` stays the entry's own.
struct StashEntry {
  std::string name;
  std::string commit;
  friend bool operator==(const StashEntry&, const StashEntry&) = default;
};

// What the recovery of a rebase left in progress found and did.
struct RecoveryReport {
  // Why nothing was looked at: the working copy's lock was held past the wait (Timeout) or
  // its lock file could not be opened or locked (Io with that error), or its path cannot
  // reach git unchanged (Io of the kind IoErrorKind::InvalidInput).
  std::optional<GitError> not_started;
  bool found = false;  // a rebase was in progress
  // The work that the abort would have discarded: uncommitted and untracked files and the
  // commits made on the stopped rebase, saved before the abort.
  std::optional<StashEntry> preserved;
  // Saving that work failed, so nothing was aborted: the rebase is still in progress.
  bool preserve_failed = false;
  // How the save failed: git's own reason, and the line naming index_lock when it was in
  // the way.
  std::optional<GitError> preserve_error;
  // The index lock that was in the way of the save ("index.lock" in the git directory):
  // another git is running, or one that was killed left it.
  std::optional<std::filesystem::path> index_lock = std::nullopt;
  // The state in "rebase-apply" is a `git am` in progress: the user's own, left alone.
  bool am_in_progress = false;
  // The state had no orig-head, which git needs to abort: `git rebase --quit` ended it
  // instead, leaving HEAD, the index and the working tree as they were.
  bool quit = false;
  bool aborted = false;                 // git rebase --abort (or --quit) ran
  std::optional<GitError> abort_error;  // how the abort failed, when it did
  bool cleared = false;                 // no rebase is in progress any more
};

// The step at which a pull stopped, and why.
struct PullFailure {
  PullStep step = PullStep::Fetch;
  GitError error;
  // The index lock that was in the way ("index.lock" in the git directory), when it was.
  std::optional<std::filesystem::path> index_lock = std::nullopt;
};

struct PullReport {
  RecoveryReport recovery;
  // The branch that the working copy had checked out when the pull stashed and rebased
  // ("main" for refs/heads/main); nullopt for a detached HEAD. A pull rebases whatever is
  // checked out, so a branch other than the pulled one is worth telling people.
  std::optional<std::string> checked_out_branch;
  std::optional<std::string> head_before;  // the commit HEAD named before the stash
  std::optional<std::string> head_after;   // the commit HEAD names at the end
  std::optional<StashEntry> stashed;       // the local changes put aside by the stash
  std::optional<PullFailure> failure;      // nullopt when the pull succeeded
  // After a failed rebase: whether the working copy was left in the middle of it, and the
  // files it left in conflict.
  bool rebase_in_progress = false;
  std::vector<std::string> conflicted_files;
  // After a rebase that succeeded by settling conflicting hunks in favour of the local
  // commits: the files where origin's lines were dropped, and the commit origin/<branch>
  // named, whose version of those files people may want to see. Only
  // pull_branch_with_report looks; empty when nothing was overwritten or git could not tell.
  std::vector<std::string> overwritten_files;
  std::optional<std::string> upstream_tip;
  // Whether the rebase's outcome was recorded in the sync record, the record as saved, and
  // how the save failed when it did.
  bool outcome_recorded = false;
  std::optional<SyncSettings> record;
  std::optional<IoError> record_error;
  // How the save of the working copy's own record (working_copy_record.hpp) failed, when it
  // did.
  std::optional<IoError> working_copy_record_error;
  std::vector<GitCommandRecord> commands;  // every git command the pull ran, in order

  // What pull_branch returns for the same pull.
  [[nodiscard]] std::expected<void, GitError> result() const;
};

// What a working copy's git directory tells of it, read from its files without starting
// git; only where the refs are not files (reftable) is git asked for the branch.
struct WorkingCopyState {
  // The directory or one above it holds a ".git" directory, or a ".git" file naming one, as
  // git finds them.
  bool is_working_copy = false;
  // The branch checked out ("main" for refs/heads/main), also the one a rebase in progress
  // works on; nullopt for a detached HEAD or when it cannot be told.
  std::optional<std::string> branch;
  bool detached = false;  // HEAD names a commit, not a branch (and no rebase is in progress)
  bool rebase_in_progress = false;
};

WorkingCopyState inspect_working_copy(const std::filesystem::path& repo);

}  // namespace ozk
