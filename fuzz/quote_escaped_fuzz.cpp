// The diagnostic escaping: quote_escaped's output reads back, by the escaping rules, to
// the input's lossy-decoded text, and holds no raw control character or stray quote.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "reference_utf8.hpp"

namespace {

using ozk::fuzz::require;
using ozk::fuzz::Unit;

// General category Cc: C0 controls, DEL and C1 controls.
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool has_short_escape(char32_t cp) {
  return cp == '\n' || cp == '\r' || cp == '\t' || cp == 0;
}

std::optional<unsigned> hex_digit(char32_t cp) {
  if (cp >= '0' && cp <= '9')
    return cp - '0';
  if (cp >= 'a' && cp <= 'f')
    return cp - 'a' + 10;
  return std::nullopt;  // upper case is not written
}

// The quoted text as code points, each with its bytes; nullopt when it is not valid UTF-8.
struct Character {
  char32_t cp;
  std::string_view bytes;
};

std::optional<std::vector<Character>> characters_of(std::string_view quoted) {
  std::vector<Character> out;
  for (const Unit& unit : ozk::fuzz::reference_units(quoted)) {
    if (!unit.code_point)
      return std::nullopt;
    out.push_back({*unit.code_point, quoted.substr(unit.offset, unit.length)});
  }
  return out;
}

// The escape sequence at the front of `rest` (just after a backslash): the character it
// stands for and its length in characters, or nullopt when it is no escape.
struct Escape {
  char32_t cp;
  std::size_t length;
};

// u{h} or u{hh}, lower-case hex, for a control character without a short escape.
std::optional<Escape> braced_escape(std::span<const Character> rest) {
  if (rest.size() < 2 || rest[1].cp != '{')
    return std::nullopt;
  char32_t value = 0;
  std::size_t i = 2;
  for (; i < rest.size() && rest[i].cp != '}'; ++i) {
    const auto digit = hex_digit(rest[i].cp);
    if (!digit || i > 3)
      return std::nullopt;
    value = (value * 16) + *digit;
  }
  if (i == rest.size() || i == 2 || !is_control(value) || has_short_escape(value))
    return std::nullopt;
  return Escape{value, i + 1};
}

std::optional<Escape> escape_at(std::span<const Character> rest) {
  if (rest.empty())
    return std::nullopt;
  switch (rest[0].cp) {
    case '"':
    case '\\':
      return Escape{rest[0].cp, 1};
    case 'n':
      return Escape{U'\n', 1};
    case 'r':
      return Escape{U'\r', 1};
    case 't':
      return Escape{U'\t', 1};
    case '0':
      return Escape{U'\0', 1};
    case 'u':
      return braced_escape(rest);
    default:
      return std::nullopt;
  }
}

// The text that the quoted form stands for, or nullopt when it breaks the rules.
std::optional<std::string> unquote(std::string_view quoted) {
  const auto characters = characters_of(quoted);
  if (!characters || characters->size() < 2 || characters->front().cp != '"' ||
      characters->back().cp != '"')
    return std::nullopt;
  const std::span<const Character> inner =
      std::span(*characters).subspan(1, characters->size() - 2);
  std::string text;
  std::size_t i = 0;
  while (i < inner.size()) {
    const Character& c = inner[i];
    if (c.cp == '"' || is_control(c.cp))
      return std::nullopt;
    if (c.cp != '\\') {
      text += c.bytes;
      ++i;
      continue;
    }
    const auto escape = escape_at(inner.subspan(i + 1));
    if (!escape)
      return std::nullopt;
    text += ozk::fuzz::reference_encode(escape->cp);
    i += 1 + escape->length;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = ozk::fuzz::as_text(data, size);
  const std::string text = ozk::fuzz::reference_lossy(bytes);
  const std::string quoted = ozk::quote_escaped(bytes);
  require(unquote(quoted) == text, "the quoted form reads back to the lossy-decoded input");
  require(ozk::quote_escaped(text) == quoted, "quoting decodes ill-formed input first");
  return 0;
}
