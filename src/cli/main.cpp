// ozk-sync: pulls a branch of "origin" into a working copy, shows the sync record, and
// clears a rebase left in progress. Results go to standard output, errors to standard
// error. The output has no colour, so there is nothing for NO_COLOR to turn off.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_core.hpp"
#include "cli/console.hpp"
#include "cli/prompts.hpp"
#include "cli/signals.hpp"
#include "cli/version.hpp"
#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"

namespace {

using ozk::cli::ExitStatus;
using ozk::cli::to_int;

constexpr std::string_view program_name = "ozk-sync";

struct Options {
  std::string branch;
  std::string repo = ".";
  bool if_due = false;
  bool json = false;
};

void report_error(std::string_view message) {
  std::cerr << program_name << ": " << message << '\n';
}

// For --if-due: says why a scheduled pull does not run, or returns false when it is due.
bool skip_scheduled_pull() {
  const ozk::SyncSettings settings = ozk::load_sync_settings();
  const ozk::cli::Clock clock = ozk::cli::system_clock();
  if (ozk::cli::pull_schedule(settings, clock.now) == ozk::cli::Schedule::Due) {
    return false;
  }
  std::cout << ozk::cli::not_due_line(settings, clock) << '\n';
  return true;
}

int run_pull(const Options& options) {
  if (options.if_due && skip_scheduled_pull()) {
    return to_int(ExitStatus::Success);
  }
  const std::filesystem::path repo = ozk::text_to_path(options.repo);
  ozk::cli::PullObservation seen;
  seen.settings_before = ozk::load_sync_settings();
  seen.repo_before = ozk::cli::take_snapshot(repo);
  const auto result = ozk::pull_branch(options.branch, repo);
  seen.settings_after = ozk::load_sync_settings();
  seen.repo_after = ozk::cli::take_snapshot(repo);
  if (result) {
    std::cout << ozk::cli::pull_success_line(options.branch, seen) << '\n';
  } else {
    report_error(ozk::cli::pull_failure_line(result.error(), seen, ozk::cli::system_clock()));
  }
  return to_int(ozk::cli::exit_status_of(result));
}

int run_status(const Options& options) {
  const ozk::SyncSettings settings = ozk::load_sync_settings();
  if (options.json) {
    std::cout << ozk::cli::status_json(settings) << '\n';
  } else {
    std::cout << ozk::cli::status_text(settings, ozk::cli::system_clock());
  }
  return to_int(ExitStatus::Success);
}

int run_recover(const Options& options) {
  const std::filesystem::path repo = ozk::text_to_path(options.repo);
  std::cout << ozk::cli::recover_line(ozk::abort_stuck_rebase(repo), repo) << '\n';
  return to_int(ExitStatus::Success);
}

void add_repo_option(CLI::App& command, Options& options) {
  CLI::Validator existing_directory = CLI::ExistingDirectory;
  existing_directory.description("");  // the type name says DIR already
  command.add_option("--repo", options.repo, "The working copy (default: the current directory)")
      ->type_name("DIR")
      ->check(existing_directory);
}

std::string failure_message(const CLI::App* app, const CLI::Error& error) {
  return std::string(program_name) + ": " + CLI::FailureMessage::simple(app, error);
}

// The parser is told that a command is optional (see main), but the program needs one: the
// usage line says so.
class ProgramFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    constexpr std::string_view optional_command = "[SUBCOMMAND]";
    if (app->get_parent() == nullptr) {
      if (const auto at = usage.find(optional_command); at != std::string::npos) {
        usage.replace(at, optional_command.size(), "SUBCOMMAND");
      }
    }
    return usage;
  }
};

int exit_for_parse_error(const CLI::App& app, const CLI::ParseError& error) {
  // Help and version are "errors" with exit code 0; app.exit prints them to stdout.
  const int code = app.exit(error);
  return code == 0 ? to_int(ExitStatus::Success) : to_int(ExitStatus::Usage);
}

struct Commands {
  CLI::App* pull;
  CLI::App* status;
  CLI::App* recover;
};

Commands add_commands(CLI::App& app, Options& options) {
  CLI::App* pull = app.add_subcommand("pull", "Fetch BRANCH from origin and rebase onto it");
  pull->add_option("BRANCH", options.branch, "The branch of origin to pull")->required();
  add_repo_option(*pull, options);
  pull->add_flag(
      "--if-due", options.if_due,
      "Pull only when no retry is pending and sync is not failing (for cron and timers)");
  CLI::App* status = app.add_subcommand("status", "Show the sync record");
  status->add_flag("--json", options.json, "The record as the settings file stores it");
  CLI::App* recover = app.add_subcommand("recover", "Abort a rebase left in progress");
  add_repo_option(*recover, options);
  return Commands{pull, status, recover};
}

void configure(CLI::App& app) {
  app.set_version_flag("--version",
                       std::string(program_name) + " " + std::string(ozk::cli::program_version));
  app.formatter(std::make_shared<ProgramFormatter>());
  app.failure_message(failure_message);
  // At most one: a word that is no command is then reported as such, not as a missing one.
  app.require_subcommand(0, 1);
}

// The exit status when the command line says that the program is done (help, version, a
// usage error), or nothing when a command is to run.
std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  try {
    std::vector<std::string> args = ozk::cli::command_line_arguments(argc, argv);
    if (!args.empty()) {
      args.erase(args.begin());  // the program name
    }
    std::ranges::reverse(args);  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    return exit_for_parse_error(app, error);
  }
  if (app.get_subcommands().empty()) {
    report_error(
        "a command is required: pull, status or recover\nRun with --help for more information.");
    return to_int(ExitStatus::Usage);
  }
  return std::nullopt;
}

int run_command(const Commands& commands, const Options& options) {
  try {
    if (*commands.pull) {
      return run_pull(options);
    }
    if (*commands.status) {
      return run_status(options);
    }
    return run_recover(options);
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
  CLI::App app{"Keeps a git working copy up to date with a branch of its remote \"origin\".",
               std::string(program_name)};
  configure(app);
  Options options;
  const Commands commands = add_commands(app, options);
  if (const std::optional<int> done = parse(app, argc, argv)) {
    return *done;
  }
  return run_command(commands, options);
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
