/*
 * Binds the shared options to a command's parser, checks them once parsed, and decides whether a
 * scheduled run goes ahead. The parser fills a BranchRunOptions, which every later step takes as
 * const. skip_scheduled_run prints what scheduled_run_held_off returns; that function reads the
 * settings and the working copy's record, and may write the record to remember a notice. For a run
 * that goes ahead, run_limits and step_timeout derive what the engine and the messages need.
 */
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

// `options` must stay in place until parsing is over, since its members are filled in only then,
// after this has returned.
void add_branch_run_options(CLI::App& parser, BranchRunOptions& options,
                            const BranchRunHelp& help) {
  add_branch_argument(parser, options.branch, help.branch);
  add_working_copy_option(parser, options.repo);
  add_if_due_flag(parser, options.if_due, help.if_due);
  add_timeout_option(parser, options.limits, help.timeout);
  add_quiet_flag(parser, options.verbosity, help.quiet);
  add_verbose_flag(parser, options.verbosity, help.verbose);
}

// Reports one problem at a time: with both a verbosity and a branch problem, the verbosity one is
// returned.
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
void note_failing_notice(const std::optional<WorkingCopy>& working_copy, UtcTime now) {
  constexpr std::chrono::seconds kLockWait{1};
  if (!working_copy) {
    return;
  }
  static_cast<void>(update_working_copy_record(
      *working_copy,
      [&](WorkingCopyRecord& record) { record.failing_notice_ts = format_timestamp(now); },
      kLockWait));
}

}  // namespace

PullLimits run_limits(const BranchRunOptions& options) {
  // A copy, so the options stay as parsed; limits not set below, such as `step`, pass through
  // unchanged.
  PullLimits limits = options.limits;
  limits.lock_notice = lock_wait_notice(options.repo.path(), options.verbosity);
  limits.network_terminal = on_terminal() ? GitTerminal::foreground : GitTerminal::detached;
  return limits;
}

StepTimeout step_timeout(const BranchRunOptions& options) {
  // The signal is looked up at the time of the call, so call this after the step has ended: a
  // value made earlier would miss a signal that came during it.
  return StepTimeout{.limit = options.limits.step, .interrupted = termination().has_value()};
}

std::optional<std::string> scheduled_run_held_off(const BranchRunOptions& options,
                                                  const std::optional<WorkingCopy>& working_copy,
                                                  std::string_view command,
                                                  std::optional<SyncSettings>* read) {
  if (!options.if_due) {
    return std::nullopt;
  }
  const std::filesystem::path repo = options.repo.path();
  const SyncSettings settings = load_sync_settings();
  // Handed over before the decision, so the caller has the settings for a due run too.
  if (read != nullptr) {
    *read = settings;
  }
  const std::optional<WorkingCopyRecord> record =
      working_copy ? std::optional(load_working_copy_record(*working_copy)) : std::nullopt;
  // One reading of the clock serves the decision, the remembered notice and the returned line, so
  // they cannot disagree.
  const Clock clock = system_clock();
  const Schedule schedule = run_schedule(settings, record, clock.now);
  if (schedule == Schedule::Due) {
    return std::nullopt;
  }
  // A failing schedule still falls through to the return below: the first run gives both the
  // notice and the not-due line, a later one that day the line alone.
  if (schedule == Schedule::Failing && failing_notice_due(record, clock.now)) {
    note_failing_notice(working_copy, clock.now);
    print_error(failing_notice_line(settings, repo, command));
  }
  return not_due_line(settings, record, clock, options.branch, command);
}

bool skip_scheduled_run(const BranchRunOptions& options,
                        const std::optional<WorkingCopy>& working_copy, std::string_view command,
                        std::optional<SyncSettings>* read) {
  const std::optional<std::string> held_off =
      scheduled_run_held_off(options, working_copy, command, read);
  // Quiet drops only this line: a failing notice has already been printed, and the run is skipped
  // all the same.
  if (held_off && !options.verbosity.quiet) {
    print_result(*held_off);
  }
  return held_off.has_value();
}

void print_run_details(const std::vector<GitCommandRecord>& commands,
                       const std::string& duration_line) {
  for (const std::string& line : command_lines(commands)) {
    print_detail(line);
  }
  print_detail(duration_line);
}

}  // namespace ozk::cli
