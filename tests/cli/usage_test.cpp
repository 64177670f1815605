/*
 * Checks the helpers behind the program's usage messages: reading a time limit, suggesting a
 * command for a mistyped word, joining and wrapping words, and explaining arguments that were left
 * over. Two tables drive the time limit and the suggestions, and the other tests call the helpers
 * directly. The leftover messages build on the suggestion and the word list: an unknown command
 * gets a near match if there is one, and otherwise the list of commands. The command list is
 * passed in by the tests, so the helpers are tested without the program itself.
 */
#include "cli/usage.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/settings.hpp"

namespace ozk::cli {
namespace {

using namespace std::chrono_literals;

struct TimeLimitCase {
  const char* text;
  std::optional<std::chrono::nanoseconds> limit;  // nothing: rejected
  friend void PrintTo(const TimeLimitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class TimeLimitTest : public testing::TestWithParam<TimeLimitCase> {};

TEST_P(TimeLimitTest, TakesPositiveSecondsUpToADay) {
  const auto parsed = parse_time_limit(GetParam().text);
  if (GetParam().limit) {
    // ASSERT leaves the test at once, so the value is not read below when parsing failed. The
    // streamed error is evaluated only on failure, when there is one to read.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *GetParam().limit);
  } else {
    ASSERT_FALSE(parsed.has_value()) << parsed->count();
    EXPECT_EQ(parsed.error(),
              std::string("expected a number of seconds greater than 0 and at most 86400, not '") +
                  GetParam().text + "'");
  }
}

// The smallest accepted value is one nanosecond; a tenth of that is refused, as is zero. The top
// is 86400 inclusive, so half a second more fails. The twenty nines do not fit in 64 bits and must
// be refused, not wrapped round. A digit on one side of the point is enough, but signs, exponents,
// spaces and units are not taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeLimitTest,
    testing::Values(TimeLimitCase{"30", 30s}, TimeLimitCase{"0.5", 500ms},
                    TimeLimitCase{".25", 250ms}, TimeLimitCase{"2.", 2s},
                    TimeLimitCase{"0.000000001", 1ns}, TimeLimitCase{"86400", 86400s},
                    TimeLimitCase{"007", 7s}, TimeLimitCase{"0", std::nullopt},
                    TimeLimitCase{"0.0000000001", std::nullopt},
                    TimeLimitCase{"86400.5", std::nullopt},
                    TimeLimitCase{"99999999999999999999", std::nullopt},
                    TimeLimitCase{"", std::nullopt}, TimeLimitCase{".", std::nullopt},
                    TimeLimitCase{"-1", std::nullopt}, TimeLimitCase{"+1", std::nullopt},
                    TimeLimitCase{"1e3", std::nullopt}, TimeLimitCase{" 5", std::nullopt},
                    TimeLimitCase{"1.2.3", std::nullopt}, TimeLimitCase{"5s", std::nullopt}));

// The program's commands; the program's own list is checked by running it.
constexpr std::array<std::string_view, 4> kCommands = {"pull", "status", "recover", "reset"};

struct NearestCase {
  const char* word;
  // Empty when no command is close enough to suggest.
  std::optional<std::string_view> command;
  friend void PrintTo(const NearestCase& c, std::ostream* os) { *os << '"' << c.word << '"'; }
};

class NearestCommandTest : public testing::TestWithParam<NearestCase> {};

TEST_P(NearestCommandTest, SuggestsOnlyCloseCommands) {
  EXPECT_EQ(nearest_command(GetParam().word, kCommands), GetParam().command);
}

// One missing, extra or swapped letter still finds the command. "stat" and "res" lack two letters
// but are beginnings of their commands and are completed, while "push" differs from "pull" in two
// letters and gets nothing. "rcvr" lacks three.
INSTANTIATE_TEST_SUITE_P(
    Cases, NearestCommandTest,
    testing::Values(NearestCase{"pul", "pull"}, NearestCase{"pulll", "pull"},
                    NearestCase{"plul", "pull"}, NearestCase{"stat", "status"},
                    NearestCase{"stauts", "status"}, NearestCase{"recvoer", "recover"},
                    NearestCase{"recovr", "recover"}, NearestCase{"rcvr", std::nullopt},
                    NearestCase{"push", std::nullopt}, NearestCase{"x", std::nullopt},
                    NearestCase{"", std::nullopt}, NearestCase{"statistics", std::nullopt},
                    NearestCase{"res", "reset"}, NearestCase{"rest", "reset"},
                    NearestCase{"rseet", "reset"}));

// The joiner takes the place of the last comma. One word stands alone without it, and an empty
// list gives empty text.
TEST(WordList, JoinsTheLastWordWithTheJoiner) {
  constexpr std::array<std::string_view, 3> three = {"a", "b", "c"};
  EXPECT_EQ(word_list(three, "or"), "a, b or c");
  EXPECT_EQ(word_list(std::span(three).first(2), "and"), "a and b");
  EXPECT_EQ(word_list(std::span(three).first(1), "and"), "a");
  EXPECT_EQ(word_list({}, "and"), "");
}

// What --state takes and help lists is every state that the record can hold, and no other.
TEST(SyncStateNames, AreTheRecordsStates) {
  // Each name must survive the trip to a state and back, and the collected set must equal the full
  // list below, so a name missing from the table shows up as well.
  std::set<SyncState> states;
  for (const std::string_view name : sync_state_names) {
    const std::optional<SyncState> state = sync_state_from_text(name);
    ASSERT_TRUE(state.has_value()) << name;
    EXPECT_EQ(to_text(*state), name);
    states.insert(*state);
  }
  EXPECT_EQ(states, (std::set<SyncState>{SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                                         SyncState::RemindLater, SyncState::Failing}));
  // Names are matched with their case: "Enabled" is refused although "enabled" exists.
  EXPECT_EQ(sync_state_problem("Enabled"),
            "expected a sync state (enabled, declined, remind-later, unset or failing), not "
            "'Enabled'");
}

// An empty command means that none was recognised, so the first leftover is treated as a mistyped
// one. An option is reported ahead of plain arguments, even when it comes later: "x --y" names
// only --y. A lone "-" counts as an argument, not an option. Empty text means that nothing was
// left over.
TEST(LeftoversMessage, NamesWhatIsWrongInTheOrderGiven) {
  EXPECT_EQ(leftovers_message({.command = "pull", .arguments = {"c", "a", "b"}}, kCommands),
            "unexpected arguments for pull: c a b");
  EXPECT_EQ(leftovers_message({.command = "", .arguments = {"pul", "main"}}, kCommands),
            "unknown command 'pul'; did you mean 'pull'?");
  EXPECT_EQ(leftovers_message({.command = "", .arguments = {"push"}}, kCommands),
            "unknown command 'push' (the commands are pull, status, recover and reset)");
  EXPECT_EQ(leftovers_message({.command = "", .arguments = {"-"}}, kCommands),
            "unexpected argument: -");
  EXPECT_EQ(leftovers_message({.command = "status", .arguments = {"x", "--y"}}, kCommands),
            "unknown option '--y' for status");
  EXPECT_EQ(leftovers_message({.command = "pull", .arguments = {"-x"}}, kCommands),
            "unknown option '-x' for pull");
  EXPECT_EQ(leftovers_message({}, kCommands), "");
}

// Where a branch is still expected, an option may have been meant as one.
TEST(LeftoversMessage, ExplainsTheSeparatorWhereABranchIsMissing) {
  EXPECT_EQ(leftovers_message({.command = "pull", .arguments = {"-x"}, .branch_missing = true},
                              kCommands),
            "unknown option '-x' for pull\nBranch names cannot start with '-'. Arguments after "
            "'--' are never options.");
  // The hint needs an argument that looks like an option; a missing branch alone does not add it.
  EXPECT_EQ(leftovers_message({.command = "pull", .arguments = {"a", "b"}, .branch_missing = true},
                              kCommands),
            "unexpected arguments for pull: a b");
}

// The width is inclusive: "aa bb" has five characters and fits into 5 but not into 4. The space at
// a break is replaced, not kept. A word longer than the width gets a line of its own and is not
// split, and line breaks already in the text remain.
TEST(WrapText, BreaksAtSpacesWithinTheWidth) {
  EXPECT_EQ(wrap_text("aa bb cc dd", 5), "aa bb\ncc dd");
  EXPECT_EQ(wrap_text("aa bb cc", 4), "aa\nbb\ncc");
  EXPECT_EQ(wrap_text("a longword b", 4), "a\nlongword\nb");
  EXPECT_EQ(wrap_text("one\ntwo three", 7), "one\ntwo\nthree");
  EXPECT_EQ(wrap_text("", 10), "");
}

TEST(SecondsText, ShowsMillisecondsWithoutTrailingZeros) {
  EXPECT_EQ(seconds_text(30s), "30 s");
  EXPECT_EQ(seconds_text(1500ms), "1.5 s");
  EXPECT_EQ(seconds_text(1005ms), "1.005 s");
  // Anything below a millisecond is cut off, not rounded up to 0.001 s.
  EXPECT_EQ(seconds_text(999us), "0 s");
}

}  // namespace
}  // namespace ozk::cli
