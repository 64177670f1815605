#include <cstdint>
#include <filesystem>
#include <string>

#include "cli/quoting.hpp"
#include "common/text.hpp"

namespace ozk::cli {
namespace {

std::string single_quoted(std::string_view text) {
  std::string word = "'";
  for (const char c : text) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

std::string ansi_c_escape(char c) {
  constexpr std::string_view digits = "0123456789abcdef";
  const auto byte = static_cast<std::uint8_t>(c);
  switch (c) {
    case '\\':
    case '\'':
      return {'\\', c};
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (byte >= 0x20 && byte < 0x7F) {
    return {c};
  }
  return {'\\', 'x', digits[byte >> 4], digits[byte & 0xF]};
}

// $'...' (ANSI-C quoting, read by bash, zsh, ksh and POSIX sh since 2024) spells any byte,
// which single quotes cannot: there a control character would reach the terminal raw and
// a byte that is not UTF-8 would be shown, and copied, as something else. Every byte
// outside printable ASCII is escaped, so that the word is ASCII through and through.
std::string ansi_c_quoted(std::string_view bytes) {
  std::string word = "$'";
  for (const char c : bytes) {
    word += ansi_c_escape(c);
  }
  return word + "'";
}

}  // namespace

std::string shell_word(std::string_view text) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-:+=,@%";
  if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos) {
    return std::string(text);
  }
  return has_unprintable(text) ? ansi_c_quoted(text) : single_quoted(text);
}

std::string shell_path(const std::filesystem::path& path) {
  return shell_word(std::string_view(path.native()));
}

std::string remove_file_command(const std::filesystem::path& file) {
  return std::string("rm -f -- ") + shell_path(file);
}

}  // namespace ozk::cli
