// The sync engine's actions: the pull itself and the abort of a stuck rebase, which is
// counted in the sync record.

#include "common/sync.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/engine/git_dir.hpp"
#include "common/engine/git_refs.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/engine/pull_outcome.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/engine/run_record.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/runner/path_argument.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

GitError invalid_input(std::string message) {
  return Io{IoError::other(IoErrorKind::InvalidInput, std::move(message))};
}

// The full name: "origin/<branch>" alone names a local branch "origin/<branch>" first.
std::string remote_tracking_ref(std::string_view branch) {
  return "refs/remotes/origin/" + std::string(branch);
}

// An explicit refspec rather than the bare branch name: the argument can never be taken
// for an option, and origin/<branch> is updated even where remote.origin.fetch does not
// map the branch (single-branch clones, narrowed fetch configuration).
std::string fetch_refspec(std::string_view branch) {
  return "+refs/heads/" + std::string(branch) + ":" + remote_tracking_ref(branch);
}

// The git commands of one pull or recovery in one working copy, each named with "-C" and the
// path's exact argument, and each kept in the record for the report.
class WorkingCopyGit {
 public:
  WorkingCopyGit(std::string repo_argument, std::vector<GitCommandRecord>& record)
      : repo_argument_(std::move(repo_argument)), record_(&record) {}

  GitResult run(PullStep step, std::vector<std::string> args, std::chrono::nanoseconds limit) {
    args.insert(args.begin(), {"-C", repo_argument_});
    const auto started = std::chrono::steady_clock::now();
    GitResult result = run_git(args, std::nullopt, limit);
    record_->push_back(GitCommandRecord{
        .step = step,
        .args = std::move(args),
        .duration = std::chrono::steady_clock::now() - started,
        .error = result ? std::nullopt : std::optional<GitError>(result.error()),
    });
    return result;
  }

 private:
  std::string repo_argument_;
  std::vector<GitCommandRecord>* record_;
};

// Whether a pull gathers what only the report needs and git alone can tell (the files a
// stopped rebase left in conflict). pull_branch runs no command beyond its own.
enum class Detail { Minimal, Full };

using detail::GitLocation;

std::optional<std::string> newest_stash(const std::optional<GitLocation>& location) {
  return location ? detail::read_ref(*location, "refs/stash") : std::nullopt;
}

std::optional<StashEntry> preserved_entry(detail::SavedWork saved, const GitLocation& location) {
  if (saved != detail::SavedWork::SavedNow && saved != detail::SavedWork::SavedEarlier)
    return std::nullopt;
  std::optional<std::string> commit = detail::read_ref(location, "refs/stash");
  if (!commit)
    return std::nullopt;
  return StashEntry{.name = "stash@{0}", .commit = *std::move(commit)};
}

// The recovery for a caller that holds the working copy's lock.
RecoveryReport recover_under_lock(const std::optional<GitLocation>& location, WorkingCopyGit& git,
                                  std::chrono::nanoseconds limit) {
  RecoveryReport report;
  if (!location || !detail::has_rebase_marker(location->git_dir))
    return report;
  report.found = true;
  // The abort resets the working tree and the index to orig-head. Work that cannot be put
  // in the stash first keeps the rebase stopped: the next pull tries again.
  const detail::GitInRepo saver = [&](std::vector<std::string> args) {
    return git.run(PullStep::Preserve, std::move(args), limit);
  };
  const detail::SavedWork saved = detail::save_stopped_rebase_work(location->git_dir, saver);
  if (saved == detail::SavedWork::Failed) {
    report.preserve_failed = true;
    return report;
  }
  report.preserved = preserved_entry(saved, *location);
  // Whatever the abort reports, the markers are looked for again at the next pull.
  GitResult aborted = git.run(PullStep::Abort, {"rebase", "--abort"}, limit);
  report.aborted = true;
  if (!aborted)
    report.abort_error = std::move(aborted.error());
  count_rebase_abort();
  report.cleared = !detail::has_rebase_marker(location->git_dir);
  return report;
}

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
  std::vector<std::string> files;
  if (!listed)
    return files;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (const std::string_view name = rest.substr(0, end); !name.empty())
      files.emplace_back(name);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return files;
}

void note_rebase_failure(const std::optional<GitLocation>& location, WorkingCopyGit& git,
                         const PullLimits& limits, Detail detail, PullReport& report) {
  report.rebase_in_progress = location && detail::has_rebase_marker(location->git_dir);
  if (report.rebase_in_progress && detail == Detail::Full)
    report.conflicted_files = conflicted_files(git, limits.step);
}

void note_outcome(std::expected<SyncSettings, IoError> stored, PullReport& report) {
  report.outcome_recorded = true;
  if (stored)
    report.record = *std::move(stored);
  else
    report.record_error = std::move(stored.error());
}

PullReport fail_before_git(PullStep step, GitError error) {
  PullReport report;
  report.failure = PullFailure{.step = step, .error = std::move(error)};
  return report;
}

// Recovery, stash, fetch, rebase and the outcome's recording, under the working copy's lock.
void pull_under_lock(std::string_view branch, const std::optional<GitLocation>& location,
                     WorkingCopyGit& git, const PullLimits& limits, Detail detail,
                     PullReport& report) {
  report.recovery = recover_under_lock(location, git, limits.abort);
  if (location) {
    if (const auto head = detail::head_symbolic_ref(*location))
      report.checked_out_branch = detail::branch_of_ref(*head);
    report.head_before = detail::read_ref(*location, "HEAD");
  }
  const std::optional<std::string> stash_before = newest_stash(location);
  // Local changes go to the stash and stay there; a failing stash must not stop the pull.
  static_cast<void>(git.run(PullStep::Stash, {"stash", "--include-untracked"}, limits.step));
  note_stash(stash_before, newest_stash(location), report);

  GitResult fetched =
      git.run(PullStep::Fetch, {"fetch", "origin", fetch_refspec(branch)}, limits.step);
  if (!fetched) {
    report.failure = PullFailure{.step = PullStep::Fetch, .error = std::move(fetched.error())};
  } else {
    GitResult rebased = git.run(
        PullStep::Rebase, {"rebase", "-X", "theirs", remote_tracking_ref(branch)}, limits.step);
    note_outcome(detail::store_pull_outcome(rebased), report);
    if (!rebased) {
      report.failure = PullFailure{.step = PullStep::Rebase, .error = std::move(rebased.error())};
      note_rebase_failure(location, git, limits, detail, report);
    }
  }
  if (location)
    report.head_after = detail::read_ref(*location, "HEAD");
}

PullReport run_pull(std::string_view branch, const std::filesystem::path& repo,
                    const PullLimits& limits, Detail detail) {
  if (!is_valid_branch_name(branch))
    return fail_before_git(PullStep::Arguments,
                           invalid_input("not a valid branch name: " + quote_escaped(branch)));
  std::optional<std::string> repo_argument = detail::path_argument(repo);
  if (!repo_argument)
    return fail_before_git(PullStep::Arguments,
                           invalid_input("path cannot be passed to git unchanged: " +
                                         quote_escaped(path_to_text(repo))));
  const std::optional<GitLocation> location = detail::find_working_copy(repo);
  auto lock = detail::lock_working_copy(location, limits.lock_wait);
  if (!lock)
    return fail_before_git(PullStep::Lock, std::move(lock.error()));
  PullReport report;
  WorkingCopyGit git(*std::move(repo_argument), report.commands);
  pull_under_lock(branch, location, git, limits, detail, report);
  if (location)
    detail::store_run_under_lock(*location,
                                 {.command = "pull", .branch = branch, .failure = report.failure});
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
  return run_pull(branch, repo, limits, Detail::Minimal).result();
}

PullReport pull_branch_with_report(std::string_view branch, const std::filesystem::path& repo,
                                   const PullLimits& limits) {
  return run_pull(branch, repo, limits, Detail::Full);
}

RecoveryReport recover_stuck_rebase(const std::filesystem::path& repo, const PullLimits& limits) {
  RecoveryReport report;
  // A path given to git inexactly could abort the rebase of another working copy.
  std::optional<std::string> repo_argument = detail::path_argument(repo);
  if (!repo_argument) {
    report.not_started = invalid_input("path cannot be passed to git unchanged: " +
                                       quote_escaped(path_to_text(repo)));
    return report;
  }
  const std::optional<GitLocation> location = detail::find_working_copy(repo);
  auto lock = detail::lock_working_copy(location, limits.lock_wait);
  if (!lock) {
    report.not_started = std::move(lock.error());
    return report;
  }
  std::vector<GitCommandRecord> commands;
  WorkingCopyGit git(*std::move(repo_argument), commands);
  return recover_under_lock(location, git, limits.abort);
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
