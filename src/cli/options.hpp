#pragma once

// The ozk-sync command line: its commands and options, their help, and its usage errors.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.hpp"
#include "common/sync.hpp"

namespace ozk::cli {

inline constexpr std::string_view program_name = "ozk-sync";

enum class Command { Pull, Status, Recover, Reset };

struct Options {
  Command command = Command::Status;
  std::string branch;
  std::string repo = ".";
  bool repo_given = false;  // status: -C or --repo named a working copy to look at too
  bool if_due = false;
  bool json = false;
  bool quiet = false;    // only errors, and for pull the notice of local changes stashed
  bool verbose = false;  // what the program knows of a pull besides its outcome
  PullLimits limits;     // --timeout sets the limit of each step
  std::optional<SyncState> reset_state;  // reset --state
};

// The options of the command to run, or the exit status when the command line says that
// the program is done: help or version (printed to standard output), or a usage error
// (reported on standard error).
std::expected<Options, int> parse_command_line(int argc, char** argv);

}  // namespace ozk::cli
