/*
 * Holds the fixed list of commands, each with its name, help text and the function that adds it to
 * a parser. Callers get the list through command_table, and open_run_context later prepares what
 * the chosen command needs to run.
 */
#include <array>

#include "cli/commands/command.hpp"

namespace ozk::cli {

namespace {

constexpr bool kOpensWorkingCopy = true;

constexpr std::array commands = {
    CommandEntry{"sync", "Commit local changes, merge BRANCH of origin in and push the result",
                 add_sync, kOpensWorkingCopy},
    CommandEntry{"pull", "Fetch BRANCH from origin and rebase onto it (one way)", add_pull,
                 kOpensWorkingCopy},
    CommandEntry{"status", "Show the sync record", add_status, kOpensWorkingCopy},
    CommandEntry{"recover", "Abort a rebase left in progress", add_recover, kOpensWorkingCopy},
    CommandEntry{
        "reset",
        R"(Clear the failure record and the retry time, and turn "failing" into "enabled")",
        add_reset, kOpensWorkingCopy},
};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run.
std::span<const CommandEntry> command_table() {
  return commands;
}

// Call this after parsing: working_copy_dir reads the -C value, which is still the default before.
RunContext open_run_context(const NamedCommand& named) {
  RunContext context;
  if (named.entry->opens_working_copy) {
    context.working_copy = WorkingCopy::find(named.command->working_copy_dir());
  }
  return context;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  names.reserve(std::size(commands));
  for (const CommandEntry& command : commands) {
    names.push_back(command.name);
  }
  return names;
}

}  // namespace ozk::cli
