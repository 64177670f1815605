#include "cli/console.hpp"

#include <unistd.h>

#include <cstddef>
#include <span>

namespace ozk::cli {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  return {args.begin(), args.end()};
}

// A POSIX terminal takes the bytes as they are.
void use_utf8_console() {}

bool error_output_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace ozk::cli
