#include "cli/commands/branch_run.hpp"

#include <CLI/CLI.hpp>

#include "cli/output.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "common/settings.hpp"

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

bool skip_scheduled_run(const BranchRunOptions& options, std::string_view command) {
  if (!options.if_due) {
    return false;
  }
  const SyncSettings settings = load_sync_settings();
  const Clock clock = system_clock();
  if (pull_schedule(settings, clock.now) == Schedule::Due) {
    return false;
  }
  if (!options.verbosity.quiet) {
    print_result(not_due_line(settings, clock, options.branch, command));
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
