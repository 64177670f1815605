// Windows hands a child one command line, which its C runtime splits into arguments
// (the rules of CommandLineToArgvW). This builds the line so that the split gives back
// exactly the arguments given. Plain text work, kept portable so that it is tested everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "common/runner/process.hpp"

namespace ozk::detail {
namespace {

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Inside quotes, backslashes are literal except in runs that end at a quote: such a run is
// doubled, and the quote escaped with one more backslash. A run at the end is doubled so that
// it does not escape the closing quote.
void append_quoted(std::string& line, std::string_view arg) {
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append((2 * backslashes) + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  // The program name ends at the first blank, or at the closing quote, with no escapes.
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos) {
    line.append("\"").append(program).append("\"");
  } else {
    line.append(program);
  }
  for (const std::string& arg : args) {
    line += ' ';
    if (needs_quotes(arg)) {
      append_quoted(line, arg);
    } else {
      line += arg;
    }
  }
  return line;
}

}  // namespace ozk::detail
