#pragma once

// An independent UTF-8 codec for the fuzz targets to compare the library against. It
// works from the Unicode Standard's table of well-formed byte sequences (one row per
// range of code points, one byte range per position) instead of bit patterns: a sequence
// is well-formed when every byte lies in its row's range, and a code point is its row's
// first code point plus the bytes read as digits of a mixed-radix number.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozk::fuzz {

struct ByteRange {
  std::uint8_t low;
  std::uint8_t high;

  [[nodiscard]] constexpr bool holds(std::uint8_t byte) const {
    return low <= byte && byte <= high;
  }
  [[nodiscard]] constexpr char32_t width() const { return char32_t{high} - low + 1; }
};

// Code points first, first + 1, ... are encoded as `length` bytes, byte k in bytes[k].
struct WellFormedRow {
  char32_t first;
  std::size_t length;
  std::array<ByteRange, 4> bytes;

  [[nodiscard]] constexpr char32_t count() const {
    char32_t n = 1;
    for (std::size_t k = 0; k < length; ++k)
      n *= bytes.at(k).width();
    return n;
  }
};

inline constexpr ByteRange kTail{0x80, 0xBF};

// Table 3-7, "Well-Formed UTF-8 Byte Sequences".
inline constexpr std::array<WellFormedRow, 9> kWellFormed{{
    {0x0000, 1, {{{0x00, 0x7F}}}},
    {0x0080, 2, {{{0xC2, 0xDF}, kTail}}},
    {0x0800, 3, {{{0xE0, 0xE0}, {0xA0, 0xBF}, kTail}}},
    {0x1000, 3, {{{0xE1, 0xEC}, kTail, kTail}}},
    {0xD000, 3, {{{0xED, 0xED}, {0x80, 0x9F}, kTail}}},
    {0xE000, 3, {{{0xEE, 0xEF}, kTail, kTail}}},
    {0x10000, 4, {{{0xF0, 0xF0}, {0x90, 0xBF}, kTail, kTail}}},
    {0x40000, 4, {{{0xF1, 0xF3}, kTail, kTail, kTail}}},
    {0x100000, 4, {{{0xF4, 0xF4}, {0x80, 0x8F}, kTail, kTail}}},
}};

inline constexpr char32_t kSurrogatesFirst = 0xD800;
inline constexpr char32_t kSurrogatesEnd = 0xE000;
inline constexpr char32_t kCodeSpaceEnd = 0x110000;

// The rows cover every scalar value exactly once, in order.
constexpr bool rows_cover_scalar_values() {
  char32_t next = 0;
  for (const auto& row : kWellFormed) {
    if (next == kSurrogatesFirst)
      next = kSurrogatesEnd;
    if (row.first != next)
      return false;
    next = row.first + row.count();
  }
  return next == kCodeSpaceEnd;
}
static_assert(rows_cover_scalar_values());

// A well-formed sequence (code_point set) or a maximal subpart of an ill-formed one.
struct Unit {
  std::size_t offset;
  std::size_t length;
  std::optional<char32_t> code_point;
};

inline std::size_t matching_prefix(const WellFormedRow& row, std::string_view bytes,
                                   std::size_t pos) {
  std::size_t k = 0;
  while (k < row.length && pos + k < bytes.size() &&
         row.bytes.at(k).holds(static_cast<std::uint8_t>(bytes[pos + k])))
    ++k;
  return k;
}

inline char32_t code_point_of(const WellFormedRow& row, std::string_view sequence) {
  char32_t index = 0;
  for (std::size_t k = 0; k < row.length; ++k)
    index = (index * row.bytes.at(k).width()) +
            (static_cast<std::uint8_t>(sequence[k]) - row.bytes.at(k).low);
  return row.first + index;
}

// The unit at `pos`: a whole row matched, or else the longest prefix of any row that
// matched (the maximal subpart), at least one byte.
inline Unit unit_at(std::string_view bytes, std::size_t pos) {
  std::size_t longest = 1;
  for (const auto& row : kWellFormed) {
    const std::size_t matched = matching_prefix(row, bytes, pos);
    if (matched == row.length)
      return {pos, matched, code_point_of(row, bytes.substr(pos, matched))};
    longest = std::max(longest, matched);
  }
  return {pos, longest, std::nullopt};
}

inline std::vector<Unit> reference_units(std::string_view bytes) {
  std::vector<Unit> units;
  for (std::size_t pos = 0; pos < bytes.size(); pos += units.back().length)
    units.push_back(unit_at(bytes, pos));
  return units;
}

inline std::string reference_encode(char32_t code_point) {
  for (const auto& row : kWellFormed) {
    if (code_point < row.first || code_point - row.first >= row.count())
      continue;
    std::string out(row.length, '\0');
    char32_t index = code_point - row.first;
    for (std::size_t k = row.length; k-- > 0;) {
      out[k] = static_cast<char>(row.bytes.at(k).low + (index % row.bytes.at(k).width()));
      index /= row.bytes.at(k).width();
    }
    return out;
  }
  return {};  // a surrogate or beyond U+10FFFF: no encoding
}

inline constexpr char32_t kReplacement = 0xFFFD;

inline std::string reference_lossy(std::string_view bytes) {
  std::string out;
  for (const Unit& unit : reference_units(bytes)) {
    if (unit.code_point)
      out += bytes.substr(unit.offset, unit.length);
    else
      out += reference_encode(kReplacement);
  }
  return out;
}

// The White_Space property, as listed in the Unicode Character Database (PropList.txt).
inline bool reference_white_space(char32_t code_point) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr std::array<Range, 10> kWhiteSpace{{{0x0009, 0x000D},
                                                      {0x0020, 0x0020},
                                                      {0x0085, 0x0085},
                                                      {0x00A0, 0x00A0},
                                                      {0x1680, 0x1680},
                                                      {0x2000, 0x200A},
                                                      {0x2028, 0x2029},
                                                      {0x202F, 0x202F},
                                                      {0x205F, 0x205F},
                                                      {0x3000, 0x3000}}};
  return std::ranges::any_of(kWhiteSpace, [code_point](const Range& range) {
    return range.first <= code_point && code_point <= range.last;
  });
}

}  // namespace ozk::fuzz
