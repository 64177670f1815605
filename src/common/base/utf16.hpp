#pragma once

// Windows' wide strings hold UTF-16: these carry them to and from the library's UTF-8 text
// with the conversions of common/text.hpp. For Windows code only, where wchar_t is 16 bits.

#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace ozk::detail {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide strings are UTF-16 on Windows only");

// UTF-8 (invalid parts become U+FFFD) as a wide string.
inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  return {units.begin(), units.end()};
}

inline std::u16string_view utf16_units(std::wstring_view wide) {
  return {reinterpret_cast<const char16_t*>(wide.data()), wide.size()};
}

// nullopt when the wide string holds an unpaired surrogate.
inline std::optional<std::string> from_wide(std::wstring_view wide) {
  return utf16_to_utf8(utf16_units(wide));
}

// Unpaired surrogates become U+FFFD.
inline std::string from_wide_lossy(std::wstring_view wide) {
  return utf16_to_utf8_lossy(utf16_units(wide));
}

}  // namespace ozk::detail
