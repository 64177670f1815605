#pragma once

// Text helpers shared by the library: every byte sequence that reaches the library from
// outside (child output, paths, environment values) becomes UTF-8 text through these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ozk {

// Whether every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal subpart of an ill-formed sequence with one U+FFFD,
// as the Unicode Standard recommends. Never fails.
std::string decode_utf8_lossy(std::string_view bytes);
// The same, in place: valid UTF-8 (the usual case) is left as it is, without a copy.
void decode_utf8_lossy_in_place(std::string& bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes leading and trailing characters with the White_Space property.
// The input must be valid UTF-8; the result is a view into it.
std::string_view trim_white_space(std::string_view text);
// The same, in place, without a copy.
void trim_white_space_in_place(std::string& text);

// The text in double quotes, with double quotes, backslashes and control characters
// escaped by a backslash: \" \\ \n \r \t \0, other controls as \u{7f}.
std::string quote_escaped(std::string_view text);

// A name from a repository or the file system (a file, a path, a branch) as people may be
// shown it on a terminal, quoted as git quotes file names with core.quotePath off: as it is
// when nothing in it needs an escape, else in double quotes, with \" \\ \a \b \t \n \v \f
// \r, and with every other control character (C0, DEL, the C1 range U+0080-U+009F) and
// every byte that is not part of valid UTF-8 as octal escapes \ooo of its bytes. Valid
// UTF-8 stays readable, so non-ASCII names are shown as people wrote them; no byte that
// moves or drives a terminal is left raw.
std::string quote_name(std::string_view bytes);
// Whether the bytes hold a control character (C0, DEL, the C1 range U+0080-U+009F) or a
// byte that is not part of valid UTF-8: what quote_name writes as octal escapes, and what
// no terminal should be sent raw.
bool has_unprintable(std::string_view bytes);
// A path the same way: its bytes on POSIX. On Windows its text, where a backslash is the
// separator and alone calls for no quotes (inside quotes it is doubled like any other).
std::string quote_path(const std::filesystem::path& path);

// UTF-16 to UTF-8. The strict form rejects unpaired surrogates; the lossy form replaces
// each with U+FFFD.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view text);
// UTF-8 (assumed valid; invalid parts become U+FFFD first) to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);

// A path as UTF-8 text; parts that are not valid Unicode become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);
// The path named by UTF-8 text.
std::filesystem::path text_to_path(std::string_view text);

}  // namespace ozk
