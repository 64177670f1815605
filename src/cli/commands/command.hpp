#pragma once

// The program's commands, laid out as one table: each command lives in a file of its own,
// commands/<name>.cpp, which adds its arguments and options to its parser and runs with
// what the parser filled in. A new command is that file, its add function below and its row
// in the table (table.cpp). A row that says so has the working copy opened for its
// command before the command runs, once per run, as git sets up its repository once for the
// commands that need one.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/working_copy.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace ozk::cli {

// What the program found for the command before it runs.
struct RunContext {
  // The working copy that the command's -C names (or the current directory lies in), for a
  // command whose row opens one; nullopt when the directory belongs to none.
  std::optional<WorkingCopy> working_copy;
};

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

  // The directory that its -C names: the current one when not given.
  [[nodiscard]] virtual std::filesystem::path working_copy_dir() const { return "."; }

  // Runs the command and returns the program's exit status.
  [[nodiscard]] virtual int run(const RunContext& context) const = 0;
};

// Adds a command's arguments, options and help text to its parser, and returns the command
// whose members they fill in.
using AddCommand = std::unique_ptr<Command> (*)(CLI::App& parser);

struct CommandEntry {
  std::string_view name;
  std::string_view summary;  // its line in the program's help
  AddCommand add;
  bool opens_working_copy = false;
};

// The command that the command line named, beside its row.
struct NamedCommand {
  const CommandEntry* entry = nullptr;
  std::unique_ptr<Command> command;
};

// What the command's row asks to be found before it runs.
RunContext open_run_context(const NamedCommand& named);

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
