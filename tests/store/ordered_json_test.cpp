/*
 * Runs a table of JSON texts through parse_ordered_json and through nlohmann's own parser and
 * requires the same outcome from both: equal values, or a refusal. The library's answer is worked
 * out afresh for each case, so the table holds no expected values and a new case needs only a name
 * and a text.
 */
#include "common/store/ordered_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ozk::detail {
namespace {

using Json = nlohmann::ordered_json;

struct TextCase {
  std::string name;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << c.name;
}

// The reader must give exactly what the JSON library's own parser gives, member order
// included (ordered_json compares objects member by member, in order).
class ParseOrderedJson : public testing::TestWithParam<TextCase> {};

TEST_P(ParseOrderedJson, GivesWhatTheLibrarysParserGives) {
  const std::string& text = GetParam().text;
  // With exceptions off, the library reports bad text as a discarded value, the case in which the
  // reader must return no value. Comments count as bad text here.
  const Json expected = Json::parse(text, nullptr, /*allow_exceptions=*/false,
                                    /*ignore_comments=*/false);
  const std::optional<Json> parsed = parse_ordered_json(text);
  if (expected.is_discarded()) {
    // The message is evaluated only when the check fails, that is when parsed holds a value to
    // dump.
    EXPECT_FALSE(parsed.has_value()) << parsed->dump();
  } else {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, expected) << parsed->dump() << "\nexpected " << expected.dump();
  }
}

std::string wide_object_with_repeats() {
  std::string text = "{";
  // 5000 members share 4000 keys, so k0 to k999 occur twice: i = 4000 writes "k0":4000 after the
  // earlier "k0":0.
  for (int i = 0; i < 5000; ++i)
    text += "\"k" + std::to_string(i % 4000) + "\":" + std::to_string(i) + ",";
  return text + "\"last\":[]}";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseOrderedJson,
    testing::Values(
        TextCase{"Null", "null"}, TextCase{"Scalars", R"([true, false, 0, -0, 1.5, "x"])"},
        TextCase{"Numbers", R"([18446744073709551615, -9223372036854775808, 1e308, 3.0, 1E2])"},
        TextCase{"MemberOrderKept", R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})"},
        TextCase{"RepeatedKeyLaterValueFirstPlace", R"({"a": 1, "b": 2, "a": 3})"},
        TextCase{"RepeatedKeyNested", R"({"o": {"x": [1], "y": 2, "x": {"deep": true}}})"},
        TextCase{"WideObjectWithRepeats", wide_object_with_repeats()},
        TextCase{"EmptyContainers", R"({"a": {}, "b": [], "c": [{}, []]})"},
        TextCase{"Escapes", R"({"s\"\\\/\b\f\n\r\t": "\u00e9\ud83d\ude00"})"},
        TextCase{"SurroundingWhiteSpace", " \t\r\n{\"a\": 1} \n"}, TextCase{"Empty", ""},
        TextCase{"TrailingComma", R"({"a": 1,})"}, TextCase{"Comment", R"({"a": 1 /* note */})"},
        TextCase{"SecondValue", "{} {}"}, TextCase{"Unterminated", R"({"a": [1, 2)"},
        TextCase{"BareWord", "yes"}, TextCase{"LoneSurrogateEscape", R"(["\ud800"])"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ozk::detail
