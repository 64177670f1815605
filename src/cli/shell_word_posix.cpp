/*
 * Quotes text as one POSIX shell word: plain characters stay bare, empty text becomes '' and it's
 * becomes 'it'\''s'.
 */
#include "cli/pull_messages.hpp"

namespace ozk::cli {

std::string shell_word(std::string_view text) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-:+=,@%";
  if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos) {
    return std::string(text);
  }
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

}  // namespace ozk::cli
