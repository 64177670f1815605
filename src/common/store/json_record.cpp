#include "common/store/json_record.hpp"

#include <algorithm>
#include <limits>

#include "common/store/ordered_json.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

// Far deeper than any record needs, and far from what the JSON library's recursive copying
// and rendering of a value would take of a thread's stack.
constexpr std::size_t kMaxNesting = 256;

// The deepest nesting of arrays and objects in the text; brackets inside strings do not
// count. The text need not be valid JSON.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      escaped = c == '\\';
      in_string = c != '"';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<Json> parse_strictly(std::string_view text) {
  if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") ||
      text.find('\0') != std::string_view::npos || nesting_depth(text) > kMaxNesting) {
    return std::nullopt;
  }
  return parse_ordered_json(text);
}

bool read_value(const Json& value, std::optional<std::string>& text) {
  if (value.is_null()) {
    text.reset();
    return true;
  }
  if (!value.is_string()) {
    return false;
  }
  text = value.get<std::string>();
  return true;
}

// The parser keeps "-0" as a signed integer and "3.0" or "1e2" as a float, so only digits
// without sign, fraction or exponent are unsigned.
bool read_value(const Json& value, std::uint32_t& counter) {
  if (!value.is_number_unsigned()) {
    return false;
  }
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  counter = static_cast<std::uint32_t>(number);
  return true;
}

Json to_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json to_json(std::uint32_t counter) {
  return counter;
}

}  // namespace ozk::detail
