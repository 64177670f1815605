#include "cli/console.hpp"

#include <cstddef>
#include <span>

namespace ozk::cli {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  return {args.begin(), args.end()};
}

// A POSIX terminal takes the bytes as they are.
void use_utf8_console() {}

}  // namespace ozk::cli
