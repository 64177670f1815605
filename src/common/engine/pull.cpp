// The sync engine's actions: the pull itself and the abort of a stuck rebase, which is
// counted in the sync record.

#include "common/sync.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/engine/git_dir.hpp"
#include "common/engine/git_refs.hpp"
#include "common/engine/index_lock.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/engine/pull_outcome.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/engine/run_record.hpp"
#include "common/engine/working_copy_git.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/runner/path_argument.hpp"
#include "common/runner/termination.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

using detail::fetch_refspec;
using detail::remote_tracking_ref;
using detail::WorkingCopyGit;

// Whether a pull gathers what only the report needs and git alone can tell (the files a
// stopped rebase left in conflict). pull_branch runs no command beyond its own.
enum class Detail { Minimal, Full };

using detail::GitLocation;

std::optional<std::string> newest_stash(const std::optional<GitLocation>& location) {
  return location ? detail::read_ref(*location, "refs/stash") : std::nullopt;
}

std::optional<StashEntry> preserved_entry(detail::SavedWork saved) {
  if (!saved.entry)
    return std::nullopt;
  return StashEntry{.name = "stash@{0}", .commit = *std::move(saved.entry)};
}

// The abort resets the working tree and the index to orig-head; a state without orig-head
// cannot be aborted, and `git rebase --quit` drops it, leaving HEAD, the index and the
// working tree as they are. Either way runs only once the work is in the stash.
void end_rebase(const GitLocation& location, WorkingCopyGit& git,
                const std::optional<std::string>& orig_head, const PullLimits& limits,
                RecoveryReport& report) {
  report.quit = !orig_head;
  // Whatever git reports, the markers are looked for again at the next pull.
  GitResult ended =
      git.run(PullStep::Abort, {"rebase", orig_head ? "--abort" : "--quit"}, limits.abort);
  report.aborted = true;
  if (!ended)
    report.abort_error = std::move(ended.error());
  count_rebase_abort();
  report.cleared = !detail::has_rebase_marker(location.git_dir);
  if (report.cleared)
    detail::end_pull_rebase_mark(location.git_dir);
}

}  // namespace

namespace detail {

std::expected<std::string, GitError> checked_path(const std::filesystem::path& repo) {
  std::optional<std::string> repo_argument = path_argument(repo);
  if (!repo_argument)
    return std::unexpected(invalid_input("path cannot be passed to git unchanged: " +
                                         quote_escaped(path_to_text(repo))));
  return *std::move(repo_argument);
}

std::expected<std::string, GitError> checked_arguments(std::string_view branch,
                                                       const std::filesystem::path& repo) {
  if (!is_valid_branch_name(branch))
    return std::unexpected(invalid_input("not a valid branch name: " + quote_escaped(branch)));
  return checked_path(repo);
}

RecoveryReport recover_under_lock(const std::optional<GitLocation>& location, WorkingCopyGit& git,
                                  const PullLimits& limits, const RecordSavedEntry& record_saved) {
  RecoveryReport report;
  if (!location)
    return report;
  if (!has_rebase_marker(location->git_dir)) {
    end_pull_rebase_mark(location->git_dir);
    return report;
  }
  report.found = true;
  const std::filesystem::path& git_dir = location->git_dir;
  if (am_in_progress(git_dir)) {
    report.am_in_progress = true;
    return report;
  }
  // The save's commands may take long on a big working tree, so each gets a pull's step;
  // work that cannot be put in the stash keeps the rebase stopped.
  const GitInRepo saver = [&](std::vector<std::string> args) {
    return git.run(PullStep::Preserve, std::move(args), limits.step);
  };
  const std::optional<std::string> orig_head = rebase_orig_head(git_dir);
  auto saved = save_stopped_rebase_work(git_dir, orig_head, saver);
  if (!saved) {
    report.preserve_failed = true;
    report.index_lock = index_lock_in_the_way(saved.error(), git_dir);
    report.preserve_error = report.index_lock
                                ? naming_index_lock(std::move(saved.error()), *report.index_lock)
                                : std::move(saved.error());
    return report;
  }
  if (const std::optional<std::string>& entry = saved->entry; entry && record_saved) {
    if (auto recorded = record_saved(*entry); !recorded) {
      report.preserve_failed = true;
      report.preserve_error = Io{recorded.error()};
      return report;
    }
  }
  report.preserved = preserved_entry(*std::move(saved));
  end_rebase(*location, git, orig_head, limits, report);
  return report;
}

// Why a pull cannot go on after a recovery that left the rebase (or the git am) in progress:
// git would refuse to rebase, and its words would hide the cause.
PullFailure recovery_failure(const RecoveryReport& recovery) {
  if (recovery.am_in_progress)
    return PullFailure{
        .step = PullStep::Abort,
        .error = Io{IoError::other(IoErrorKind::ResourceBusy, "a git am is in progress")}};
  if (recovery.preserve_error)
    return PullFailure{.step = PullStep::Preserve,
                       .error = *recovery.preserve_error,
                       .index_lock = recovery.index_lock};
  return PullFailure{.step = PullStep::Abort,
                     .error = recovery.abort_error.value_or(Io{IoError::other(
                         IoErrorKind::Other, "the rebase is still in progress after its abort")})};
}

}  // namespace detail

namespace {

// What the stash did: the entry it made, if any. An entry saved by the recovery moves one
// down the list.
void note_stash(const std::optional<std::string>& before, const std::optional<std::string>& after,
                PullReport& report) {
  if (!after || after == before)
    return;
  report.stashed = StashEntry{.name = "stash@{0}", .commit = *after};
  if (report.recovery.preserved)
    report.recovery.preserved->name = "stash@{1}";
}

// The files that a stopped rebase left unmerged, as git lists them (NUL-separated).
std::vector<std::string> conflicted_files(WorkingCopyGit& git, std::chrono::nanoseconds limit) {
  GitResult listed =
      git.run(PullStep::Conflicts, {"diff", "--name-only", "--diff-filter=U", "-z"}, limit);
  return listed ? detail::split_nul(*listed) : std::vector<std::string>{};
}

void note_rebase_failure(const std::optional<GitLocation>& location, WorkingCopyGit& git,
                         const PullLimits& limits, Detail detail, PullReport& report) {
  report.rebase_in_progress = location && detail::has_rebase_marker(location->git_dir);
  if (report.rebase_in_progress && detail == Detail::Full)
    report.conflicted_files = conflicted_files(git, limits.step);
}

PullReport fail_before_git(PullStep step, GitError error) {
  PullReport report;
  report.failure = PullFailure{.step = step, .error = std::move(error)};
  return report;
}

// The stash of local changes, which stay there. A failing stash stops the pull only where
// the index lock is in the way, since the rebase would then fail for a reason that hides it.
bool stash_local_changes(const std::optional<GitLocation>& location, WorkingCopyGit& git,
                         const PullLimits& limits, PullReport& report) {
  const std::optional<std::string> stash_before = newest_stash(location);
  GitResult stashed = git.run(PullStep::Stash, {"stash", "--include-untracked"}, limits.step);
  note_stash(stash_before, newest_stash(location), report);
  if (stashed || !location)
    return true;
  std::optional<std::filesystem::path> lock =
      detail::index_lock_in_the_way(stashed.error(), location->git_dir);
  if (!lock)
    return true;
  report.failure =
      PullFailure{.step = PullStep::Stash,
                  .error = detail::naming_index_lock(std::move(stashed.error()), *lock),
                  .index_lock = std::move(lock)};
  return false;
}

// The files where the rebase's "-X theirs" dropped origin's lines for the local ones: those
// that a merge of the HEAD before the pull with origin's tip leaves in conflict. With
// --stdin, git exits 0 for a conflicted merge too, so that its listing reaches us; the
// listing is the merge's status ("0" when conflicted), the tree, then the files.
std::vector<std::string> overwritten_files(WorkingCopyGit& git, const std::string& head_before,
                                           const std::string& upstream_tip,
                                           std::chrono::nanoseconds limit) {
  const std::string input = head_before + " " + upstream_tip + "\n";
  GitResult merged =
      git.run(PullStep::Overwritten,
              {"merge-tree", "--write-tree", "--stdin", "-z", "--name-only", "--no-messages"},
              input, limit);
  if (!merged)
    return {};
  std::vector<std::string> listed = detail::split_nul(*merged);
  constexpr std::size_t kStatusAndTree = 2;
  if (listed.size() <= kStatusAndTree || listed.front() != "0")
    return {};
  std::vector<std::string> files;
  for (std::size_t i = kStatusAndTree; i < listed.size(); ++i) {
    if (std::ranges::find(files, listed[i]) == files.end())
      files.push_back(std::move(listed[i]));
  }
  return files;
}

// Only where the rebase replayed local commits onto origin's tip: HEAD is then neither
// where it was nor origin's tip. A fast-forward or an up-to-date branch lost nothing.
void note_overwritten(std::string_view branch, const std::optional<GitLocation>& location,
                      WorkingCopyGit& git, const PullLimits& limits, PullReport& report) {
  if (!location || !report.head_before)
    return;
  const std::optional<std::string> tip = detail::read_ref(*location, remote_tracking_ref(branch));
  const std::optional<std::string> head = detail::read_ref(*location, "HEAD");
  if (!tip || !head || head == tip || head == report.head_before)
    return;
  report.upstream_tip = tip;
  report.overwritten_files = overwritten_files(git, *report.head_before, *tip, limits.step);
}

void fetch_and_rebase(std::string_view branch, const std::optional<GitLocation>& location,
                      WorkingCopyGit& git, const PullLimits& limits, Detail detail,
                      PullReport& report) {
  GitResult fetched =
      git.run(PullStep::Fetch, {"fetch", "origin", fetch_refspec(branch)}, limits.step);
  if (!fetched) {
    report.failure = PullFailure{.step = PullStep::Fetch, .error = std::move(fetched.error())};
    return;
  }
  if (location && report.head_before)
    detail::mark_pull_rebase(location->git_dir, *report.head_before);
  GitResult rebased = git.run(PullStep::Rebase,
                              {"rebase", "-X", "theirs", remote_tracking_ref(branch)}, limits.step);
  if (location && !detail::has_rebase_marker(location->git_dir))
    detail::end_pull_rebase_mark(location->git_dir);
  detail::note_outcome(detail::store_pull_outcome(rebased), report);
  if (!rebased) {
    report.failure = PullFailure{.step = PullStep::Rebase, .error = std::move(rebased.error())};
    note_rebase_failure(location, git, limits, detail, report);
  } else if (detail == Detail::Full) {
    note_overwritten(branch, location, git, limits, report);
  }
}

// Recovery, stash, fetch, rebase and the outcome's recording, under the working copy's lock.
void pull_under_lock(std::string_view branch, const std::optional<GitLocation>& location,
                     WorkingCopyGit& git, const PullLimits& limits, Detail detail,
                     PullReport& report) {
  report.recovery = detail::recover_under_lock(location, git, limits);
  if (report.recovery.found && !report.recovery.cleared) {
    report.failure = detail::recovery_failure(report.recovery);
    return;
  }
  if (location) {
    if (const auto head = detail::head_symbolic_ref(*location))
      report.checked_out_branch = detail::branch_of_ref(*head);
    report.head_before = detail::read_ref(*location, "HEAD");
  }
  if (stash_local_changes(location, git, limits, report))
    fetch_and_rebase(branch, location, git, limits, detail, report);
  if (location)
    report.head_after = detail::read_ref(*location, "HEAD");
}

// `location` is the working copy that `repo` lies in, found once by the caller.
PullReport run_pull(std::string_view branch, const std::filesystem::path& repo,
                    const std::optional<GitLocation>& location, const PullLimits& limits,
                    Detail detail) {
  std::expected<std::string, GitError> repo_argument = detail::checked_arguments(branch, repo);
  if (!repo_argument)
    return fail_before_git(PullStep::Arguments, std::move(repo_argument.error()));
  auto lock = detail::lock_working_copy(location, limits, "pull " + std::string(branch));
  if (!lock)
    return fail_before_git(PullStep::Lock, std::move(lock.error()));
  PullReport report;
  WorkingCopyGit git(*std::move(repo_argument), report.commands, limits.network_terminal);
  pull_under_lock(branch, location, git, limits, detail, report);
  if (location)
    if (auto stored = detail::store_run_under_lock(
            *location, {.command = "pull",
                        .branch = branch,
                        .failure = report.failure,
                        .interrupted = detail::termination_requested()});
        !stored)
      report.working_copy_record_error = std::move(stored.error());
  return report;
}

}  // namespace

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo) {
  return pull_branch(branch, repo, PullLimits{});
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const PullLimits& limits) {
  return run_pull(branch, repo, detail::find_working_copy(repo), limits, Detail::Minimal).result();
}

PullReport pull_branch_with_report(std::string_view branch, const std::filesystem::path& repo,
                                   const PullLimits& limits) {
  return run_pull(branch, repo, detail::find_working_copy(repo), limits, Detail::Full);
}

PullReport pull_branch_with_report(std::string_view branch, const WorkingCopy& working_copy,
                                   const PullLimits& limits) {
  return run_pull(branch, working_copy.dir(), working_copy.location(), limits, Detail::Full);
}

namespace {

RecoveryReport recover(const std::filesystem::path& repo,
                       const std::optional<GitLocation>& location, const PullLimits& limits) {
  RecoveryReport report;
  // A path given to git inexactly could abort the rebase of another working copy.
  std::expected<std::string, GitError> repo_argument = detail::checked_path(repo);
  if (!repo_argument) {
    report.not_started = std::move(repo_argument.error());
    return report;
  }
  auto lock = detail::lock_working_copy(location, limits, "recovery");
  if (!lock) {
    report.not_started = std::move(lock.error());
    return report;
  }
  std::vector<GitCommandRecord> commands;
  WorkingCopyGit git(*std::move(repo_argument), commands);
  return detail::recover_under_lock(location, git, limits);
}

}  // namespace

RecoveryReport recover_stuck_rebase(const std::filesystem::path& repo, const PullLimits& limits) {
  return recover(repo, detail::find_working_copy(repo), limits);
}

RecoveryReport recover_stuck_rebase(const WorkingCopy& working_copy, const PullLimits& limits) {
  return recover(working_copy.dir(), working_copy.location(), limits);
}

LockWait::operator std::chrono::nanoseconds() const {
  return has_value() ? **this : pull_lock_wait(PullLimits{});
}

std::chrono::nanoseconds pull_lock_wait(const PullLimits& limits) {
  if (limits.lock_wait)
    return *limits.lock_wait;
  constexpr int kStepsAfterTheRecovery = 4;  // stash, fetch, rebase, listing the conflicts
  constexpr int kSettingsUpdates = 2;        // the recovery's count, the pull's outcome
  return limits.abort + (detail::kMaxSaveCommands + kStepsAfterTheRecovery) * limits.step +
         kSettingsUpdates * kSettingsLockWait;
}

bool abort_stuck_rebase(const std::filesystem::path& repo) {
  return abort_stuck_rebase(repo, PullLimits{});
}

bool abort_stuck_rebase(const std::filesystem::path& repo, std::chrono::nanoseconds limit) {
  return abort_stuck_rebase(repo, PullLimits{.abort = limit});
}

bool abort_stuck_rebase(const std::filesystem::path& repo, const PullLimits& limits) {
  return recover_stuck_rebase(repo, limits).aborted;
}

void count_rebase_abort() {
  static_cast<void>(update_sync_settings([](SyncSettings& settings) {
    if (settings.recovered_aborts < std::numeric_limits<std::uint32_t>::max()) {
      ++settings.recovered_aborts;
    }
  }));
}

}  // namespace ozk
