// The sync engine's actions: the pull itself and the abort of a stuck rebase, which is
// counted in the sync record.

#include "common/sync.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/engine/git_refs.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/engine/pull_outcome.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/engine/working_copy_git.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/runner/path_argument.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

using detail::fetch_refspec;
using detail::invalid_input;
using detail::remote_tracking_ref;
using detail::WorkingCopyGit;

// Whether a pull gathers what only the report needs and git alone can tell (the files a
// stopped rebase left in conflict). pull_branch runs no command beyond its own.
enum class Detail { Minimal, Full };

std::optional<std::string> newest_stash(const std::optional<std::filesystem::path>& git_dir) {
  return git_dir ? detail::read_ref(*git_dir, "refs/stash") : std::nullopt;
}

std::optional<StashEntry> preserved_entry(detail::SavedWork saved,
                                          const std::filesystem::path& git_dir) {
  if (saved != detail::SavedWork::SavedNow && saved != detail::SavedWork::SavedEarlier)
    return std::nullopt;
  return detail::newest_stash_entry(git_dir);
}

}  // namespace

namespace detail {

std::expected<std::string, GitError> checked_arguments(std::string_view branch,
                                                       const std::filesystem::path& repo) {
  if (!is_valid_branch_name(branch))
    return std::unexpected(invalid_input("not a valid branch name: " + quote_escaped(branch)));
  std::optional<std::string> repo_argument = path_argument(repo);
  if (!repo_argument)
    return std::unexpected(invalid_input("path cannot be passed to git unchanged: " +
                                         quote_escaped(path_to_text(repo))));
  return *std::move(repo_argument);
}

std::optional<StashEntry> newest_stash_entry(const std::filesystem::path& git_dir) {
  std::optional<std::string> commit = read_ref(git_dir, "refs/stash");
  if (!commit)
    return std::nullopt;
  return StashEntry{.name = "stash@{0}", .commit = *std::move(commit)};
}

RecoveryReport recover_under_lock(const std::filesystem::path& repo, WorkingCopyGit& git,
                                  std::chrono::nanoseconds limit) {
  RecoveryReport report;
  const std::optional<std::filesystem::path> git_dir = detail::stuck_rebase_git_dir(repo);
  if (!git_dir)
    return report;
  report.found = true;
  // The abort resets the working tree and the index to orig-head. Work that cannot be put
  // in the stash first keeps the rebase stopped: the next pull tries again.
  const detail::GitInRepo saver = [&](std::vector<std::string> args) {
    return git.run(PullStep::Preserve, std::move(args), limit);
  };
  const detail::SavedWork saved = detail::save_stopped_rebase_work(*git_dir, saver);
  if (saved == detail::SavedWork::Failed) {
    report.preserve_failed = true;
    return report;
  }
  report.preserved = preserved_entry(saved, *git_dir);
  // Whatever the abort reports, the markers are looked for again at the next pull.
  GitResult aborted = git.run(PullStep::Abort, {"rebase", "--abort"}, limit);
  report.aborted = true;
  if (!aborted)
    report.abort_error = std::move(aborted.error());
  count_rebase_abort();
  report.cleared = !detail::stuck_rebase_git_dir(repo).has_value();
  return report;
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

void note_rebase_failure(const std::optional<std::filesystem::path>& git_dir, WorkingCopyGit& git,
                         const PullLimits& limits, Detail detail, PullReport& report) {
  report.rebase_in_progress = git_dir && detail::has_rebase_marker(*git_dir);
  if (report.rebase_in_progress && detail == Detail::Full)
    report.conflicted_files = conflicted_files(git, limits.step);
}

PullReport fail_before_git(PullStep step, GitError error) {
  PullReport report;
  report.failure = PullFailure{.step = step, .error = std::move(error)};
  return report;
}

// Recovery, stash, fetch, rebase and the outcome's recording, under the working copy's lock.
void pull_under_lock(std::string_view branch, const std::filesystem::path& repo,
                     WorkingCopyGit& git, const PullLimits& limits, Detail detail,
                     PullReport& report) {
  report.recovery = detail::recover_under_lock(repo, git, limits.abort);
  const std::optional<std::filesystem::path> git_dir = detail::git_dir_of(repo);
  if (git_dir) {
    if (const auto head = detail::head_symbolic_ref(*git_dir))
      report.checked_out_branch = detail::branch_of_ref(*head);
    report.head_before = detail::read_ref(*git_dir, "HEAD");
  }
  const std::optional<std::string> stash_before = newest_stash(git_dir);
  // Local changes go to the stash and stay there; a failing stash must not stop the pull.
  static_cast<void>(git.run(PullStep::Stash, {"stash", "--include-untracked"}, limits.step));
  note_stash(stash_before, newest_stash(git_dir), report);

  GitResult fetched =
      git.run(PullStep::Fetch, {"fetch", "origin", fetch_refspec(branch)}, limits.step);
  if (!fetched) {
    report.failure = PullFailure{.step = PullStep::Fetch, .error = std::move(fetched.error())};
  } else {
    GitResult rebased = git.run(
        PullStep::Rebase, {"rebase", "-X", "theirs", remote_tracking_ref(branch)}, limits.step);
    detail::note_outcome(detail::store_pull_outcome(rebased), report);
    if (!rebased) {
      report.failure = PullFailure{.step = PullStep::Rebase, .error = std::move(rebased.error())};
      note_rebase_failure(git_dir, git, limits, detail, report);
    }
  }
  if (git_dir)
    report.head_after = detail::read_ref(*git_dir, "HEAD");
}

PullReport run_pull(std::string_view branch, const std::filesystem::path& repo,
                    const PullLimits& limits, Detail detail) {
  std::expected<std::string, GitError> repo_argument = detail::checked_arguments(branch, repo);
  if (!repo_argument)
    return fail_before_git(PullStep::Arguments, std::move(repo_argument.error()));
  auto lock = detail::lock_working_copy(repo, limits.lock_wait);
  if (!lock)
    return fail_before_git(PullStep::Lock, std::move(lock.error()));
  PullReport report;
  WorkingCopyGit git(*std::move(repo_argument), report.commands);
  pull_under_lock(branch, repo, git, limits, detail, report);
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
  auto lock = detail::lock_working_copy(repo, limits.lock_wait);
  if (!lock) {
    report.not_started = std::move(lock.error());
    return report;
  }
  std::vector<GitCommandRecord> commands;
  WorkingCopyGit git(*std::move(repo_argument), commands);
  return detail::recover_under_lock(repo, git, limits.abort);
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
