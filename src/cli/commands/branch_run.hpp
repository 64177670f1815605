#pragma once

// What pull and sync share: the branch of origin and the working copy they work on, the
// schedule that --if-due keeps, the time limit of each git command, how much they say, and
// the timing and git commands that --verbose shows.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/shared_options.hpp"
#include "cli/output.hpp"
#include "cli/pull_messages.hpp"
#include "common/pull_report.hpp"
#include "common/sync.hpp"

namespace ozk::cli {

struct BranchRunOptions {
  std::string branch;
  WorkingCopyOption repo;
  bool if_due = false;
  PullLimits limits;
  Verbosity verbosity;
};

// The help's words for each option, which say what the command does.
struct BranchRunHelp {
  std::string branch;
  std::string if_due;
  std::string timeout;
  std::string quiet;
  std::string verbose;
};

void add_branch_run_options(CLI::App& parser, BranchRunOptions& options, const BranchRunHelp& help);

std::optional<std::string> branch_run_problem(const BranchRunOptions& options);

// For --if-due: the line that says why the run is not due, nullopt when it is due (or
// --if-due was not given). Tells first, on standard error and once a day, that scheduled
// runs are off while sync is "failing". `command` is the one that was scheduled, for the
// line that tells how to run it now. The shared record that it read for that goes to `read`
// when given (untouched without --if-due).
std::optional<std::string> scheduled_run_held_off(const BranchRunOptions& options,
                                                  const std::optional<WorkingCopy>& working_copy,
                                                  std::string_view command,
                                                  std::optional<SyncSettings>* read = nullptr);

// For --if-due: whether the run is not due, in which case it says so (unless quiet).
bool skip_scheduled_run(const BranchRunOptions& options,
                        const std::optional<WorkingCopy>& working_copy, std::string_view command,
                        std::optional<SyncSettings>* read = nullptr);

// The limits that the run passes on, with its lock_wait_notice.
PullLimits run_limits(const BranchRunOptions& options);

// How the run's messages tell a step that ran out of time: its --timeout, or the signal
// that asked the program to end, which also ends git as if its time had passed.
StepTimeout step_timeout(const BranchRunOptions& options);

// For --verbose, after the run: each git command it started, then how long it took.
void print_run_details(const std::vector<GitCommandRecord>& commands,
                       const std::string& duration_line);

// Runs the engine (`run` returns its report) with what --verbose adds around it: the line
// that says what starts, then the report's git commands and how long it all took.
template <class Run>
auto run_engine(const BranchRunOptions& options, const std::string& start_line,
                std::string (*duration_line)(std::chrono::nanoseconds), Run run) {
  const bool verbose = options.verbosity.verbose;
  if (verbose) {
    print_detail(start_line);
  }
  const auto started = std::chrono::steady_clock::now();
  auto report = run();
  if (verbose) {
    print_run_details(report.commands, duration_line(std::chrono::steady_clock::now() - started));
  }
  return report;
}

}  // namespace ozk::cli
