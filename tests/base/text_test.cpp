/*
 * Checks the text helpers on hand-picked byte strings: repair of invalid UTF-8, trimming, quoting
 * for display, and conversion between UTF-8, UTF-16 and paths. Most checks are tables: a case
 * struct holds input and expectation, a parameterized fixture hands it to one test body, and the
 * case's name becomes the end of the test's name. Where a function also has an in-place form, the
 * same case runs through both, so the two cannot drift apart. Quoting is checked a second way, by
 * reading random quoted names back with a small decoder kept here, independent of the code under
 * test.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace ozk {
namespace {

using namespace std::string_literals;

// U+FFFD as its three UTF-8 bytes, written as escapes so that the expectations do not depend on
// the encoding of the source.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Builds the run of replacement characters an expectation needs; the count is what tells one
// substitution for a whole sequence from one per byte. Zero gives an empty string.
std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += kFffd;
  return s;
}

// The texts are std::string, not const char*, because a case may hold a NUL: "a\0b"s keeps three
// bytes, where a plain pointer would end after the first.
struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
  // googletest finds this by argument-dependent lookup and prints the name in place of the raw
  // bytes of the case.
  friend void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeUtf8Lossy : public testing::TestWithParam<LossyCase> {};

// A maximal subpart is the longest start of a sequence that could still have become valid. E2 82
// is such a start and gives one U+FFFD; in E0 80 AF the 80 may not follow E0, so the three bytes
// give three.
TEST_P(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().input), GetParam().expected);
  // Valid text must come back unchanged and invalid text must change, so comparing input with
  // expectation also gives the answer for the validity check, with no extra field in the table.
  EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().input == GetParam().expected);
  std::string in_place = GetParam().input;
  decode_utf8_lossy_in_place(in_place);
  EXPECT_EQ(in_place, GetParam().expected);
}

// The ASCII fast path looks at eight bytes at a time: an invalid byte must be found at
// every offset within and after a word.
TEST(DecodeUtf8Lossy, FindsInvalidBytesBehindLongAsciiRuns) {
  // Offsets 0 to 19 cover two whole words and part of a third. The same run follows the bytes
  // under test, so the number of bytes left over after the last word varies too.
  for (std::size_t offset = 0; offset < 20; ++offset) {
    const std::string ascii(offset, 'a');
    EXPECT_FALSE(is_valid_utf8(ascii + "\xFF" + ascii)) << offset;
    // The valid pair C3 A9 must survive and only the stray 80 be replaced. At offset 7 the pair
    // straddles two words: C3 is byte 7 and A9 is byte 8.
    EXPECT_EQ(decode_utf8_lossy(ascii + "\xC3\xA9\x80" + ascii),
              ascii + "\xC3\xA9" + fffd(1) + ascii)
        << offset;
    EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA9" + ascii)) << offset;
  }
}

// The expectations follow the Unicode Standard's table of U+FFFD substitution
// ("maximal subparts"), which WHATWG's decoder also implements.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Lossy,
    testing::Values(LossyCase{"empty", "", ""}, LossyCase{"ascii", "abc\n", "abc\n"},
                    LossyCase{"nul_kept", "a\0b"s, "a\0b"s},
                    LossyCase{"two_byte", "\xC3\xA9", "\xC3\xA9"},
                    LossyCase{"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    LossyCase{"lone_continuation", "a\x80z", "a" + fffd(1) + "z"},
                    LossyCase{"overlong_c0", "\xC0\xAF", fffd(2)},
                    LossyCase{"overlong_e0", "\xE0\x80\xAF", fffd(3)},
                    LossyCase{"surrogate", "\xED\xA0\x80", fffd(3)},
                    LossyCase{"above_max", "\xF4\x90\x80\x80", fffd(4)},
                    LossyCase{"f5_lead", "\xF5\x80", fffd(2)},
                    LossyCase{"truncated_three", "\xE2\x82", fffd(1)},
                    LossyCase{"truncated_four_then_ascii", "\xF0\x9F\x98z", fffd(1) + "z"},
                    LossyCase{"truncated_then_valid", "\xE2\x82\xC3\xA9", fffd(1) + "\xC3\xA9"},
                    LossyCase{"unicode_table_example",
                              "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                              "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct TrimCase {
  const char* name;
  std::string input;
  std::string expected;
  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class TrimWhiteSpace : public testing::TestWithParam<TrimCase> {};

// Trimming has to go by whole code points, not bytes: a no-break space is C2 A0, and both of its
// bytes must go together.
TEST_P(TrimWhiteSpace, RemovesWhiteSpacePropertyAtBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().input), GetParam().expected);
  std::string in_place = GetParam().input;
  trim_white_space_in_place(in_place);
  EXPECT_EQ(in_place, GetParam().expected);
}

// The cases pin the edge of a range: E2 80 80 and E2 80 8A (U+2000 and U+200A) are trimmed, while
// the next code point, E2 80 8B, stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrimWhiteSpace,
    testing::Values(TrimCase{"empty", "", ""}, TrimCase{"only_blanks", " \t\r\n\v\f", ""},
                    TrimCase{"ascii", "  abc\n", "abc"},
                    TrimCase{"inner_kept", " a b\nc ", "a b\nc"},
                    TrimCase{"nbsp", "\xC2\xA0x\xC2\xA0", "x"}, TrimCase{"nel", "\xC2\x85x", "x"},
                    TrimCase{"ideographic_space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
                    TrimCase{"line_separator", "x\xE2\x80\xA8", "x"},
                    TrimCase{"en_quad_to_hair_space", "\xE2\x80\x80\xE2\x80\x8Ax", "x"},
                    // Zero-width space and the byte-order mark are not White_Space.
                    TrimCase{"zero_width_space_kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                    TrimCase{"bom_kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
                    TrimCase{"non_ascii_content", " \xC3\xA9 ", "\xC3\xA9"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Unlike quote_name, this form puts quotes around harmless and empty text as well.
TEST(QuoteEscaped, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote_escaped(""), R"("")");
  EXPECT_EQ(quote_escaped("fatal: x\n"), R"("fatal: x\n")");
  EXPECT_EQ(quote_escaped("a\"b\\c"), R"("a\"b\\c")");
  // The s suffix matters: adding a char to a plain literal would move a pointer instead of
  // appending the NUL.
  EXPECT_EQ(quote_escaped("\r\t"s + '\0'), R"("\r\t\0")");
  EXPECT_EQ(quote_escaped("\x1b[0m\x7f"), R"("\u{1b}[0m\u{7f}")");
  EXPECT_EQ(quote_escaped("caf\xC3\xA9 /"), "\"caf\xC3\xA9 /\"");
  // The invalid byte is replaced here and cannot be recovered from the result; quote_name writes
  // it as \377 instead.
  EXPECT_EQ(quote_escaped("\xFF"), "\"" + std::string(kFffd) + "\"");
}

struct NameCase {
  const char* name;
  std::string bytes;
  std::string shown;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class QuoteName : public testing::TestWithParam<NameCase> {};

// Whatever a repository or a directory holds, the quoted form sends nothing raw that moves
// or drives a terminal, and reads back as git's quoted file names do.
TEST_P(QuoteName, QuotesAsGitDoesAndSendsNoControlRaw) {
  const std::string shown = quote_name(GetParam().bytes);
  EXPECT_EQ(shown, GetParam().shown);
  // Checks the table as well as the function: an expectation that itself held a raw control
  // character would fail here.
  EXPECT_FALSE(has_unprintable(shown));
}

// One byte that needs escaping puts the whole name in quotes. C2 9B is valid UTF-8 but encodes a
// control character, so both bytes are written in octal, \302\233. Octal escapes have exactly
// three digits, so the 2 of "2J" after them is not taken in.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteName,
    testing::Values(NameCase{"Plain", "notes/todo.md", "notes/todo.md"},
                    NameCase{"BlanksNeedNoQuotes", "a b.md", "a b.md"}, NameCase{"Empty", "", ""},
                    NameCase{"DoubleQuote", R"(say "hi".md)", R"("say \"hi\".md")"},
                    NameCase{"Backslash", R"(a\b)", R"("a\\b")"},
                    NameCase{"LetterEscapes", "\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
                    NameCase{"CsiSequence", "\x1b[31mred", R"("\033[31mred")"},
                    NameCase{"OscSequence", "\x1b]0;owned\x07.md", R"("\033]0;owned\a.md")"},
                    NameCase{"ForgedLine", "x\nozk-sync: done", R"("x\nozk-sync: done")"},
                    NameCase{"Nul", "a\0b"s, R"("a\000b")"}, NameCase{"Del", "\x7f", R"("\177")"},
                    NameCase{"C1Csi",
                             "\xC2\x9B"
                             "2J",
                             R"("\302\2332J")"},
                    NameCase{"C1NextLine", "\xC2\x85", R"("\302\205")"},
                    // Valid UTF-8 stays readable, a no-break space included.
                    NameCase{"Accented", "caf\xC3\xA9.md", "caf\xC3\xA9.md"},
                    NameCase{"NoBreakSpace",
                             "a\xC2\xA0"
                             "b",
                             "a\xC2\xA0"
                             "b"},
                    NameCase{"Emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    NameCase{"NotUtf8", "notes-\xFF", R"("notes-\377")"},
                    NameCase{"TruncatedSequence", "\xE2\x82", R"("\342\202")"},
                    NameCase{"Overlong", "\xC0\xAF", R"("\300\257")"},
                    NameCase{"Surrogate", "\xED\xA0\x80", R"("\355\240\200")"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Reads a quoted name back by git's rules (unquote_c_style): the letter escapes, \" and \\,
// and three octal digits for one byte.
std::string unquoted(std::string_view shown) {
  // The size check comes first because front() and back() need a non-empty view, and because a
  // lone quote would otherwise count as both the opening and the closing one.
  if (shown.size() < 2 || shown.front() != '"' || shown.back() != '"') {
    return std::string(shown);
  }
  shown = shown.substr(1, shown.size() - 2);
  // The two strings run in parallel: the position of a letter here is the position of its control
  // character below, as n and the line feed both stand at index 3. Change them together.
  constexpr std::string_view letters = "abtnvfr";
  constexpr std::string_view controls = "\a\b\t\n\v\f\r";
  std::string bytes;
  for (std::size_t at = 0; at < shown.size(); ++at) {
    // A backslash at the very end has nothing to escape and is kept as it is, which also keeps the
    // read of the next character in range.
    if (shown[at] != '\\' || at + 1 == shown.size()) {
      bytes += shown[at];
      continue;
    }
    const char next = shown[++at];
    if (const auto letter = letters.find(next); letter != std::string_view::npos) {
      bytes += controls[letter];
    } else if (next >= '0' && next <= '3' && at + 2 < shown.size()) {
      // A first digit of at most 3 keeps the value within one byte: \377 is 192 + 56 + 7 = 255.
      bytes += static_cast<char>(((next - '0') << 6) | ((shown[at + 1] - '0') << 3) |
                                 (shown[at + 2] - '0'));
      // Skips the second and third digits; the loop's own step then leaves the escape.
      at += 2;
    } else {
      bytes += next;
    }
  }
  return bytes;
}

// Random byte strings, weighted towards the bytes that matter: each reads back to itself.
TEST(QuoteName, EveryNameReadsBackToItsBytes) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(20260302);
  constexpr std::string_view interesting = "\x1b\n\r\t\"\\\x7f\xc2\x9b\xc3\xa9\xff\xe2\x82 a/";
  // The string has 17 bytes and the pick runs from 0 to 34 inclusive, so 17 of 35 picks take a
  // byte from it and the other 18 take any byte at all.
  std::uniform_int_distribution<std::size_t> pick(0, interesting.size() * 2);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<int> length(0, 10);
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    for (int n = length(random); n > 0; --n) {
      const std::size_t choice = pick(random);
      name +=
          choice < interesting.size() ? interesting[choice] : static_cast<char>(any_byte(random));
    }
    const std::string shown = quote_name(name);
    ASSERT_FALSE(has_unprintable(shown)) << shown;
    ASSERT_EQ(unquoted(shown), name) << shown;
  }
}

// C2 9F, the last C1 control, counts as unprintable and C2 A0, right after it, does not; the two
// cases fix that boundary.
TEST(HasUnprintable, ControlsAndBytesThatAreNotUtf8) {
  EXPECT_FALSE(has_unprintable(""));
  EXPECT_FALSE(has_unprintable(R"(a "b" \c)"));
  EXPECT_FALSE(has_unprintable("caf\xC3\xA9\xC2\xA0"));
  EXPECT_TRUE(has_unprintable("a\tb"));
  EXPECT_TRUE(has_unprintable("\x7f"));
  EXPECT_TRUE(has_unprintable("x\xC2\x9F"));
  EXPECT_TRUE(has_unprintable("x\xFF"));
}

TEST(QuotePath, ThePathsOwnNameOnEachPlatform) {
#ifdef _WIN32
  EXPECT_EQ(quote_path(std::filesystem::path(L"C:\\Users\\ana\\my notes")),
            "C:\\Users\\ana\\my notes")
      << "the separator alone calls for no quotes";
  // Once the control character calls for quotes, the separator is doubled like any other
  // backslash.
  EXPECT_EQ(quote_path(std::filesystem::path(L"C:\\a\x009B")), R"("C:\\a\302\233")");
#else
  EXPECT_EQ(quote_path("/home/ana/my notes"), "/home/ana/my notes");
  EXPECT_EQ(quote_path(std::filesystem::path("/tmp/notes-\xFF")), R"("/tmp/notes-\377")")
      << "the bytes, not U+FFFD, which names another directory";
#endif
}

TEST(Utf16, RoundTripsAndTellsLoneSurrogates) {
  // The emoji lies beyond U+FFFF, so it is two UTF-16 units, a surrogate pair, and four UTF-8
  // bytes.
  const std::u16string wide = u"caf\u00e9 \U0001F600";
  EXPECT_EQ(utf16_to_utf8(wide), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16("caf\xC3\xA9 \xF0\x9F\x98\x80"), wide);

  const std::u16string lone = {u'a', char16_t{0xD800}, u'b'};
  // The strict form gives up the whole text for one lone surrogate; the lossy form replaces just
  // that unit.
  EXPECT_EQ(utf16_to_utf8(lone), std::nullopt);
  EXPECT_EQ(utf16_to_utf8_lossy(lone), "a" + fffd(1) + "b");
  // A low surrogate before a high one is no pair, so both units are replaced separately.
  const std::u16string reversed = {char16_t{0xDC00}, char16_t{0xD800}};
  EXPECT_EQ(utf16_to_utf8_lossy(reversed), fffd(2));
}

TEST(PathText, InvalidPartsBecomeReplacementCharacters) {
  EXPECT_EQ(path_to_text(text_to_path("dir/caf\xC3\xA9")), "dir/caf\xC3\xA9");
  // Native names that are not valid text: bytes that are not UTF-8 on POSIX, an unpaired
  // surrogate on Windows.
#ifdef _WIN32
  const std::wstring native = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  EXPECT_EQ(path_to_text(std::filesystem::path(native)), "a" + fffd(1) + "b");
#else
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(path_to_text(std::filesystem::path("a\xFF"
                                               "b")),
            "a" + fffd(1) + "b");
#endif
}

}  // namespace
}  // namespace ozk
