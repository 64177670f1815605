/*
 * Pins down how sync reacts to a failed pull: how long it waits before a retry, which git messages
 * count as a missing remote, and what reason text is recorded. The functions are called directly
 * with fixed inputs, so neither git nor a clock is involved. The two text checks are tables in
 * which each row becomes a test of its own.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "common/detail/pull_outcome.hpp"
#include "common/sync.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;

TEST(RetryBackoff, FollowsTheScheduleAndStaysAtOneDay) {
  // Indexes 0 to 4 climb from one minute to six hours; 5 and 6 both give 86400 s, which shows that
  // the step after the last one stays at a day.
  const std::array expected{60s, 300s, 900s, 3600s, 21600s, 86400s, 86400s};
  for (std::uint32_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(retry_backoff(index), expected[index]) << "index " << index;
  }
  EXPECT_EQ(retry_backoff(1000), 24h);
  // The largest index guards against a lookup past the end or arithmetic that wraps round.
  EXPECT_EQ(retry_backoff(std::numeric_limits<std::uint32_t>::max()), 24h);
}

struct TextCase {
  const char* name;
  std::string text;
  bool remote_404;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class IsRemote404 : public testing::TestWithParam<TextCase> {};

TEST_P(IsRemote404, MatchesTheTriggerTextsExactly) {
  EXPECT_EQ(is_remote_404(GetParam().text), GetParam().remote_404);
}

// The match is case-sensitive and looks for text anywhere: "404" counts even inside "14045" or
// "feature-4040", and "remote: Repository" counts whatever follows it. The false rows each miss a
// trigger narrowly, by case, a blank or one letter. Names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsRemote404,
    testing::Values(
        TextCase{"hosted_not_found",
                 "remote: Repository not found.\nfatal: repository 'https://h/r.git/' not found\n",
                 true},
        TextCase{"http_status", "fatal: unable to access 'https://h/r.git/': error: 404", true},
        TextCase{"ssh_not_found", "ERROR: Repository not found.\n", true},
        TextCase{"remote_repository_other_reason", "remote: Repository disabled\n", true},
        TextCase{"digits_inside_a_name", "fatal: couldn't find remote ref feature-4040\n", true},
        TextCase{"digits_inside_a_number", "error: wrote 14045 bytes\n", true},
        TextCase{"lower_case_repository", "fatal: repository '/srv/r.git' not found\n", false},
        TextCase{"all_lower_case", "remote: repository not found\n", false},
        TextCase{"all_upper_case", "REPOSITORY NOT FOUND\n", false},
        TextCase{"remote_without_blank", "remote:Repository moved\n", false},
        TextCase{"split_digits", "error 40 4\n", false},
        TextCase{"cut_short", "Repository not foun", false}, TextCase{"empty", "", false},
        TextCase{"conflict", "error: could not apply 1a2b3c4... edit\n", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct ReasonCase {
  const char* name;
  GitError error;
  std::string reason;
  friend void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }
};

class FailureReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(FailureReason, NamesTheKindOfFailure) {
  EXPECT_EQ(detail::failure_reason(GetParam().error), GetParam().reason);
}

// Blanks are trimmed at both ends, including the UTF-8 forms of U+00A0 and U+3000, but line ends
// inside the text stay. An empty message keeps the bare "nonzero: " prefix. A missing remote takes
// precedence over that prefix and drops git's text altogether. For Io, the message is trimmed
// before the code is added, so "Input/output error\n" with code 5 gives "io: Input/output error
// (os error 5)".
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReason,
    testing::Values(ReasonCase{"spawn_failed", SpawnFailed{}, "spawn-failed"},
                    ReasonCase{"timeout", Timeout{}, "timeout"},
                    ReasonCase{"nonzero_two_lines", Nonzero{"error: one\nhint: two\n"},
                               "nonzero: error: one\nhint: two"},
                    ReasonCase{"nonzero_unicode_blanks_trimmed",
                               Nonzero{"\xC2\xA0 fatal: x\r\n\xE3\x80\x80"}, "nonzero: fatal: x"},
                    ReasonCase{"nonzero_empty", Nonzero{""}, "nonzero: "},
                    ReasonCase{"nonzero_only_blanks", Nonzero{" \n\t\r\n"}, "nonzero: "},
                    ReasonCase{"nonzero_missing_remote", Nonzero{"remote: Repository not found.\n"},
                               "remote-404"},
                    ReasonCase{"io_with_os_code",
                               Io{IoError{5, IoErrorKind::Other, "Input/output error\n"}},
                               "io: Input/output error (os error 5)"},
                    ReasonCase{"io_without_os_code",
                               Io{IoError::other(IoErrorKind::Other, "pipe closed early")},
                               "io: pipe closed early"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace ozk
