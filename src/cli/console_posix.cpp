#include "cli/console.hpp"

namespace ozk::cli {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// A POSIX terminal takes the bytes as they are.
void use_utf8_console() {}

}  // namespace ozk::cli
