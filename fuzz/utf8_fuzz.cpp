// Lossy UTF-8 decoding, validation, White_Space trimming and the UTF-16 conversions of
// common/text.hpp, compared with the table-driven reference codec.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "reference_utf8.hpp"

namespace {

using ozk::fuzz::reference_units;
using ozk::fuzz::require;
using ozk::fuzz::Unit;

// An ill-formed unit has no code point and so never counts as white: it stops the trimming from
// either side.
bool is_white(const Unit& unit) {
  return unit.code_point && ozk::fuzz::reference_white_space(*unit.code_point);
}

// The text without its leading and trailing White_Space characters.
std::string_view reference_trim(std::string_view text) {
  const std::vector<Unit> units = reference_units(text);
  std::size_t first = 0;
  while (first < units.size() && is_white(units[first]))
    ++first;
  // When every unit is white, first has already reached units.size(), so the loop below does not
  // run and the result is empty. The bound end > first also keeps units[end - 1] in range for
  // empty text.
  std::size_t end = units.size();
  while (end > first && is_white(units[end - 1]))
    --end;
  if (first == end)
    return {};
  // Unit indices become byte offsets here. For a space, U+00E9 and a space, the units start at 0,
  // 1 and 3; first is 1 and end is 2, so begin is 1 and the length is 1 + 2 - 1 = 2 bytes.
  const std::size_t begin = units[first].offset;
  return text.substr(begin, units[end - 1].offset + units[end - 1].length - begin);
}

// An empty part passes wherever it points, since a result trimmed to nothing need not point into
// the whole.
bool is_view_into(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_decoding(std::string_view bytes, const std::string& expected) {
  bool well_formed = true;
  for (const Unit& unit : reference_units(bytes))
    well_formed = well_formed && unit.code_point.has_value();
  require(ozk::decode_utf8_lossy(bytes) == expected, "decode_utf8_lossy matches the reference");
  require(ozk::is_valid_utf8(bytes) == well_formed, "is_valid_utf8 matches the reference");
  require(ozk::is_valid_utf8(expected), "lossy decoding gives valid UTF-8");
  require(ozk::decode_utf8_lossy(expected) == expected, "lossy decoding is idempotent");
  // Uses the decoded text, not the raw bytes, so the round trip is asked only of valid UTF-8.
  require(ozk::path_to_text(ozk::text_to_path(expected)) == expected, "path text round trip");
}

void check_trimming(std::string_view bytes, const std::string& text) {
  const std::string_view trimmed = ozk::trim_white_space(text);
  require(trimmed == reference_trim(text), "trim_white_space matches the reference");
  // The comparison above looks at characters only; this one checks the pointers, so a view of
  // equal text elsewhere fails.
  require(is_view_into(trimmed, text), "trim_white_space gives a view into its argument");
  // Outside its contract (ill-formed input) trimming must still stay inside the input.
  require(is_view_into(ozk::trim_white_space(bytes), bytes), "trimming ill-formed input");
}

std::u16string reference_utf16(std::string_view text) {
  std::u16string out;
  for (const Unit& unit : reference_units(text)) {
    const char32_t cp = unit.code_point.value_or(ozk::fuzz::kReplacement);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600 after the subtraction: the quotient 0x3D gives 0xD83D and the
      // remainder 0x200 gives 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) / 0x400));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) % 0x400));
    }
  }
  return out;
}

// The bytes taken as little-endian UTF-16 code units.
std::u16string as_utf16(std::string_view bytes) {
  std::u16string units;
  // An odd last byte is dropped. Writing the bound as i + 1 keeps it from wrapping on empty input,
  // as size() - 1 would.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                   (static_cast<std::uint8_t>(bytes[i + 1]) << 8U));
  return units;
}

bool is_high(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// UTF-8 of the code units, each unpaired surrogate as U+FFFD; nullopt with `strict`.
std::optional<std::string> reference_from_utf16(std::u16string_view units, bool strict) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // The pair is tested first, so the next branch sees only surrogates without a partner: a high
    // one followed by anything but a low one, or a low one on its own.
    if (is_high(units[i]) && i + 1 < units.size() && is_low(units[i + 1])) {
      cp = 0x10000 + ((char32_t{units[i]} - 0xD800) * 0x400) + (char32_t{units[i + 1]} - 0xDC00);
      // The low half is consumed with its high half; otherwise the next round would take it for an
      // unpaired one.
      ++i;
    } else if (is_high(units[i]) || is_low(units[i])) {
      if (strict)
        return std::nullopt;
      // Needed before encoding, because reference_encode returns an empty string for a surrogate
      // and the unit would vanish from the output.
      cp = ozk::fuzz::kReplacement;
    }
    out += ozk::fuzz::reference_encode(cp);
  }
  return out;
}

void check_utf16(std::string_view bytes, const std::string& text) {
  // Converts the raw bytes but is compared with the UTF-16 of the decoded text, so ill-formed
  // input must give the same replacements in both conversions.
  const std::u16string wide = ozk::utf8_to_utf16(bytes);
  require(wide == reference_utf16(text), "utf8_to_utf16 matches the reference");
  require(ozk::utf16_to_utf8(wide) == text, "UTF-16 round trip");

  // Reading the input directly as code units produces unpaired surrogates, which a conversion from
  // UTF-8 cannot, and so exercises both the lossy and the strict path.
  const std::u16string units = as_utf16(bytes);
  require(ozk::utf16_to_utf8_lossy(units) == reference_from_utf16(units, false),
          "utf16_to_utf8_lossy matches the reference");
  require(ozk::utf16_to_utf8(units) == reference_from_utf16(units, true),
          "utf16_to_utf8 matches the reference");
}

}  // namespace

// is_white_space is defined for every code point: compare all of them once.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The range includes the surrogates, which no decoded text can contain.
  for (char32_t cp = 0; cp < ozk::fuzz::kCodeSpaceEnd; ++cp)
    require(ozk::is_white_space(cp) == ozk::fuzz::reference_white_space(cp),
            "is_white_space matches the reference");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = ozk::fuzz::as_text(data, size);
  // The expected text comes from the reference codec, so the three checks below do not depend on
  // the library's own decoder.
  const std::string text = ozk::fuzz::reference_lossy(bytes);
  check_decoding(bytes, text);
  check_trimming(bytes, text);
  check_utf16(bytes, text);
  return 0;
}
