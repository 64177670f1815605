/*
 * Checks the record of failed pulls from the pure step outwards. Tables and a chained run feed
 * detail::apply_pull_outcome a record, a rebase result and a time, and compare the whole record
 * that comes back. The RecordPullOutcome fixture then drives record_pull_outcome, which takes the
 * stored record through the same change and saves it in settings.json under a temporary OZK_HOME.
 * The remaining tables cover the parts that the change depends on: the wait schedule, the match
 * for a missing remote and the reason text. Tests that touch the environment hold a serial lock
 * for their whole life.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/engine/pull_outcome.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "latin1_messages.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;

// The top of the counter's range, where one more failure has to leave the count as it is instead
// of wrapping to 0.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
// The fixed time of the table's failures, from which the expected retry times follow: 60 s later
// is 14:04:05, 900 s later is 14:18:05, and a day later is 2026-03-03T14:03:05Z.
constexpr std::string_view kNow = "2026-03-02T14:03:05Z";

// Fields that outcome recording must carry through untouched.
SyncSettings carried() {
  SyncSettings s;
  s.state = SyncState::Enabled;
  s.remote_url = "https://example.invalid/notes.git";
  s.last_prompted_ts = "2026-01-01T00:00:00Z";
  s.remind_after_ts = "2026-01-02T00:00:00Z";
  s.acked_ts = "2026-01-03T00:00:00Z";
  s.recovered_aborts = 7;
  return s;
}

// Takes the record by value and returns the changed copy, so that calls can be nested in a table
// row without one row affecting another.
SyncSettings with_state(SyncSettings s, SyncState state) {
  s.state = state;
  return s;
}

// Sets the four failure fields together and leaves the state alone; a row that expects Failing
// wraps the result in with_state. A next of std::nullopt stands for a record without a retry time.
SyncSettings with_failure(SyncSettings s, std::uint32_t count, std::string ts, std::string reason,
                          std::optional<std::string> next) {
  s.consecutive_failures = count;
  s.last_failure_ts = std::move(ts);
  s.last_failure_reason = std::move(reason);
  s.next_retry_after_ts = std::move(next);
  return s;
}

// Two timeouts in a row, the second at 2026-03-01T10:00:00Z.
SyncSettings after_two_timeouts() {
  return with_failure(carried(), 2, "2026-03-01T10:00:00Z", "timeout", "2026-03-01T10:05:00Z");
}

// Lets a row pass Timeout{}, Nonzero{...} or another kind directly: the argument converts to
// GitError, and std::unexpected makes it the error side of the result.
GitResult failed(GitError error) {
  return std::unexpected(std::move(error));
}

// One step of the record: before, plus the rebase result at kNow, must give after. PrintTo makes
// googletest show the name of a failing case in place of a dump of the struct.
struct OutcomeCase {
  const char* name;
  SyncSettings before;
  GitResult rebase;
  SyncSettings after;
  friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class ApplyPullOutcome : public testing::TestWithParam<OutcomeCase> {};

// Compares complete records, so a change to a carried field such as acked_ts or recovered_aborts
// fails here just as a wrong counter does.
TEST_P(ApplyPullOutcome, UpdatesOnlyTheFailureRecord) {
  EXPECT_EQ(detail::apply_pull_outcome(GetParam().before, GetParam().rebase, kNow),
            GetParam().after);
}

// with_failure takes a std::string, and a string_view does not convert to one implicitly, so the
// rows share this converted copy.
const std::string kNowText{kNow};

// Three rules show in the rows. Success clears the four failure fields but keeps the state, even
// Failing. A retryable failure adds one to the count and waits by the new count: 2 becomes 3, so
// the wait is 900 s and 14:03:05 becomes 14:18:05. A remote-404 sets Failing and stores time and
// reason, but leaves the count and any earlier retry time as they were, here 2 and 10:05:00.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyPullOutcome,
    testing::Values(
        OutcomeCase{"success_on_default", SyncSettings{}, GitResult{"ok"}, SyncSettings{}},
        OutcomeCase{"success_clears_failures", after_two_timeouts(), GitResult{""}, carried()},
        OutcomeCase{"success_keeps_failing_state",
                    with_state(with_failure(carried(), 3, "2026-03-01T10:00:00Z", "remote-404",
                                            "2026-03-01T10:15:00Z"),
                               SyncState::Failing),
                    GitResult{""}, with_state(carried(), SyncState::Failing)},
        OutcomeCase{"first_timeout", carried(), failed(Timeout{}),
                    with_failure(carried(), 1, kNowText, "timeout", "2026-03-02T14:04:05Z")},
        OutcomeCase{"spawn_failed", carried(), failed(SpawnFailed{}),
                    with_failure(carried(), 1, kNowText, "spawn-failed", "2026-03-02T14:04:05Z")},
        OutcomeCase{"third_failure_waits_fifteen_minutes", after_two_timeouts(),
                    failed(Nonzero{"error: could not apply 1a2b3c4\nhint: resolve\n"}),
                    with_failure(carried(), 3, kNowText,
                                 "nonzero: error: could not apply 1a2b3c4\nhint: resolve",
                                 "2026-03-02T14:18:05Z")},
        OutcomeCase{"nonzero_blank_stderr", carried(), failed(Nonzero{" \n"}),
                    with_failure(carried(), 1, kNowText, "nonzero: ", "2026-03-02T14:04:05Z")},
        OutcomeCase{
            "io", carried(), failed(Io{IoError::other(IoErrorKind::Other, "wait failed")}),
            with_failure(carried(), 1, kNowText, "io: wait failed", "2026-03-02T14:04:05Z")},
        OutcomeCase{
            "lower_case_not_found_is_retryable", carried(),
            failed(Nonzero{"fatal: repository '/srv/x' not found\n"}),
            with_failure(carried(), 1, kNowText, "nonzero: fatal: repository '/srv/x' not found",
                         "2026-03-02T14:04:05Z")},
        OutcomeCase{"remote_404_on_clean_record", carried(),
                    failed(Nonzero{"remote: Repository not found.\n"}),
                    with_state(with_failure(carried(), 0, kNowText, "remote-404", std::nullopt),
                               SyncState::Failing)},
        OutcomeCase{
            "remote_404_keeps_counter_and_retry_time", after_two_timeouts(),
            failed(Nonzero{"error: 404 Not Found\n"}),
            with_state(with_failure(carried(), 2, kNowText, "remote-404", "2026-03-01T10:05:00Z"),
                       SyncState::Failing)},
        OutcomeCase{"digits_404_in_a_name", carried(),
                    failed(Nonzero{"fatal: couldn't find remote ref x404\n"}),
                    with_state(with_failure(carried(), 0, kNowText, "remote-404", std::nullopt),
                               SyncState::Failing)},
        OutcomeCase{
            "retryable_after_remote_404_counts_on",
            with_state(with_failure(carried(), 2, "2026-03-01T10:00:00Z", "remote-404",
                                    "2026-03-01T10:05:00Z"),
                       SyncState::Failing),
            failed(Timeout{}),
            with_state(with_failure(carried(), 3, kNowText, "timeout", "2026-03-02T14:18:05Z"),
                       SyncState::Failing)},
        OutcomeCase{"counter_saturates",
                    with_failure(carried(), kMax, "2026-03-01T10:00:00Z", "timeout",
                                 "2026-03-02T10:00:00Z"),
                    failed(Timeout{}),
                    with_failure(carried(), kMax, kNowText, "timeout", "2026-03-03T14:03:05Z")}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Feeds each result back in as the next record, so the count and the wait are tested as a
// sequence. The first failure (i = 0) gives count 1 and 60 s, the sixth gives 86400 s, and the
// seventh shows that the wait stays there.
TEST(ApplyPullOutcome, SevenFailuresInARowWaitLongerUpToADay) {
  const std::array expected{60s, 300s, 900s, 3600s, 21600s, 86400s, 86400s};
  SyncSettings settings;
  std::string now{kNow};
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    settings = detail::apply_pull_outcome(settings, failed(SpawnFailed{}), now);
    EXPECT_EQ(settings.consecutive_failures, i + 1);
    ASSERT_TRUE(settings.next_retry_after_ts.has_value());
    const auto retry_at = parse_timestamp(*settings.next_retry_after_ts);
    const auto failed_at = parse_timestamp(now);
    // Both times are dereferenced below, so a text that does not parse has to end the test here.
    ASSERT_TRUE(retry_at && failed_at) << *settings.next_retry_after_ts << " " << now;
    EXPECT_EQ(*retry_at - *failed_at, expected[i]) << "failure " << i + 1;
    now = *settings.next_retry_after_ts;  // the next attempt, as scheduled
  }
}

// A time that cannot be parsed has nothing to add seconds to. The failure is still recorded, and
// the same text serves as the retry time.
TEST(ApplyPullOutcome, NowThatIsNoTimestampBecomesTheRetryTimeToo) {
  const SyncSettings after =
      detail::apply_pull_outcome(SyncSettings{}, failed(Timeout{}), "not a time");
  EXPECT_EQ(after.last_failure_ts, "not a time");
  EXPECT_EQ(after.next_retry_after_ts, "not a time");
}

// The stored record, in a home directory of the test's own.
class RecordPullOutcome : public testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path settings_file() const { return home_ / "settings.json"; }

 private:
  // Order matters in these members: the lock is taken before the environment changes, and home_
  // and env_ are each built from the member above. Destruction runs backwards, so OZK_HOME is
  // restored and the directory removed while the lock is still held.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir temp_;
  std::filesystem::path home_ = temp_.path() / "home";
  test::ScopedEnv env_{"OZK_HOME", path_to_text(home_)};
};

// The fixture only names home_ and does not create it, so the save must also make the directory.
// The check for the file is needed beside the comparison, because default settings alone would not
// show that anything was written.
TEST_F(RecordPullOutcome, SuccessWithoutSettingsFileWritesTheDefaultRecord) {
  record_pull_outcome(GitResult{""}, "main");
  EXPECT_TRUE(std::filesystem::is_regular_file(settings_file()));
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(RecordPullOutcome, FailureIsStoredAtTheCurrentTime) {
  ASSERT_TRUE(save_sync_settings(carried()).has_value());
  // Stored times have whole seconds. Without the floor, a failure at 10.7 s stored as 10 would
  // seem to come before the start of the test.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  record_pull_outcome(failed(Timeout{}), "main");
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  const SyncSettings stored = load_sync_settings();
  ASSERT_TRUE(stored.last_failure_ts.has_value());
  const auto failed_at = parse_timestamp(*stored.last_failure_ts);
  ASSERT_TRUE(failed_at.has_value()) << *stored.last_failure_ts;
  EXPECT_GE(*failed_at, before);
  EXPECT_LE(*failed_at, after);
  // The expected record is built from the stored time, so the comparison can be exact although the
  // clock runs on.
  EXPECT_EQ(stored, with_failure(carried(), 1, *stored.last_failure_ts, "timeout",
                                 add_seconds_to_timestamp(*stored.last_failure_ts, 60s)));
}

// The two failures name different branches and still reach a count of 2: there is one record, not
// one for each branch. The success that follows resets it.
TEST_F(RecordPullOutcome, EveryOutcomeOverwritesThePreviousOne) {
  record_pull_outcome(failed(Nonzero{"fatal: one\n"}), "main");
  record_pull_outcome(failed(Nonzero{"fatal: two\n"}), "other");
  const SyncSettings stored = load_sync_settings();
  EXPECT_EQ(stored.consecutive_failures, 2U);
  EXPECT_EQ(stored.last_failure_reason, "nonzero: fatal: two");

  record_pull_outcome(GitResult{""}, "main");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

// The record is saved by a strict JSON writer, which refuses text that is not UTF-8.
TEST_F(RecordPullOutcome, IoFailureWithMessageOfInvalidBytesIsStored) {
  // Byte E9 opens a multi-byte sequence that the plain letter after it does not continue. The
  // literal is split there because a hex escape takes in every hex digit that follows, and "e" is
  // one.
  const std::array errors{
      IoError{5, IoErrorKind::Other,
              "Entr\xE9"
              "e/sortie"},
      IoError::other(IoErrorKind::InvalidData, "last read: '\xFF'"),
  };
  for (const IoError& error : errors) {
    SCOPED_TRACE(debug_string(error));
    record_pull_outcome(failed(Io{error}), "main");
    const SyncSettings stored = load_sync_settings();
    ASSERT_TRUE(stored.last_failure_reason.has_value()) << "the record was not saved";
    EXPECT_EQ(*stored.last_failure_reason, "io: " + display_text(error));
    EXPECT_TRUE(is_valid_utf8(*stored.last_failure_reason));
  }
  // Both errors went to the same home, so a count of 2 confirms that each was saved.
  EXPECT_EQ(load_sync_settings().consecutive_failures, 2U);
}

// The scoped locale lasts to the end of the test, so the system's message for EACCES is made and
// stored under it.
TEST_F(RecordPullOutcome, IoFailureUnderALatin1LocaleIsStored) {
  const test::ScopedLatin1Messages latin1;
  if (latin1.unavailable()) {
    GTEST_SKIP() << *latin1.unavailable();
  }
  const IoError error = IoError::from_errno(EACCES);
  SyncSettings settings = carried();
  settings.last_failure_reason = detail::failure_reason(Io{error});
  // Saves the reason directly first: this call returns its error, so a refused text shows up here,
  // before record_pull_outcome is tried with the same one.
  ASSERT_TRUE(save_sync_settings(settings).has_value());
  EXPECT_EQ(load_sync_settings(), settings);

  record_pull_outcome(failed(Io{error}), "main");
  EXPECT_EQ(load_sync_settings().last_failure_reason, "io: " + display_text(error));
}

// The index starts at 0 for the first failure, so a count of 3 waits by index 2, which is 900 s.
// From index 5 on the answer is one day, up to the largest index the type can hold.
TEST(RetryBackoff, FollowsTheScheduleAndStaysAtOneDay) {
  const std::array expected{60s, 300s, 900s, 3600s, 21600s, 86400s, 86400s};
  for (std::uint32_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(retry_backoff(index), expected[index]) << "index " << index;
  }
  EXPECT_EQ(retry_backoff(1000), 24h);
  EXPECT_EQ(retry_backoff(std::numeric_limits<std::uint32_t>::max()), 24h);
}

struct TextCase {
  const char* name;
  std::string text;
  bool remote_404;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class IsRemote404 : public testing::TestWithParam<TextCase> {};

TEST_P(IsRemote404, MatchesTheTriggerTextsExactly) {
  EXPECT_EQ(is_remote_404(GetParam().text), GetParam().remote_404);
}

// The match is by substring and by case. The digits 404 count wherever they stand, even in
// feature-4040 or 14045, while "repository not found" in lower case does not. The false rows guard
// the other edge, since a wrong match would mark a retryable failure as a missing remote.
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

// Blanks are trimmed at both ends, multi-byte ones included, while a line break inside the text
// stays. Blank stderr leaves the bare prefix "nonzero: " with its space. The test for a missing
// remote comes before the prefix, so that text gives "remote-404" alone. An OS code is added after
// the trimmed message.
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
