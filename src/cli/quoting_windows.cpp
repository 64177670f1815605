#include <filesystem>
#include <string>

#include "cli/quoting.hpp"
#include "common/text.hpp"

namespace ozk::cli {

// Windows paths hold backslashes, which neither cmd nor PowerShell treats specially; a
// blank or another special character needs double quotes, which no file name holds.
// Neither shell can spell a control character in a word, and no Windows file name holds
// one below U+0020: such text is shown escaped, as quote_name shows it, never raw.
std::string shell_word(std::string_view text) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-:+=,@\\";
  if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos) {
    return std::string(text);
  }
  if (has_unprintable(text)) {
    return quote_name(text);
  }
  return "\"" + std::string(text) + "\"";
}

std::string shell_path(const std::filesystem::path& path) {
  return shell_word(path_to_text(path));
}

std::string remove_file_command(const std::filesystem::path& file) {
  return std::string("del ") + shell_path(file);
}

}  // namespace ozk::cli
