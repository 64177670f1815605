#include "cli/pull_messages.hpp"

namespace ozk::cli {

// Windows paths hold backslashes, which neither cmd nor PowerShell treats specially; a
// blank or another special character needs double quotes, which no file name holds.
std::string shell_word(std::string_view text) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-:+=,@\\";
  if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos) {
    return std::string(text);
  }
  return "\"" + std::string(text) + "\"";
}

}  // namespace ozk::cli
