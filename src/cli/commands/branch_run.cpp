#include "cli/commands/branch_run.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "cli/output.hpp"
#include "cli/prompts.hpp"
#include "cli/pull_messages.hpp"
#include "cli/signals.hpp"
#include "cli/texts.hpp"
#include "common/settings.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy_record.hpp"

namespace ozk::cli {

void add_branch_run_options(CLI::App& parser, BranchRunOptions& options,
                            const BranchRunHelp& help) {
  add_branch_argument(parser, options.branch, help.branch);
  add_working_copy_option(parser, options.repo);
  add_if_due_flag(parser, options.if_due, help.if_due);
  add_timeout_option(parser, options.limits, help.timeout);
  add_quiet_flag(parser, options.verbosity, help.quiet);
  add_verbose_flag(parser, options.verbosity, help.verbose);
}

std::optional<std::string> branch_run_problem(const BranchRunOptions& options) {
  if (auto problem = verbosity_problem(options.verbosity)) {
    return problem;
  }
  return branch_problem(options.branch);
}

namespace {

// Remembered in the working copy's record, so that cron's mail and the journal get the
// notice once a day rather than at every run. A run that holds the lock meanwhile, or a
// directory outside any working copy, leaves nothing to remember it by: the notice then
// comes again at the next run, which is better than never.
void note_failing_notice(const std::filesystem::path& repo, UtcTime now) {
  constexpr std::chrono::seconds kLockWait{1};
  static_cast<void>(update_working_copy_record(
      repo, [&](WorkingCopyRecord& record) { record.failing_notice_ts = format_timestamp(now); },
      kLockWait));
}

}  // namespace

PullLimits run_limits(const BranchRunOptions& options) {
  PullLimits limits = options.limits;
  limits.lock_notice = lock_wait_notice(options.repo.path(), options.verbosity);
  limits.network_terminal = on_terminal() ? GitTerminal::foreground : GitTerminal::detached;
  return limits;
}

StepTimeout step_timeout(const BranchRunOptions& options) {
  return StepTimeout{.limit = options.limits.step, .interrupted = termination().has_value()};
}

bool skip_scheduled_run(const BranchRunOptions& options, std::string_view command,
                        std::optional<SyncSettings>* read) {
  if (!options.if_due) {
    return false;
  }
  const std::filesystem::path repo = options.repo.path();
  const SyncSettings settings = load_sync_settings();
  if (read != nullptr) {
    *read = settings;
  }
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(repo);
  const Clock clock = system_clock();
  const Schedule schedule = pull_schedule(settings, record, clock.now);
  if (schedule == Schedule::Due) {
    return false;
  }
  if (schedule == Schedule::Failing && failing_notice_due(record, clock.now)) {
    note_failing_notice(repo, clock.now);
    print_error(failing_notice_line(settings, repo, command));
  }
  if (!options.verbosity.quiet) {
    print_result(not_due_line(settings, record, clock, options.branch, command));
  }
  return true;
}

void print_run_details(const std::vector<GitCommandRecord>& commands,
                       const std::string& duration_line) {
  for (const std::string& line : command_lines(commands)) {
    print_detail(line);
  }
  print_detail(duration_line);
}

}  // namespace ozk::cli
