#pragma once

// The program's commands, laid out as one table: each command lives in a file of its own,
// commands/<name>.cpp, which adds its arguments and options to its parser and runs with
// what the parser filled in. A new command is that file, its add function below and its row
// in the table (table.cpp).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace ozk::cli {

// One command as the command line gave it, its options bound to the parser that fills
// them in.
class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  Command(Command&&) = delete;
  Command& operator=(Command&&) = delete;
  virtual ~Command() = default;

  // What the parser accepts but the command does not, as the message of a usage error.
  [[nodiscard]] virtual std::optional<std::string> usage_problem() const { return std::nullopt; }

  // Runs the command and returns the program's exit status.
  [[nodiscard]] virtual int run() const = 0;
};

// Adds a command's arguments, options and help text to its parser, and returns the command
// whose members they fill in.
using AddCommand = std::unique_ptr<Command> (*)(CLI::App& parser);

struct CommandEntry {
  std::string_view name;
  std::string_view summary;  // its line in the program's help
  AddCommand add;
};

// The commands, in the order that help lists them.
std::span<const CommandEntry> command_table();

// Their names, in the same order.
std::vector<std::string_view> command_names();

std::unique_ptr<Command> add_pull(CLI::App& parser);
std::unique_ptr<Command> add_sync(CLI::App& parser);
std::unique_ptr<Command> add_status(CLI::App& parser);
std::unique_ptr<Command> add_recover(CLI::App& parser);
std::unique_ptr<Command> add_reset(CLI::App& parser);

}  // namespace ozk::cli
