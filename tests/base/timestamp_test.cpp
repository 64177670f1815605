/*
 * Checks the conversion between date-time text and UTC instants in whole seconds, and the
 * arithmetic and clock reading built on it. Known pairs of second counts and texts come first and
 * test both directions against fixed numbers. The parser's table then compares formatted text, so
 * it leans on the formatter that those pairs have checked. Adding seconds goes from text to text,
 * and the current time is held between two readings of the system clock.
 */
#include "common/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace ozk {
namespace {

using namespace std::chrono_literals;

// The count is a long long because the outer cases, such as 253402300799, do not fit in 32 bits.
struct InstantCase {
  const char* name;
  long long unix_seconds;
  std::string text;
  friend void PrintTo(const InstantCase& c, std::ostream* os) { *os << c.name; }
};

class KnownInstant : public testing::TestWithParam<InstantCase> {};

TEST_P(KnownInstant, FormatsAndParsesBack) {
  const UtcTime instant{std::chrono::seconds{GetParam().unix_seconds}};
  EXPECT_EQ(format_timestamp(instant), GetParam().text);
  // Compares an optional with a plain instant: a failed parse is unequal and fails the test
  // without being dereferenced.
  EXPECT_EQ(parse_timestamp(GetParam().text), instant);
}

// Times before the epoch need division that rounds down: second -1 belongs to day -1 at second
// 86399, which is 23:59:59, while truncation would put it in day 0. Year one shows that the year
// is padded to four digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnownInstant,
    testing::Values(InstantCase{"epoch", 0, "1970-01-01T00:00:00Z"},
                    InstantCase{"before_epoch", -1, "1969-12-31T23:59:59Z"},
                    InstantCase{"example", 1772460185, "2026-03-02T14:03:05Z"},
                    InstantCase{"billennium", 1234567890, "2009-02-13T23:31:30Z"},
                    InstantCase{"leap_day_2000", 951782400, "2000-02-29T00:00:00Z"},
                    InstantCase{"first_of_year_one", -62135596800, "0001-01-01T00:00:00Z"},
                    InstantCase{"last_four_digit_second", 253402300799, "9999-12-31T23:59:59Z"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Serves both lists below: a case with a text in utc must parse, and one with nullopt must be
// refused.
struct ParseCase {
  const char* name;
  std::string input;
  std::optional<std::string> utc;  // nullopt: not a date-time
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseTimestamp : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTimestamp, GivesTheUtcInstantOrNothing) {
  const auto parsed = parse_timestamp(GetParam().input);
  // This has to be an ASSERT: the line that dereferences the expectation looks only at the parsed
  // value, and stopping here on a mismatch ensures that both are present.
  ASSERT_EQ(parsed.has_value(), GetParam().utc.has_value());
  if (parsed) {
    EXPECT_EQ(format_timestamp(*parsed), *GetParam().utc);
  }
}

// An offset is subtracted to reach UTC: 16:03:05+02:00 is 14:03:05Z, and 08:33:05-05:30 gains five
// and a half hours to give the same instant. The shift may cross a day, a year or a leap day.
// Whether :60 is accepted depends on the UTC time: 18:59:60-05:00 is 23:59:60 in UTC on the last
// day of December, so it passes.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseTimestamp,
    testing::Values(
        ParseCase{"utc", "2026-03-02T14:03:05Z", "2026-03-02T14:03:05Z"},
        ParseCase{"lower_case_t_and_z", "2026-03-02t14:03:05z", "2026-03-02T14:03:05Z"},
        ParseCase{"plus_offset", "2026-03-02T16:03:05+02:00", "2026-03-02T14:03:05Z"},
        ParseCase{"minus_offset_with_minutes", "2026-03-02T08:33:05-05:30", "2026-03-02T14:03:05Z"},
        ParseCase{"unknown_local_offset", "2026-03-02T14:03:05-00:00", "2026-03-02T14:03:05Z"},
        ParseCase{"largest_offset", "2026-03-02T23:59:00+23:59", "2026-03-02T00:00:00Z"},
        ParseCase{"offset_back_into_old_year", "2027-01-01T01:30:00+02:00", "2026-12-31T23:30:00Z"},
        ParseCase{"offset_into_new_year", "2026-12-31T22:00:00-03:00", "2027-01-01T01:00:00Z"},
        ParseCase{"offset_onto_leap_day", "2024-03-01T01:00:00+02:00", "2024-02-29T23:00:00Z"},
        ParseCase{"fraction_dropped_not_rounded", "2026-03-02T14:03:05.999Z",
                  "2026-03-02T14:03:05Z"},
        ParseCase{"one_digit_fraction", "2026-03-02T14:03:05.5+01:00", "2026-03-02T13:03:05Z"},
        ParseCase{"twenty_digit_fraction", "2026-03-02T14:03:05.12345678901234567890Z",
                  "2026-03-02T14:03:05Z"},
        ParseCase{"leap_day", "2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
        ParseCase{"leap_day_of_a_400th_year", "2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
        ParseCase{"last_second_of_year", "2026-12-31T23:59:59Z", "2026-12-31T23:59:59Z"},
        ParseCase{"year_zero", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        // The clock counts no leap seconds: :60 is held at :59.
        ParseCase{"leap_second", "2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
        ParseCase{"leap_second_with_offset", "2016-12-31T18:59:60-05:00", "2016-12-31T23:59:59Z"},
        ParseCase{"leap_second_end_of_june", "2015-06-30T23:59:60.5Z", "2015-06-30T23:59:59Z"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The text must match from its first byte to its last, with fixed digit counts and no blanks
// around it. Calendar rules apply too: 1900 is divisible by 100 but not by 400, so it has no 29
// February. 23:59:60+01:00 is refused although its local time looks right, since it is 22:59:60 in
// UTC.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseTimestamp,
    testing::Values(ParseCase{"empty", "", std::nullopt},
                    ParseCase{"words", "not a date", std::nullopt},
                    ParseCase{"date_only", "2026-03-02", std::nullopt},
                    ParseCase{"no_seconds", "2026-03-02T14:03Z", std::nullopt},
                    ParseCase{"no_offset", "2026-03-02T14:03:05", std::nullopt},
                    ParseCase{"blank_for_t", "2026-03-02 14:03:05Z", std::nullopt},
                    ParseCase{"other_separator", "2026/03/02T14:03:05Z", std::nullopt},
                    ParseCase{"leading_blank", " 2026-03-02T14:03:05Z", std::nullopt},
                    ParseCase{"trailing_blank", "2026-03-02T14:03:05Z ", std::nullopt},
                    ParseCase{"trailing_line_end", "2026-03-02T14:03:05Z\n", std::nullopt},
                    ParseCase{"double_z", "2026-03-02T14:03:05ZZ", std::nullopt},
                    ParseCase{"two_digit_year", "26-03-02T14:03:05Z", std::nullopt},
                    ParseCase{"five_digit_year", "12026-03-02T14:03:05Z", std::nullopt},
                    ParseCase{"signed_year", "+2026-03-02T14:03:05Z", std::nullopt},
                    ParseCase{"one_digit_month", "2026-3-02T14:03:05Z", std::nullopt},
                    ParseCase{"month_zero", "2026-00-10T00:00:00Z", std::nullopt},
                    ParseCase{"month_13", "2026-13-01T00:00:00Z", std::nullopt},
                    ParseCase{"day_zero", "2026-01-00T00:00:00Z", std::nullopt},
                    ParseCase{"april_31", "2026-04-31T00:00:00Z", std::nullopt},
                    ParseCase{"leap_day_of_common_year", "2026-02-29T00:00:00Z", std::nullopt},
                    ParseCase{"leap_day_of_a_century", "1900-02-29T00:00:00Z", std::nullopt},
                    ParseCase{"february_30", "2024-02-30T00:00:00Z", std::nullopt},
                    ParseCase{"hour_24", "2026-03-02T24:00:00Z", std::nullopt},
                    ParseCase{"minute_60", "2026-03-02T14:60:00Z", std::nullopt},
                    ParseCase{"second_61", "2026-03-02T14:03:61Z", std::nullopt},
                    ParseCase{"leap_second_mid_month", "2026-03-02T14:03:60Z", std::nullopt},
                    ParseCase{"leap_second_not_at_utc_midnight", "2016-12-31T23:59:60+01:00",
                              std::nullopt},
                    ParseCase{"fraction_without_digits", "2026-03-02T14:03:05.Z", std::nullopt},
                    ParseCase{"fraction_comma", "2026-03-02T14:03:05,5Z", std::nullopt},
                    ParseCase{"offset_hour_24", "2026-03-02T14:03:05+24:00", std::nullopt},
                    ParseCase{"offset_minute_60", "2026-03-02T14:03:05+02:60", std::nullopt},
                    ParseCase{"offset_without_colon", "2026-03-02T14:03:05+0200", std::nullopt},
                    ParseCase{"offset_hours_only", "2026-03-02T14:03:05+02", std::nullopt},
                    ParseCase{"non_ascii_digit", "2026-03-02T14:03:0\xD9\xA5Z", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Input and expectation are both text, because the function under test takes a timestamp as text
// and returns one.
struct AddCase {
  const char* name;
  std::string input;
  // Nanoseconds let the table write 60s or 24h, which convert without loss, and also a wait with a
  // part below one second.
  std::chrono::nanoseconds wait;
  std::string expected;
  friend void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }
};

class AddSecondsToTimestamp : public testing::TestWithParam<AddCase> {};

// Text that does not parse comes back exactly as given, so a caller gets no separate sign of
// failure. Text that parses is rewritten in the Z form even when the wait is zero.
TEST_P(AddSecondsToTimestamp, AddsWholeSecondsInUtc) {
  EXPECT_EQ(add_seconds_to_timestamp(GetParam().input, GetParam().wait), GetParam().expected);
}

// Fractions are dropped on both sides, not summed or rounded: 05.999999 plus 60s gives 05 a minute
// later, and a wait of 60.999999999 seconds counts as 60. The leap second :60 is first held at
// :59, so one more second gives midnight of the new year.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddSecondsToTimestamp,
    testing::Values(
        AddCase{"minute", "2026-03-02T14:03:05Z", 60s, "2026-03-02T14:04:05Z"},
        AddCase{"zero", "2026-03-02T14:03:05Z", 0s, "2026-03-02T14:03:05Z"},
        AddCase{"into_new_year", "2026-12-31T23:59:30Z", 60s, "2027-01-01T00:00:30Z"},
        AddCase{"onto_leap_day", "2024-02-28T23:59:30Z", 60s, "2024-02-29T00:00:30Z"},
        AddCase{"past_leap_day", "2024-02-29T23:59:30Z", 60s, "2024-03-01T00:00:30Z"},
        AddCase{"common_year_skips_to_march", "2023-02-28T23:59:30Z", 60s, "2023-03-01T00:00:30Z"},
        AddCase{"century_without_leap_day", "2100-02-28T23:00:00Z", 24h, "2100-03-01T23:00:00Z"},
        AddCase{"400th_year_with_leap_day", "2000-02-28T23:00:00Z", 24h, "2000-02-29T23:00:00Z"},
        AddCase{"offset_becomes_z", "2026-03-02T16:03:05+02:00", 300s, "2026-03-02T14:08:05Z"},
        AddCase{"fraction_dropped", "2026-03-02T14:03:05.999999Z", 60s, "2026-03-02T14:04:05Z"},
        AddCase{"wait_nanoseconds_ignored", "2026-03-02T14:03:05Z", 60s + 999'999'999ns,
                "2026-03-02T14:04:05Z"},
        AddCase{"after_a_leap_second", "2016-12-31T23:59:60Z", 1s, "2017-01-01T00:00:00Z"},
        AddCase{"empty_unchanged", "", 60s, ""},
        AddCase{"words_unchanged", "yesterday", 60s, "yesterday"},
        AddCase{"impossible_date_unchanged", "2026-02-29T00:00:00Z", 60s, "2026-02-29T00:00:00Z"},
        AddCase{"blank_separator_unchanged", "2026-03-02 14:03:05Z", 60s, "2026-03-02 14:03:05Z"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(NowTimestamp, IsTheCurrentWholeSecondInUtc) {
  // Rounded down because the timestamp has whole seconds: with a raw reading of 5.7, a correct
  // result of 5 would seem to lie before the start.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string now = now_timestamp();
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  // Ten characters of date, the T, eight of time and the Z make 20; a fraction or a numeric offset
  // would change the length.
  EXPECT_EQ(now.size(), 20U) << now;
  EXPECT_EQ(now.back(), 'Z') << now;
  const auto parsed = parse_timestamp(now);
  // Stops the test here if the text does not parse, since the comparisons below dereference the
  // result.
  ASSERT_TRUE(parsed.has_value()) << now;
  // A range, not equality, because the second may turn between the readings. It relies on the
  // system clock not being set back while the test runs.
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
}

}  // namespace
}  // namespace ozk
