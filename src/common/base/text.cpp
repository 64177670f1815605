/*
 * Checks, converts, trims and quotes text that may hold malformed UTF-8, and turns paths into text
 * and back. Nearly everything rests on decode_one, which reads one code point or reports how many
 * bad bytes to step over, so its callers move forward on any input. ascii_run_end lets the
 * validating and lossy decoding loops skip plain stretches quickly. Malformed input is replaced by
 * U+FFFD where text is wanted, and kept as octal escapes where a name must stay recognisable. The
 * functions hold no shared state.
 */
#include "common/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace ozk {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;  // valid only when ok
  std::size_t length;   // bytes consumed: the sequence, or the maximal invalid subpart
  bool ok;
};

// Plain char may be signed, and a byte such as 0xC3 would then be negative and fail the range
// comparisons.
std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Decodes one code point at `pos`. On failure, `length` is the length of the maximal
// subpart of an ill-formed sequence (at least 1), per Unicode 15, section 3.9.
Decoded decode_one(std::string_view s, std::size_t pos) {
  // `pos` must lie inside the text; the callers check that first.
  const std::uint8_t lead = byte_at(s, pos);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  // The bounds hold for the next continuation byte. Some lead bytes narrow them for the second
  // byte, which rules out overlong forms, surrogates and values above U+10FFFF without a check
  // afterwards.
  std::size_t needed = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    cp = lead & 0x0FU;
    if (lead == 0xE0)
      lower = 0xA0;
    // ED 9F BF is U+D7FF, and a larger second byte would give a surrogate.
    if (lead == 0xED)
      upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    cp = lead & 0x07U;
    if (lead == 0xF0)
      lower = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (lead == 0xF4)
      upper = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t i = 1;
  for (; i <= needed; ++i) {
    if (pos + i >= s.size()) {
      return {0, i, false};
    }
    const std::uint8_t b = byte_at(s, pos + i);
    // The offending byte is not counted, so it is decoded afresh: E2 41 fails with length 1 and
    // the 'A' survives.
    if (b < lower || b > upper) {
      return {0, i, false};
    }
    lower = 0x80;
    upper = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3FU);
  }
  return {cp, i, true};
}

// Expects a code point up to U+10FFFF that is not a surrogate; nothing is checked here. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The end of the run of ASCII bytes that begins at `pos`, looked at many bytes at a time:
// long outputs are mostly ASCII.
std::size_t ascii_run_end(std::string_view s, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080U;
  std::array<std::uint64_t, 4> words{};
  while (pos + sizeof words <= s.size()) {
    // memcpy reads the bytes at any alignment, which a cast to a 64-bit pointer would not allow.
    std::memcpy(words.data(), s.data() + pos, sizeof words);
    // A set high bit marks a non-ASCII byte somewhere in these 32. `pos` stays at the start of the
    // block, and the narrower loops below find the exact place.
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) {
      break;
    }
    pos += sizeof words;
  }
  std::uint64_t word = 0;
  while (pos + sizeof word <= s.size()) {
    std::memcpy(&word, s.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) {
      break;
    }
    pos += sizeof word;
  }
  while (pos < s.size() && byte_at(s, pos) < 0x80) {
    ++pos;
  }
  return pos;
}

// The start of the code point that ends just before `end` in valid UTF-8.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // `end` must be greater than 0, or the subtraction would wrap around.
  std::size_t start = end - 1;
  while (start > 0 && (byte_at(s, start) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

std::optional<std::string> utf16_to_utf8_impl(std::u16string_view text, bool lossy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
           (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form: the strict conversion gives up, the
      // lossy one puts U+FFFD in its place.
      if (!lossy) {
        return std::nullopt;
      }
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

// git's one-letter escapes (quote.c), and 0 for the characters that have none.
char letter_escape(char32_t cp) {
  switch (cp) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Always three digits per byte, so that a digit following in the text cannot be read as part of
// the escape: 0xC3 becomes \303.
void append_octal(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
  }
}

struct QuotedName {
  std::string text;  // without the quotes
  bool needs_quotes = false;
};

// `backslash_is_plain`: a backslash alone does not call for quotes (a Windows separator).
QuotedName c_style_escaped(std::string_view bytes, bool backslash_is_plain) {
  QuotedName quoted;
  quoted.text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_one(bytes, pos);
    const std::string_view unit = bytes.substr(pos, d.length);
    pos += d.length;
    const char letter = d.ok ? letter_escape(d.code_point) : '\0';
    if (letter != 0) {
      quoted.text += '\\';
      quoted.text += letter;
      // The backslash is doubled in the text even when it is plain, since another character may
      // still call for quotes.
      quoted.needs_quotes |= !backslash_is_plain || letter != '\\';
    } else if (!d.ok || is_control(d.code_point)) {
      // Escapes the bytes and not the code point: U+0085 is C2 85 and comes out as \302\205.
      append_octal(quoted.text, unit);
      quoted.needs_quotes = true;
    } else {
      quoted.text += unit;
    }
  }
  return quoted;
}

// Without quotes the original bytes are returned, not the escaped text, whose backslashes may be
// doubled.
std::string quoted_or_plain(std::string_view bytes, bool backslash_is_plain) {
  const QuotedName quoted = c_style_escaped(bytes, backslash_is_plain);
  return quoted.needs_quotes ? '"' + quoted.text + '"' : std::string(bytes);
}

}  // namespace

bool is_ascii(std::string_view bytes) {
  return ascii_run_end(bytes, 0) == bytes.size();
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = ascii_run_end(bytes, 0); pos < bytes.size();
       pos = ascii_run_end(bytes, pos)) {
    const Decoded d = decode_one(bytes, pos);
    if (!d.ok) {
      return false;
    }
    pos += d.length;
  }
  return true;
}

// Each maximal invalid subpart becomes one U+FFFD, so E2 82 41 gives a single replacement followed
// by 'A'.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy runs of ASCII without decoding them one by one.
    const std::size_t run = ascii_run_end(bytes, pos);
    out.append(bytes.substr(pos, run - pos));
    pos = run;
    if (pos == bytes.size()) {
      break;
    }
    const Decoded d = decode_one(bytes, pos);
    if (d.ok) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append(kReplacement);
    }
    pos += d.length;
  }
  return out;
}

// Valid text, the usual case, is left untouched and costs no second string.
void decode_utf8_lossy_in_place(std::string& bytes) {
  if (!is_valid_utf8(bytes)) {
    bytes = decode_utf8_lossy(bytes);
  }
}

bool is_white_space(char32_t code_point) {
  const char32_t cp = code_point;
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The result is a view into `text` and lasts no longer than its bytes. Malformed bytes count as
// content and stop the trimming at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_one(text, begin);
    if (!d.ok || !is_white_space(d.code_point)) {
      break;
    }
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    const Decoded d = decode_one(text, start);
    // previous_start relies on valid UTF-8. In "a \x80" it steps back from the stray byte to the
    // space, whose length of 1 does not reach `end`, so the trimming stops there.
    if (!d.ok || start + d.length != end || !is_white_space(d.code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The offset is taken before the string changes, because `kept` points into it. The tail goes
// first, while that offset still holds.
void trim_white_space_in_place(std::string& text) {
  const std::string_view kept = trim_white_space(text);
  const auto begin = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(begin + kept.size());
  text.erase(0, begin);
}

std::string quote_escaped(std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_one(text, pos);
    // Malformed bytes take the default branch as U+FFFD, so unlike in quote_name their values are
    // lost.
    const char32_t cp = d.ok ? d.code_point : 0xFFFD;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          if (cp >= 0x10)
            out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
          out += '}';
        } else if (d.ok) {
          out.append(text.substr(pos, d.length));
        } else {
          out.append(kReplacement);
        }
    }
    pos += d.length;
  }
  out += '"';
  return out;
}

// Tabs, line breaks and malformed bytes count, but quotes and backslashes do not, although
// quote_name would quote for them.
bool has_unprintable(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Decoded d = decode_one(bytes, pos);
    if (!d.ok || is_control(d.code_point)) {
      return true;
    }
    pos += d.length;
  }
  return false;
}

std::string quote_name(std::string_view bytes) {
  return quoted_or_plain(bytes, false);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  return utf16_to_utf8_impl(text, false);
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  // The lossy form replaces what the strict one refuses, so there is always a text.
  return utf16_to_utf8_impl(text, true).value_or(std::string());
}

// Malformed input is replaced first, so decoding the copy cannot fail and `ok` needs no check.
std::u16string utf8_to_utf16(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  std::u16string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const Decoded d = decode_one(valid, pos);
    const char32_t cp = d.code_point;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its lower ten 0x200 give
      // DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    pos += d.length;
  }
  return out;
}

// Paths are bytes on POSIX and UTF-16 on Windows.
#ifdef _WIN32
std::string path_to_text(const std::filesystem::path& path) {
  // An unpaired surrogate in a file name becomes U+FFFD, so the text may not lead back to the same
  // file.
  const std::wstring& native = path.native();
  return utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}

std::string quote_path(const std::filesystem::path& path) {
  // Separators alone leave a path unquoted, but once something else calls for quotes they appear
  // doubled.
  return quoted_or_plain(path_to_text(path), true);
}

std::filesystem::path text_to_path(std::string_view text) {
  const std::u16string wide = utf8_to_utf16(text);
  return std::filesystem::path(
      std::wstring(reinterpret_cast<const wchar_t*>(wide.data()), wide.size()));
}
#else
std::string path_to_text(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.native());
}

// Works on the native bytes and not on path_to_text, so malformed bytes show as octal escapes
// instead of U+FFFD.
std::string quote_path(const std::filesystem::path& path) {
  return quote_name(path.native());
}

std::filesystem::path text_to_path(std::string_view text) {
  return {text};
}
#endif

}  // namespace ozk
