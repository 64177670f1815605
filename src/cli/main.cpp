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

#include "cli/cli_core.hpp"
#include "cli/console.hpp"
#include "cli/options.hpp"
#include "cli/prompts.hpp"
#include "cli/signals.hpp"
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

// For --if-due: says why a scheduled pull does not run, or returns false when it is due.
bool skip_scheduled_pull(const Options& options) {
  const ozk::SyncSettings settings = ozk::load_sync_settings();
  const ozk::cli::Clock clock = ozk::cli::system_clock();
  if (ozk::cli::pull_schedule(settings, clock.now) == ozk::cli::Schedule::Due) {
    return false;
  }
  if (!options.quiet) {
    std::cout << ozk::cli::not_due_line(settings, clock) << '\n';
  }
  return true;
}

int run_pull(const Options& options) {
  if (options.if_due && skip_scheduled_pull(options)) {
    return to_int(ExitStatus::Success);
  }
  const std::filesystem::path repo = ozk::text_to_path(options.repo);
  if (options.verbose) {
    report_detail(ozk::cli::pull_start_line(options.branch, repo, options.limits));
  }
  ozk::cli::PullObservation seen;
  seen.settings_before = ozk::load_sync_settings();
  seen.repo_before = ozk::cli::take_snapshot(repo);
  const auto started = std::chrono::steady_clock::now();
  const auto result = ozk::pull_branch(options.branch, repo, options.limits);
  const auto took = std::chrono::steady_clock::now() - started;
  seen.settings_after = ozk::load_sync_settings();
  seen.repo_after = ozk::cli::take_snapshot(repo);
  if (options.verbose) {
    report_detail(ozk::cli::pull_duration_line(took));
  }
  if (result) {
    if (!options.quiet || ozk::cli::pull_success_is_notice(seen)) {
      std::cout << ozk::cli::pull_success_line(options.branch, seen) << '\n';
    }
  } else {
    report_error(ozk::cli::pull_failure_line(result.error(), seen, ozk::cli::system_clock()));
  }
  return to_int(ozk::cli::exit_status_of(result));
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
    std::cout << ozk::cli::status_json(settings) << '\n';
  } else {
    warn_of_unusable_record();
    std::cout << ozk::cli::status_text(settings, ozk::cli::system_clock());
  }
  return to_int(ExitStatus::Success);
}

int run_recover(const Options& options) {
  const std::filesystem::path repo = ozk::text_to_path(options.repo);
  const bool aborted = ozk::abort_stuck_rebase(repo);
  if (!options.quiet) {
    std::cout << ozk::cli::recover_line(aborted, repo) << '\n';
  }
  return to_int(ExitStatus::Success);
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
