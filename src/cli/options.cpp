#include "cli/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "cli/commands/shared_options.hpp"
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

// CLI11's messages may hold what was typed.
std::string failure_message(const CLI::App* /*app*/, const CLI::Error& error) {
  return std::string(program_name) + ": " + printable_text(error.what()) + "\n" +
         std::string(usage_hint) + "\n";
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

// A command's parser beside the command whose options it fills in.
struct ParsedCommand {
  CLI::App* parser;
  const CommandEntry* entry;
  std::unique_ptr<Command> command;
};

std::vector<ParsedCommand> add_commands(CLI::App& app) {
  std::vector<ParsedCommand> commands;
  for (const CommandEntry& entry : command_table()) {
    CLI::App* parser = app.add_subcommand(std::string(entry.name), std::string(entry.summary));
    parser->group("Commands");
    commands.push_back({parser, &entry, entry.add(*parser)});
  }
  return commands;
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

// The command that the command line named; at most one (see configure).
ParsedCommand* parsed_command(std::vector<ParsedCommand>& commands) {
  const auto named = std::ranges::find_if(
      commands, [](const ParsedCommand& command) { return command.parser->parsed(); });
  return named == commands.end() ? nullptr : &*named;
}

// The parser keeps the "--" that ends the options among what it did not take.
std::vector<std::string> without_separator(std::vector<std::string> arguments) {
  std::erase(arguments, "--");
  return arguments;
}

bool branch_missing(const CLI::App& parser) {
  const CLI::Option* branch = parser.get_option_no_throw(std::string(branch_argument));
  return branch != nullptr && branch->count() == 0;
}

// What the program and then the command that ran left over, the program's first.
Leftovers leftovers_of(const CLI::App& app, const std::vector<ParsedCommand>& commands) {
  if (std::vector<std::string> own = without_separator(app.remaining()); !own.empty()) {
    return Leftovers{.command = {}, .arguments = std::move(own)};
  }
  for (const ParsedCommand& command : commands) {
    if (command.parser->parsed()) {
      return Leftovers{.command = command.parser->get_name(),
                       .arguments = without_separator(command.parser->remaining()),
                       .branch_missing = branch_missing(*command.parser)};
    }
  }
  return {};
}

int report_leftovers(const Leftovers& leftovers) {
  const std::vector<std::string_view> names = command_names();
  return report_usage_error(leftovers_message(leftovers, names));
}

int exit_for_parse_error(const CLI::App& app, const CLI::ParseError& error) {
  // Help and version are "errors" with exit code 0; app.exit prints them to stdout.
  const int code = app.exit(error);
  return code == 0 ? to_int(ExitStatus::Success) : to_int(ExitStatus::Usage);
}

bool is_help_or_version(const CLI::ParseError& error) {
  return error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
}

}  // namespace

std::expected<NamedCommand, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"Keeps a git working copy up to date with a branch of its remote \"origin\".",
               std::string(program_name)};
  configure(app);
  std::vector<ParsedCommand> commands = add_commands(app);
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
    if (const Leftovers left = leftovers_of(app, commands);
        !is_help_or_version(error) && !left.arguments.empty()) {
      return std::unexpected(report_leftovers(left));
    }
    return std::unexpected(exit_for_parse_error(app, error));
  }
  if (const Leftovers left = leftovers_of(app, commands); !left.arguments.empty()) {
    return std::unexpected(report_leftovers(left));
  }
  ParsedCommand* named = parsed_command(commands);
  if (named == nullptr) {
    return std::unexpected(
        report_usage_error("a command is required: " + word_list(command_names(), "or")));
  }
  if (const std::optional<std::string> problem = named->command->usage_problem()) {
    return std::unexpected(report_usage_error(*problem));
  }
  return NamedCommand{.entry = named->entry, .command = std::move(named->command)};
}

}  // namespace ozk::cli
