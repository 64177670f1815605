// ozk-sync: pulls a branch of "origin" into a working copy, shows the sync record, clears a
// rebase left in progress, and resets the record's failures. Results go to standard output, errors
// to standard error. The output has no colour, so there is nothing for NO_COLOR to turn off.

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console.hpp"
#include "cli/options.hpp"
#include "cli/prompts.hpp"
#include "cli/pull_messages.hpp"
#include "cli/signals.hpp"
#include "cli/texts.hpp"
#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"

namespace {

using ozk::cli::ExitStatus;
using ozk::cli::to_int;

using ozk::cli::Command;
using ozk::cli::Options;
using ozk::cli::program_name;

void report_error(std::string_view message) {
  std::cerr << program_name << ": " << message << '\n';
}

// What --verbose adds goes where errors go: standard output keeps the one result line.
void report_detail(std::string_view message) {
  std::cerr << program_name << ": " << message << '\n';
}

// Results to standard output (when `with_results`), failures to standard error.
void print(const ozk::cli::Messages& messages, bool with_results) {
  if (with_results) {
    for (const std::string& line : messages.out) {
      std::cout << line << '\n';
    }
  }
  for (const std::string& line : messages.err) {
    report_error(line);
  }
}

// For --if-due: says why a scheduled pull does not run, or returns false when it is due.
bool skip_scheduled_pull(const Options& options) {
  const ozk::SyncSettings settings = ozk::load_sync_settings();
  const ozk::cli::Clock clock = ozk::cli::system_clock();
  if (ozk::cli::pull_schedule(settings, clock.now) == ozk::cli::Schedule::Due) {
    return false;
  }
  if (!options.quiet) {
    std::cout << ozk::cli::not_due_line(settings, clock, options.branch) << '\n';
  }
  return true;
}

int run_pull(const Options& options) {
  if (options.if_due && skip_scheduled_pull(options)) {
    return to_int(ExitStatus::Success);
  }
  const std::filesystem::path repo = ozk::text_to_path(options.repo);
  if (const auto warning =
          ozk::cli::checkout_warning(options.branch, repo, ozk::inspect_working_copy(repo))) {
    report_error(*warning);
  }
  if (options.verbose) {
    report_detail(ozk::cli::pull_start_line(options.branch, repo, options.limits));
  }
  const auto started = std::chrono::steady_clock::now();
  const ozk::PullReport report = ozk::pull_branch_with_report(options.branch, repo, options.limits);
  const auto took = std::chrono::steady_clock::now() - started;
  if (options.verbose) {
    for (const std::string& line : ozk::cli::command_lines(report)) {
      report_detail(line);
    }
    report_detail(ozk::cli::pull_duration_line(took));
  }
  // With --quiet a pull that put something aside still says so.
  const bool notice = report.stashed || report.recovery.found;
  print(ozk::cli::pull_messages(options.branch, repo, report, ozk::cli::system_clock()),
        !options.quiet || notice);
  return to_int(ozk::cli::exit_status_of(report.result()));
}

// Loading gives the default record for one that cannot be used, which status would show as
// if it were stored.
void warn_of_unusable_record() {
  if (const std::optional<std::string> problem = ozk::sync_record_problem()) {
    report_error(ozk::cli::status_of_default_line(ozk::settings_path(), *problem));
  }
}

int run_status(const Options& options) {
  const ozk::SyncSettings settings = ozk::load_sync_settings();
  if (options.json) {
    std::cout << ozk::sync_record_json(settings) << '\n';
  } else {
    warn_of_unusable_record();
    const std::optional<ozk::WorkingCopyState> working_copy =
        options.repo_given
            ? std::optional(ozk::inspect_working_copy(ozk::text_to_path(options.repo)))
            : std::nullopt;
    std::cout << ozk::cli::status_text(settings, ozk::cli::system_clock(), working_copy);
  }
  return to_int(ExitStatus::Success);
}

int run_recover(const Options& options) {
  const std::filesystem::path repo = ozk::text_to_path(options.repo);
  const ozk::WorkingCopyState state = ozk::inspect_working_copy(repo);
  const ozk::RecoveryReport report =
      state.is_working_copy ? ozk::recover_stuck_rebase(repo) : ozk::RecoveryReport{};
  const ozk::cli::Messages messages = ozk::cli::recover_messages(repo, state, report);
  print(messages, !options.quiet);
  return to_int(messages.err.empty() ? ExitStatus::Success : ExitStatus::SyncFailure);
}

int run_reset(const Options& options) {
  ozk::SyncSettings before;
  std::optional<std::string> problem;
  const auto after = ozk::update_sync_settings([&](ozk::SyncSettings& settings) {
    before = settings;
    // Under the lock, so that it is about the record being replaced.
    problem = ozk::sync_record_problem();
    ozk::cli::reset_sync_record(settings, options.reset_state);
  });
  if (!after) {
    report_error(ozk::cli::update_failure_line(ozk::settings_path(), after.error()));
    return to_int(ExitStatus::SettingsFailure);
  }
  if (problem) {
    report_error(ozk::cli::reset_from_default_line(ozk::settings_path(), *problem));
  }
  std::cout << ozk::cli::reset_line(before, *after) << '\n';
  return to_int(ExitStatus::Success);
}

int run_command(const Options& options) {
  try {
    switch (options.command) {
      case Command::Pull:
        return run_pull(options);
      case Command::Status:
        return run_status(options);
      case Command::Recover:
        return run_recover(options);
      case Command::Reset:
        return run_reset(options);
    }
    return to_int(ExitStatus::Unexpected);
  } catch (const ozk::FatalError& error) {
    report_error(error.what());
    return to_int(ExitStatus::Fatal);
  } catch (const std::exception& error) {
    report_error(std::string("unexpected error: ") + error.what());
    return to_int(ExitStatus::Unexpected);
  }
}

int run_program(int argc, char** argv) {
  ozk::cli::use_utf8_console();
  const std::expected<Options, int> options = ozk::cli::parse_command_line(argc, argv);
  if (!options) {
    return options.error();
  }
  return run_command(*options);
}

int run_checked(int argc, char** argv) {
  // Setting up the command line can throw too (CLI11 reports a bad option table that way).
  try {
    return run_program(argc, argv);
  } catch (const std::exception& error) {
    report_error(std::string("unexpected error: ") + error.what());
  } catch (...) {
    report_error("unexpected error");
  }
  return to_int(ExitStatus::Unexpected);
}

}  // namespace

int main(int argc, char** argv) {
  // Both before any other thread starts: the environment is changed, the signals blocked.
  ozk::cli::turn_off_git_prompts();
  ozk::cli::stop_git_on_termination();
  const int status = run_checked(argc, argv);
  if (const std::optional<ozk::cli::Termination> ended = ozk::cli::termination()) {
    report_error(ended->message);
    return ended->exit_status;
  }
  return status;
}
