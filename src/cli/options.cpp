#include "cli/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/texts.hpp"
#include "cli/usage.hpp"
#include "cli/version.hpp"

namespace ozk::cli {

namespace {

constexpr std::string_view usage_hint = "Run with --help for more information.";
constexpr std::size_t help_width = 80;
constexpr std::size_t help_column = 26;

int report_usage_error(std::string_view message) {
  std::cerr << program_name << ": " << message << '\n' << usage_hint << '\n';
  return to_int(ExitStatus::Usage);
}

std::string failure_message(const CLI::App* app, const CLI::Error& error) {
  return std::string(program_name) + ": " + CLI::FailureMessage::simple(app, error);
}

// Help that fits 80 columns, whose usage line says that a command is needed.
class ProgramFormatter : public CLI::Formatter {
 public:
  ProgramFormatter() { column_width(help_column); }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    // The parser is told that a command is optional (see configure), but the program
    // needs one.
    constexpr std::string_view optional_command = "[SUBCOMMAND]";
    if (app->get_parent() == nullptr) {
      if (const auto at = usage.find(optional_command); at != std::string::npos) {
        usage.replace(at, optional_command.size(), "COMMAND");
      }
    }
    return usage;
  }

  std::string make_option_desc(const CLI::Option* option) const override {
    return wrap_text(CLI::Formatter::make_option_desc(option), help_width - help_column);
  }

  std::string make_subcommand(const CLI::App* command) const override {
    std::stringstream out;
    CLI::detail::format_help(out, command->get_display_name(true),
                             wrap_text(command->get_description(), help_width - help_column),
                             help_column);
    return out.str();
  }
};

// The commands' parsers beside the options they fill in.
struct Parsers {
  CLI::App* pull;
  CLI::App* status;
  CLI::App* recover;
  CLI::App* reset;
};

void add_repo_option(CLI::App& command, Options& options) {
  CLI::Validator existing_directory = CLI::ExistingDirectory;
  existing_directory.description("");  // the type name says DIR already
  command
      .add_option("-C,--repo", options.repo, "The working copy (default: the current directory)")
      ->type_name("DIR")
      ->check(existing_directory);
}

void add_timeout_option(CLI::App& command, Options& options) {
  const CLI::Validator time_limit(
      [](const std::string& text) {
        const auto limit = parse_time_limit(text);
        return limit ? std::string() : limit.error();
      },
      "");
  command
      .add_option_function<std::string>(
          "--timeout",
          [&options](const std::string& text) { options.limits.step = *parse_time_limit(text); },
          "The time limit of each git command of the pull: the save of a stopped rebase's "
          "work, the stash, the fetch and the rebase (default: " +
              seconds_text(PullLimits{}.step) + ")")
      ->type_name("SECONDS")
      ->check(time_limit);
}

CLI::App* add_pull(CLI::App& app, Options& options) {
  CLI::App* pull = app.add_subcommand("pull", "Fetch BRANCH from origin and rebase onto it");
  pull->add_option("BRANCH", options.branch, "The branch of origin to pull")
      ->type_name("")
      ->required();
  add_repo_option(*pull, options);
  pull->add_flag(
      "--if-due", options.if_due,
      "Pull only when no retry is pending and sync is not failing (for cron and timers)");
  add_timeout_option(*pull, options);
  pull->add_flag("-q,--quiet", options.quiet,
                 "Print only errors, and what the pull put aside in the stash");
  pull->add_flag("-v,--verbose", options.verbose,
                 "Also print, on standard error, each git command the pull ran with its "
                 "result and duration");
  pull->footer(pull_help_footer());
  return pull;
}

CLI::App* add_reset(CLI::App& app, Options& options) {
  CLI::App* reset = app.add_subcommand(
      "reset", R"(Clear the failure record and the retry time, and turn "failing" into "enabled")");
  const CLI::Validator sync_state(
      [](const std::string& text) {
        return sync_state_from_text(text) ? std::string() : sync_state_problem(text);
      },
      "");
  reset
      ->add_option_function<std::string>(
          "--state",
          [&options](const std::string& text) { options.reset_state = sync_state_from_text(text); },
          "Set the sync state to STATE: " + sync_state_list() +
              R"( (default: "failing" becomes "enabled", other states stay))")
      ->type_name("STATE")
      ->check(sync_state);
  return reset;
}

Parsers add_commands(CLI::App& app, Options& options) {
  CLI::App* pull = add_pull(app, options);
  CLI::App* status = app.add_subcommand("status", "Show the sync record");
  status->add_flag("--json", options.json, "The record as the settings file stores it");
  add_repo_option(*status, options);
  CLI::App* recover = app.add_subcommand("recover", "Abort a rebase left in progress");
  add_repo_option(*recover, options);
  recover->add_flag("-q,--quiet", options.quiet, "Print only errors");
  CLI::App* reset = add_reset(app, options);
  for (CLI::App* command : {pull, status, recover, reset}) {
    command->group("Commands");
  }
  return Parsers{pull, status, recover, reset};
}

void configure(CLI::App& app) {
  app.set_version_flag("--version", std::string(program_name) + " " + std::string(program_version));
  app.formatter(std::make_shared<ProgramFormatter>());
  app.failure_message(failure_message);
  // At most one: a word that is no command is then reported as such, not as a missing one.
  app.require_subcommand(0, 1);
  // What no command or option takes is kept, in order, and reported by the program
  // (leftovers_message); commands inherit this from the program.
  app.allow_extras();
}

std::optional<Command> parsed_command(const Parsers& parsers) {
  if (*parsers.pull) {
    return Command::Pull;
  }
  if (*parsers.status) {
    return Command::Status;
  }
  if (*parsers.recover) {
    return Command::Recover;
  }
  if (*parsers.reset) {
    return Command::Reset;
  }
  return std::nullopt;
}

// The parser keeps the "--" that ends the options among what it did not take.
std::vector<std::string> without_separator(std::vector<std::string> arguments) {
  std::erase(arguments, "--");
  return arguments;
}

// What the program and then the command that ran left over, the program's first.
Leftovers leftovers_of(const CLI::App& app, const Parsers& parsers) {
  if (std::vector<std::string> own = without_separator(app.remaining()); !own.empty()) {
    return Leftovers{.command = {}, .arguments = std::move(own)};
  }
  for (const CLI::App* command : {parsers.pull, parsers.status, parsers.recover, parsers.reset}) {
    if (*command) {
      return Leftovers{
          .command = command->get_name(),
          .arguments = without_separator(command->remaining()),
          .branch_given = command == parsers.pull && command->get_option("BRANCH")->count() > 0};
    }
  }
  return {};
}

int exit_for_parse_error(const CLI::App& app, const CLI::ParseError& error) {
  // Help and version are "errors" with exit code 0; app.exit prints them to stdout.
  const int code = app.exit(error);
  return code == 0 ? to_int(ExitStatus::Success) : to_int(ExitStatus::Usage);
}

bool is_help_or_version(const CLI::ParseError& error) {
  return error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
}

// What the parser accepts but the program does not.
std::optional<std::string> option_problem(const Options& options) {
  if (options.quiet && options.verbose) {
    return "--quiet and --verbose exclude each other";
  }
  if (options.command == Command::Pull && !valid_branch_argument(options.branch)) {
    return "not a valid branch name: '" + options.branch + "'";
  }
  return std::nullopt;
}

}  // namespace

std::expected<Options, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"Keeps a git working copy up to date with a branch of its remote \"origin\".",
               std::string(program_name)};
  configure(app);
  Options options;
  const Parsers parsers = add_commands(app, options);
  // After the commands, which would take it over as their own.
  app.footer(program_help_footer());
  try {
    std::vector<std::string> args = command_line_arguments(argc, argv);
    if (!args.empty()) {
      args.erase(args.begin());  // the program name
    }
    std::ranges::reverse(args);  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    // A word out of place explains most other complaints ("pull -x" lacks a branch).
    if (const Leftovers left = leftovers_of(app, parsers);
        !is_help_or_version(error) && !left.arguments.empty()) {
      return std::unexpected(report_usage_error(leftovers_message(left)));
    }
    return std::unexpected(exit_for_parse_error(app, error));
  }
  if (const Leftovers left = leftovers_of(app, parsers); !left.arguments.empty()) {
    return std::unexpected(report_usage_error(leftovers_message(left)));
  }
  const std::optional<Command> command = parsed_command(parsers);
  if (!command) {
    return std::unexpected(
        report_usage_error("a command is required: " + word_list(command_names, "or")));
  }
  options.command = *command;
  options.repo_given = parsers.status->get_option("--repo")->count() > 0;
  if (const std::optional<std::string> problem = option_problem(options)) {
    return std::unexpected(report_usage_error(*problem));
  }
  return options;
}

}  // namespace ozk::cli
