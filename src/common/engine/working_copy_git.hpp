#pragma once

// What the pull and the sync share: the git commands of one working copy, recorded for the
// report, the names of origin's branch, and the recovery of a stuck rebase.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine/git_dir.hpp"
#include "common/git.hpp"
#include "common/pull_limits.hpp"
#include "common/pull_report.hpp"
#include "common/settings.hpp"

namespace ozk::detail {

inline GitError invalid_input(std::string message) {
  return Io{IoError::other(IoErrorKind::InvalidInput, std::move(message))};
}

// The full name: "origin/<branch>" alone names a local branch "origin/<branch>" first.
inline std::string remote_tracking_ref(std::string_view branch) {
  return "refs/remotes/origin/" + std::string(branch);
}

// An explicit refspec rather than the bare branch name: the argument can never be taken
// for an option, and origin/<branch> is updated even where remote.origin.fetch does not
// map the branch (single-branch clones, narrowed fetch configuration).
inline std::string fetch_refspec(std::string_view branch) {
  return "+refs/heads/" + std::string(branch) + ":" + remote_tracking_ref(branch);
}

// NUL-separated names as git lists them with -z; empty names are dropped.
inline std::vector<std::string> split_nul(std::string_view listed) {
  std::vector<std::string> names;
  while (!listed.empty()) {
    const std::size_t end = listed.find('\0');
    if (const std::string_view name = listed.substr(0, end); !name.empty())
      names.emplace_back(name);
    listed = end == std::string_view::npos ? std::string_view{} : listed.substr(end + 1);
  }
  return names;
}

// The git commands of one pull, sync or recovery in one working copy, each named with "-C"
// and the path's exact argument, and each kept in the record for the report.
class WorkingCopyGit {
 public:
  WorkingCopyGit(std::string repo_argument, std::vector<GitCommandRecord>& record,
                 GitTerminal network_terminal = GitTerminal::detached)
      : repo_argument_(std::move(repo_argument)),
        record_(&record),
        network_terminal_(network_terminal) {}

  GitResult run(PullStep step, std::vector<std::string> args, std::chrono::nanoseconds limit) {
    return run(step, std::move(args), std::nullopt, limit);
  }

  // With `input` on git's standard input.
  GitResult run(PullStep step, std::vector<std::string> args, std::optional<std::string_view> input,
                std::chrono::nanoseconds limit) {
    return run(step, std::move(args), input, limit, GitRunOptions{});
  }

  // With the environment and the accepted exit codes of `options`; the terminal is the
  // step's.
  GitResult run(PullStep step, std::vector<std::string> args, std::optional<std::string_view> input,
                std::chrono::nanoseconds limit, GitRunOptions options) {
    args.insert(args.begin(), {"-C", repo_argument_});
    const auto started = std::chrono::steady_clock::now();
    const bool network = step == PullStep::Fetch || step == PullStep::Push;
    options.terminal = network ? network_terminal_ : GitTerminal::detached;
    GitResult result = run_git(args, input, limit, options);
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
  GitTerminal network_terminal_;
};

// The path's exact argument for git; else the error (Io, "InvalidInput"): a path given to
// git inexactly could name another working copy.
std::expected<std::string, GitError> checked_path(const std::filesystem::path& repo);

// The path's exact argument for git, once the branch name and the path passed the checks
// that come before any git command; else the error (Io, "InvalidInput").
std::expected<std::string, GitError> checked_arguments(std::string_view branch,
                                                       const std::filesystem::path& repo);

// Keeps the stored outcome, or how storing it failed, in a pull's or a sync's report.
template <class Report>
void note_outcome(std::expected<SyncSettings, IoError> stored, Report& report) {
  report.outcome_recorded = true;
  if (stored)
    report.record = *std::move(stored);
  else
    report.record_error = std::move(stored.error());
}

// The recovery of a stuck rebase for a caller that holds the working copy's lock: the save
// of its work under the step limit, then the abort (or the --quit of a state without
// orig-head) under the abort limit.
// `record_saved`, where given, records the entry stored before the abort runs; a failure
// keeps the rebase as it is.
using RecordSavedEntry = std::function<std::expected<void, IoError>(const std::string& entry)>;
RecoveryReport recover_under_lock(const std::optional<GitLocation>& location, WorkingCopyGit& git,
                                  const PullLimits& limits,
                                  const RecordSavedEntry& record_saved = {});

// What the working copy's git directory tells of it (inspect_working_copy, for a working
// copy already found).
WorkingCopyState working_copy_state(const GitLocation& location);

// Why a pull or a sync cannot go on after a recovery that left the rebase (or a git am) in
// progress.
PullFailure recovery_failure(const RecoveryReport& recovery);

}  // namespace ozk::detail
