// ozk-sync pull: fetches a branch of origin and rebases the working copy onto it.

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>

#include "cli/commands/command.hpp"
#include "cli/commands/shared_options.hpp"
#include "cli/output.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy_record.hpp"

namespace ozk::cli {

namespace {

class Pull final : public Command {
 public:
  explicit Pull(CLI::App& parser) {
    add_branch_argument(parser, branch_, "The branch of origin to pull");
    add_working_copy_option(parser, repo_);
    add_if_due_flag(
        parser, if_due_,
        "Pull only when no retry is pending and sync is not failing (for cron and timers)");
    add_timeout_option(parser, limits_,
                       "The time limit of each git command of the pull: the stash, the fetch "
                       "and the rebase");
    add_quiet_flag(parser, verbosity_,
                   "Print only errors, and what the pull put aside in the stash");
    add_verbose_flag(parser, verbosity_,
                     "Also print, on standard error, each git command the pull ran with its "
                     "result and duration");
    parser.footer(pull_help_footer());
  }

  [[nodiscard]] std::optional<std::string> usage_problem() const override {
    if (auto problem = verbosity_problem(verbosity_)) {
      return problem;
    }
    return branch_problem(branch_);
  }

  [[nodiscard]] int run() const override {
    if (if_due_ && skip_scheduled_pull()) {
      return to_int(ExitStatus::Success);
    }
    const std::filesystem::path repo = repo_.path();
    if (const auto warning = checkout_warning(branch_, repo, inspect_working_copy(repo))) {
      print_error(*warning);
    }
    if (verbosity_.verbose) {
      print_detail(pull_start_line(branch_, repo, limits_));
    }
    const auto started = std::chrono::steady_clock::now();
    const PullReport report = pull_branch_with_report(branch_, repo, limits_);
    const auto took = std::chrono::steady_clock::now() - started;
    if (verbosity_.verbose) {
      for (const std::string& line : command_lines(report)) {
        print_detail(line);
      }
      print_detail(pull_duration_line(took));
    }
    // With --quiet a pull that put something aside still says so.
    const bool notice = report.stashed || report.recovery.found;
    print(pull_messages(branch_, repo, report, system_clock()), !verbosity_.quiet || notice);
    return to_int(exit_status_of(report.result()));
  }

 private:
  // For --if-due: says why a scheduled pull does not run, or returns false when it is due.
  [[nodiscard]] bool skip_scheduled_pull() const {
    const std::filesystem::path repo = repo_.path();
    const SyncSettings settings = load_sync_settings();
    const std::optional<WorkingCopyRecord> record = load_working_copy_record(repo);
    const Clock clock = system_clock();
    const Schedule schedule = pull_schedule(settings, record, clock.now);
    if (schedule == Schedule::Due) {
      return false;
    }
    if (schedule == Schedule::Failing && failing_notice_due(record, clock.now)) {
      note_failing_notice(repo, clock.now);
      print_error(failing_notice_line(settings, repo));
    }
    if (!verbosity_.quiet) {
      print_result(not_due_line(settings, record, clock, branch_));
    }
    return true;
  }

  // Remembered in the working copy's record, so that cron's mail and the journal get the
  // notice once a day rather than at every run. A pull that holds the lock meanwhile, or a
  // directory outside any working copy, leaves nothing to remember it by: the notice then
  // comes again at the next run, which is better than never.
  static void note_failing_notice(const std::filesystem::path& repo, UtcTime now) {
    constexpr std::chrono::seconds kLockWait{1};
    static_cast<void>(update_working_copy_record(
        repo, [&](WorkingCopyRecord& record) { record.failing_notice_ts = format_timestamp(now); },
        kLockWait));
  }

  std::string branch_;
  WorkingCopyOption repo_;
  bool if_due_ = false;
  PullLimits limits_;
  Verbosity verbosity_;
};

}  // namespace

std::unique_ptr<Command> add_pull(CLI::App& parser) {
  return std::make_unique<Pull>(parser);
}

}  // namespace ozk::cli
