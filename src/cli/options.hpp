#pragma once

// The ozk-sync command line: the parser built from the command table, its help, and its
// usage errors.

#include <expected>
#include <memory>
#include <string_view>

#include "cli/commands/command.hpp"

namespace ozk::cli {

inline constexpr std::string_view program_name = "ozk-sync";

// The command to run, its options filled in, or the exit status when the command line says
// that the program is done: help or version (printed to standard output), or a usage error
// (reported on standard error).
std::expected<NamedCommand, int> parse_command_line(int argc, char** argv);

}  // namespace ozk::cli
