// ozk-sync pull: fetches a branch of origin and rebases the working copy onto it.

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands/branch_run.hpp"
#include "cli/commands/command.hpp"
#include "cli/commands/git_query.hpp"
#include "cli/output.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "common/git.hpp"
#include "common/remote_failure.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"

namespace ozk::cli {

namespace {

// The branches that the failed fetch left in refs/remotes/origin: read only once origin
// said it lacks the one asked for, so that a pull that works starts no extra git. Nothing
// when git cannot tell them.
std::vector<std::string> origin_branches(const std::filesystem::path& repo,
                                         const PullLimits& limits) {
  return branches_under(repo, "refs/remotes/origin/", limits.step);
}

// Scheduled pulls stay off only after a fetch that found no repository, not after a rebase
// whose text happens to hold "404" (a commit id), which pull_branch records as a missing
// remote. Only a scheduled pull knows the state before without reading the record once more.
void settle_failing(SyncState state_before, PullReport& report) {
  if (!report.failure || !report.record || report.record->state != SyncState::Failing) {
    return;
  }
  auto settled = settle_failing_after_pull(state_before, *report.failure);
  if (!settled) {
    report.record_error = std::move(settled.error());
    return;
  }
  if (std::optional<SyncSettings>& saved = *settled; saved.has_value()) {
    report.record = std::move(saved);
  }
}

class Pull final : public Command {
 public:
  explicit Pull(CLI::App& parser) {
    add_branch_run_options(
        parser, options_,
        {.branch = "The branch of origin to pull",
         .if_due =
             "Pull only when no retry is pending and sync is not failing (for cron and timers)",
         .timeout = "The time limit of each git command of the pull: the save of a stopped "
                    "rebase's work, the stash, the fetch and the rebase",
         .quiet = "Print only errors, and what the pull put aside in the stash",
         .verbose = "Also print, on standard error, each git command the pull ran with its "
                    "result and duration, and whom a wait for the working copy's lock waits "
                    "for (as on a terminal)"});
    parser.add_flag("--onto-current", onto_current_,
                    "Rebase what is checked out (another branch, a detached HEAD) onto origin's "
                    "BRANCH, which is otherwise refused");
    parser.footer(pull_help_footer());
  }

  // parse_command_line asks this once parsing has succeeded; a returned text ends the program with
  // the Usage status, and run() is not called.
  [[nodiscard]] std::optional<std::string> usage_problem() const override {
    return branch_run_problem(options_);
  }

  [[nodiscard]] std::filesystem::path working_copy_dir() const override {
    return options_.repo.path();
  }

  [[nodiscard]] int run(const RunContext& context) const override {
    const std::optional<WorkingCopy>& working_copy = context.working_copy;
    std::optional<SyncSettings> before;
    if (skip_scheduled_run(options_, working_copy, "pull", &before)) {
      return to_int(ExitStatus::Success);
    }
    const std::string& branch = options_.branch;
    const std::filesystem::path repo = options_.repo.path();
    const WorkingCopyState state = working_copy ? working_copy->state() : WorkingCopyState{};
    if (!onto_current_) {
      if (const auto refusal = pull_checkout_refusal(branch, repo, state)) {
        print_error(*refusal);
        return to_int(ExitStatus::SyncFailure);
      }
    } else if (const auto warning = checkout_warning(branch, repo, state)) {
      print_error(*warning);
    }
    PullReport report = run_engine(
        options_, pull_start_line(branch, repo, options_.limits), pull_duration_line, [&] {
          const PullLimits limits = run_limits(options_);
          return working_copy ? pull_branch_with_report(branch, *working_copy, limits)
                              : pull_branch_with_report(branch, repo, limits);
        });
    if (before) {
      settle_failing(before->state, report);
    }
    // With --quiet a pull that put something aside or dropped origin's lines still says so.
    const bool notice =
        report.stashed || report.recovery.found || !report.overwritten_files.empty();
    const std::optional<std::string> hint =
        lacks_remote_branch(report)
            ? branch_suggestion(branch, repo, origin_branches(repo, options_.limits))
            : std::nullopt;
    print(pull_messages(branch, repo, report, system_clock(), step_timeout(options_), hint),
          !options_.verbosity.quiet || notice);
    return to_int(exit_status_of(report.result()));
  }

 private:
  BranchRunOptions options_;
  bool onto_current_ = false;
};

}  // namespace

// The parser keeps references to members of the command, so the object must stay alive and in
// place until parsing is over; the heap allocation lets its owner change without moving it.
std::unique_ptr<Command> add_pull(CLI::App& parser) {
  return std::make_unique<Pull>(parser);
}

}  // namespace ozk::cli
