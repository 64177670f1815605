/*
 * Pins the sentences people read about scheduled pulls and syncs, the JSON form of the sync
 * record, and two decisions: whether a scheduled run is due and whether the daily notice is. The
 * tests fill a SyncSettings, shared by the home, or a WorkingCopyRecord, one clone's own, by hand
 * and pass it on with a fixed time, so no repository is needed. The forms checked first, for times
 * and git failures, return inside the later status and not-due lines, so one change of wording can
 * fail tests in several places. Expected times count from kNow, 2026-03-02T14:03:05Z, which kClock
 * shows at +01:00.
 */
#include "cli/texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "fixed_clock.hpp"
#include "test_support.hpp"

namespace ozk::cli {
namespace {

using namespace std::chrono_literals;
using std::chrono::March;

using test_clock::kClock;
using test_clock::kNow;

// ---------------------------------------------------------------------------------------
// Relative time

struct RelativeCase {
  // Signed: a negative value lies in the past and turns "in ..." into "... ago".
  std::chrono::seconds from_now;
  const char* text;
  friend void PrintTo(const RelativeCase& c, std::ostream* os) { *os << c.text; }
};

class RelativeTimeTest : public testing::TestWithParam<RelativeCase> {};

// Rounding goes toward now on both sides, so a time never looks further off than it is.
TEST_P(RelativeTimeTest, ShowsWholeUnitsRoundedDown) {
  EXPECT_EQ(relative_time_text(kNow + GetParam().from_now, kNow), GetParam().text);
}

// At most two units appear, and what is smaller is dropped: 1 h 5 min 30 s reads "in 1 h 5 min",
// and 25 h 30 min reads "in 1 d 1 h". Below an hour there is one unit, so 4 min 59 s is "in 4
// min". A second unit of zero is left out, as in "in 1 d". The pairs 59 s and 60 s, and 23 h 59
// min and 24 h, guard the points where the unit changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeTimeTest,
    testing::Values(RelativeCase{0s, "now"}, RelativeCase{1s, "in 1 s"},
                    RelativeCase{59s, "in 59 s"}, RelativeCase{60s, "in 1 min"},
                    RelativeCase{4min + 59s, "in 4 min"}, RelativeCase{59min + 59s, "in 59 min"},
                    RelativeCase{1h, "in 1 h"}, RelativeCase{1h + 5min + 30s, "in 1 h 5 min"},
                    RelativeCase{23h + 59min, "in 23 h 59 min"}, RelativeCase{24h, "in 1 d"},
                    RelativeCase{25h + 30min, "in 1 d 1 h"}, RelativeCase{-30s, "30 s ago"},
                    RelativeCase{-5min, "5 min ago"}, RelativeCase{-(6h + 1min), "6 h 1 min ago"}));

// ---------------------------------------------------------------------------------------
// Local time

struct LocalCase {
  // Passed in as a value, so these cases do not depend on the zone of the machine that runs them.
  std::chrono::seconds utc_offset;
  const char* text;
  friend void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.text; }
};

class LocalTimeTest : public testing::TestWithParam<LocalCase> {};

TEST_P(LocalTimeTest, ShowsWallClockAndOffset) {
  // 2026-03-02T23:30:00Z, close to midnight so that offsets move the date.
  const UtcTime instant = std::chrono::sys_days{2026y / March / 2} + 23h + 30min;
  EXPECT_EQ(local_time_text(instant, GetParam().utc_offset), GetParam().text);
}

// The offset moves the date as well as the hour: 23:30 plus 14 h is 13:30 on the 3rd. For -(5h +
// 30min) the sign belongs to the whole offset, so the text is -05:30 and the clock reads 18:00 on
// the same day.
INSTANTIATE_TEST_SUITE_P(Cases, LocalTimeTest,
                         testing::Values(LocalCase{0s, "2026-03-02 23:30:00 +00:00"},
                                         LocalCase{1h, "2026-03-03 00:30:00 +01:00"},
                                         LocalCase{-(5h + 30min), "2026-03-02 18:00:00 -05:30"},
                                         LocalCase{14h, "2026-03-03 13:30:00 +14:00"}));

TEST(StoredTimeTest, ShowsLocalTimeAndRelativeForm) {
  // The stamp is 4 minutes after kNow, and kClock adds one hour to the 14:07:05 that is stored.
  EXPECT_EQ(stored_time_text("2026-03-02T14:07:05Z", kClock),
            "2026-03-02 15:07:05 +01:00 (in 4 min)");
  // The same instant written with another offset.
  EXPECT_EQ(stored_time_text("2026-03-02T16:07:05+02:00", kClock),
            "2026-03-02 15:07:05 +01:00 (in 4 min)");
}

// The shown instant is kNow plus 2 h, past the change at kNow plus 1 h, so 16:03:05Z becomes
// 18:03:05 +02:00. Taking the offset in force now would give 17:03:05 +01:00. The relative part is
// the same either way.
TEST(StoredTimeTest, UsesTheOffsetInForceAtTheShownInstant) {
  // A zone that moves from +01:00 to +02:00 between now and the shown instant.
  const UtcTime change = kNow + 1h;
  const Clock clock{kNow, [change](UtcTime at) { return at < change ? 1h : 2h; }};
  EXPECT_EQ(stored_time_text("2026-03-02T16:03:05Z", clock), "2026-03-02 18:03:05 +02:00 (in 2 h)");
}

// Text that does not parse is handed back rather than hidden, and empty text stays empty, without
// quotes. Once it holds a control character it is quoted and the character escaped: the expected
// value is a raw string, so \033 there is four visible characters.
TEST(StoredTimeTest, ShowsTextThatIsNoTimestampAsStored) {
  EXPECT_EQ(stored_time_text("soon", kClock), "soon");
  EXPECT_EQ(stored_time_text("", kClock), "");
  EXPECT_EQ(stored_time_text("soon\x1b[2J", kClock), R"("soon\033[2J")");
}

// The process's time zone, set through TZ (POSIX rules: "ABC-2" is two hours east of UTC).
class LocalUtcOffsetTest : public testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the C runtime reads TZ from its own copy of the environment, taken at "
                    "start-up, which ScopedEnv does not change; the program tests set TZ for a "
                    "child instead";
#endif
  }

  // TZ belongs to the whole process, so the lock is held for as long as the fixture lives. The
  // ScopedEnv objects are locals of the test body and are gone before it is released.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
};

// Two zones in one process: an offset remembered from the first block would fail the second.
TEST_F(LocalUtcOffsetTest, FollowsTzWhenItChanges) {
  {
    const test::ScopedEnv tz("TZ", "ABC-2");
    EXPECT_EQ(local_utc_offset(kNow), 2h);
  }
  {
    // POSIX counts hours west of UTC as positive, so +5:30 here means an offset of minus 5 h 30
    // min.
    const test::ScopedEnv tz("TZ", "ABC+5:30");
    EXPECT_EQ(local_utc_offset(kNow), -(5h + 30min));
  }
}

TEST_F(LocalUtcOffsetTest, AppliesDaylightSavingTime) {
  // Summer time runs from the last Sunday of March to the last Sunday of October. kNow, on 2
  // March, falls before it and 1 July within it, so the same rule must give 1 h and then 2 h.
  const test::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(local_utc_offset(kNow), 1h);
  EXPECT_EQ(local_utc_offset(std::chrono::sys_days{2026y / std::chrono::July / 1}), 2h);
}

// ---------------------------------------------------------------------------------------
// Failures of git

struct GitErrorCase {
  const char* name;
  // Holds one of SpawnFailed, Timeout, Nonzero with git's output, or Io with the system's error.
  GitError error;
  const char* text;
  friend void PrintTo(const GitErrorCase& c, std::ostream* os) { *os << c.name; }
};

class GitErrorTextTest : public testing::TestWithParam<GitErrorCase> {};

TEST_P(GitErrorTextTest, NamesTheFailure) {
  EXPECT_EQ(display_text(GetParam().error), GetParam().text);
}

// For Nonzero, the text is the first line of output that is not blank, trimmed. Within a line,
// what follows a carriage return replaces what came before, as on a terminal: "Rebasing
// (1/1)\rerror: ..." gives "error: ...". The \r of a \r\n ending must not count as such an
// overwrite, or "fatal: bad" would vanish. With only blanks there is no colon after
// "unsuccessfully". When escapes are needed, the quotes enclose git's line alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, GitErrorTextTest,
    testing::Values(
        GitErrorCase{"SpawnFailed", SpawnFailed{}, "git could not be started"},
        GitErrorCase{"Timeout", Timeout{}, "git did not finish within the time limit"},
        GitErrorCase{"NonzeroFirstLine",
                     Nonzero{"fatal: couldn't find remote ref nosuch\nhint: more\n"},
                     "git exited unsuccessfully: fatal: couldn't find remote ref nosuch"},
        GitErrorCase{"NonzeroLeadingBlankLines", Nonzero{"\r\n  \n  error: x  \r\n"},
                     "git exited unsuccessfully: error: x"},
        GitErrorCase{"NonzeroProgressOverwritten",
                     Nonzero{"Rebasing (1/1)\rerror: could not apply 1a2b3c4... mine\nhint: x\n"},
                     "git exited unsuccessfully: error: could not apply 1a2b3c4... mine"},
        GitErrorCase{"NonzeroCrLf", Nonzero{"fatal: bad\r\nhint: x\r\n"},
                     "git exited unsuccessfully: fatal: bad"},
        GitErrorCase{"NonzeroEmpty", Nonzero{" \n"}, "git exited unsuccessfully"},
        // A commit's subject comes from the remote: it must not drive the terminal.
        GitErrorCase{"NonzeroWithEscapes",
                     Nonzero{"error: could not apply 1a2b3c4... \x1b]0;owned\x07\x1b[2J\n"},
                     R"(git exited unsuccessfully: "error: could not apply 1a2b3c4... )"
                     R"(\033]0;owned\a\033[2J")"},
        GitErrorCase{"Io", Io{IoError::other(IoErrorKind::Other, "pipe closed")},
                     "waiting for git failed: pipe closed"}),
    [](const auto& param) { return std::string(param.param.name); });

// A first failure at kNow with a retry one minute later. The state keeps its default, so tests
// that need another state or time set it afterwards.
SyncSettings retrying_record() {
  SyncSettings settings;
  settings.consecutive_failures = 1;
  settings.last_failure_ts = "2026-03-02T14:03:05Z";
  settings.last_failure_reason = "nonzero: error: could not apply 1a2b3c4";
  settings.next_retry_after_ts = "2026-03-02T14:04:05Z";
  return settings;
}

// ---------------------------------------------------------------------------------------
// Scheduled pulls

struct ScheduleCase {
  const char* name;
  SyncState state;
  // Kept as text, since the record may hold something that is no timestamp.
  std::optional<std::string> next_retry;
  Schedule expected;
  friend void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }
};

class PullScheduleTest : public testing::TestWithParam<ScheduleCase> {};

// With no working copy record given, the shared record alone decides.
TEST_P(PullScheduleTest, Decides) {
  SyncSettings settings;
  settings.state = GetParam().state;
  settings.next_retry_after_ts = GetParam().next_retry;
  EXPECT_EQ(run_schedule(settings, std::nullopt, kNow), GetParam().expected);
}

// The retry time itself already counts as due: 14:03:06 is one second ahead and waits, 14:03:05
// equals kNow and runs. Offsets are applied before comparing, so 15:10+01:00 is 14:10Z and still
// ahead. Text that cannot be read counts as due, so a damaged record cannot hold pulls off for
// good. Failing wins over any retry time, passed or ahead.
INSTANTIATE_TEST_SUITE_P(
    Cases, PullScheduleTest,
    testing::Values(
        ScheduleCase{"NoRetryRecorded", SyncState::Unset, {}, Schedule::Due},
        ScheduleCase{"RetryAhead", SyncState::Enabled, "2026-03-02T14:03:06Z", Schedule::Waiting},
        ScheduleCase{"RetryNow", SyncState::Enabled, "2026-03-02T14:03:05Z", Schedule::Due},
        ScheduleCase{"RetryPassed", SyncState::Enabled, "2026-03-02T13:00:00Z", Schedule::Due},
        ScheduleCase{"RetryAheadWithOffset", SyncState::Enabled, "2026-03-02T15:10:00+01:00",
                     Schedule::Waiting},
        ScheduleCase{"RetryUnreadable", SyncState::Enabled, "later", Schedule::Due},
        ScheduleCase{"Failing", SyncState::Failing, {}, Schedule::Failing},
        ScheduleCase{"FailingWithRetryPassed", SyncState::Failing, "2026-03-02T13:00:00Z",
                     Schedule::Failing},
        ScheduleCase{"FailingWithRetryAhead", SyncState::Failing, "2026-03-02T15:00:00Z",
                     Schedule::Failing}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(NotDueLineTest, WaitingSaysWhenTheNextAttemptIsDue) {
  SyncSettings settings = retrying_record();
  // Replaces the helper's retry one minute ahead with one 4 minutes ahead, which the line must
  // show both as local time and as a distance.
  settings.next_retry_after_ts = "2026-03-02T14:07:05Z";
  EXPECT_EQ(not_due_line(settings, std::nullopt, kClock, "main"),
            "not due: next attempt after 2026-03-02 15:07:05 +01:00 (in 4 min); 'ozk-sync pull "
            "main' without --if-due pulls now");
}

// The stored word remote-404 must come out as a sentence. No command is passed, so the line speaks
// of pulls.
TEST(NotDueLineTest, FailingNamesTheLastFailure) {
  SyncSettings settings;
  settings.state = SyncState::Failing;
  settings.last_failure_reason = "remote-404";
  EXPECT_EQ(not_due_line(settings, std::nullopt, kClock, "main"),
            "not due: sync state is \"failing\" (last failure: the remote repository was not "
            "found); scheduled pulls stay off until 'ozk-sync reset' turns them back on; "
            "'ozk-sync pull main' without --if-due pulls now");
}

// The last argument changes three places together: "scheduled syncs", the command to type and
// "syncs now". No failure reason is stored, which reads as "none".
TEST(NotDueLineTest, NamesTheCommandThatWasScheduled) {
  SyncSettings settings;
  settings.state = SyncState::Failing;
  EXPECT_EQ(not_due_line(settings, std::nullopt, kClock, "main", "sync"),
            "not due: sync state is \"failing\" (last failure: none); scheduled syncs stay off "
            "until 'ozk-sync reset' turns them back on; 'ozk-sync sync main' without --if-due "
            "syncs now");
}

// ---------------------------------------------------------------------------------------
// Status

TEST(StatusTextTest, DefaultRecord) {
  // Absent values read "none" and each row is still printed. The values start in the same column,
  // 23, so a longer label would move all the rows.
  EXPECT_EQ(status_text(SyncSettings{}, kClock),
            "state:                unset\n"
            "consecutive failures: 0\n"
            "last failure:         none\n"
            "last failure at:      none\n"
            "next retry:           none\n"
            "recovered rebases:    0\n");
}

TEST(StatusTextTest, RetryingRecordShowsTimesLocallyAndAReasonOnOneLine) {
  SyncSettings settings = retrying_record();
  settings.state = SyncState::RemindLater;
  settings.consecutive_failures = 2;
  // The largest 32-bit unsigned value; it must print in full, neither negative nor wrapped.
  settings.recovered_aborts = 4294967295U;
  // Three things happen to this text on its way to the row: the stored prefix "nonzero: " goes,
  // the progress before \r is dropped, and " ..." marks that a further line was left out.
  settings.last_failure_reason =
      "nonzero: Rebasing (1/1)\rerror: could not apply 1a2b3c4... mine\nhint: resolve";
  settings.next_retry_after_ts = "2026-03-02T14:08:05Z";
  EXPECT_EQ(status_text(settings, kClock),
            "state:                remind-later\n"
            "consecutive failures: 2\n"
            "last failure:         error: could not apply 1a2b3c4... mine ...\n"
            "last failure at:      2026-03-02 15:03:05 +01:00 (now)\n"
            "next retry:           2026-03-02 15:08:05 +01:00 (in 5 min)\n"
            "recovered rebases:    4294967295\n");
}

struct ReasonCase {
  const char* stored;
  const char* shown;
  friend void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.stored; }
};

class StatusReasonTest : public testing::TestWithParam<ReasonCase> {};

// The stored words and prefixes are for programs; people read what they mean.
TEST_P(StatusReasonTest, ShowsWhatTheStoredReasonMeans) {
  SyncSettings settings;
  settings.last_failure_reason = GetParam().stored;
  // The search includes the label before and the newline after, so a row that merely begins with
  // the expected words does not match.
  EXPECT_TRUE(status_text(settings, kClock)
                  .find(std::string("last failure:         ") + GetParam().shown + "\n") !=
              std::string::npos)
      << status_text(settings, kClock);
}

// The prefixes "nonzero: " and "io: " are taken off, and an empty rest becomes a sentence of its
// own. Text of no known form is shown as it is. The " ..." for left-out lines stands outside the
// quotes, so it cannot be taken for part of the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReasonTest,
    testing::Values(ReasonCase{"remote-404", "the remote repository was not found"},
                    ReasonCase{"spawn-failed", "git could not be started"},
                    ReasonCase{"timeout", "git did not finish within the time limit"},
                    ReasonCase{"nonzero: fatal: bad\nmore", "fatal: bad ..."},
                    ReasonCase{"nonzero: ", "git exited unsuccessfully"},
                    ReasonCase{"io: Broken pipe (os error 32)", "Broken pipe (os error 32)"},
                    ReasonCase{"written by hand", "written by hand"},
                    ReasonCase{"nonzero: fatal: \x1b[2Jx\nmore", R"("fatal: \033[2Jx" ...)"},
                    ReasonCase{"by hand \x07", R"("by hand \a")"}));

// The home directory's path is the user's, the problem may quote what the file holds.
TEST(SettingsFileLinesTest, QuoteTheFileAndEscapeTheProblem) {
  // The file name holds an escape character, so the first two lines must quote it as well as the
  // problem.
  const std::filesystem::path file = "/h\x1b[2J/settings.json";
  EXPECT_EQ(update_failure_line(file, IoError::other(IoErrorKind::PermissionDenied, "no\x07")),
            R"(cannot update "/h\033[2J/settings.json": "no\a")");
  EXPECT_EQ(
      status_of_default_line(file, "holds \x1b]0;x"),
      R"(warning: "/h\033[2J/settings.json" "holds \033]0;x"; status shows the default record)");
  // Double quotes alone do not cause quoting: with no control character in either part, both
  // appear as given.
  EXPECT_EQ(reset_from_default_line("/h/settings.json", "holds \"sync\": 1"),
            R"(warning: /h/settings.json holds "sync": 1; reset started from the default record)");
}

// Leaving out the state leaves out the row, which differs from passing a default state: that one
// is not a working copy and says so.
TEST(StatusTextTest, WorkingCopyLineOnlyWhenOneIsGiven) {
  WorkingCopyState state;
  EXPECT_TRUE(
      status_text({}, kClock, state).ends_with("rebase in progress:   not a git working copy\n"));
  state.is_working_copy = true;
  EXPECT_TRUE(status_text({}, kClock, state).ends_with("rebase in progress:   no\n"));
  state.rebase_in_progress = true;
  EXPECT_TRUE(status_text({}, kClock, state).ends_with("rebase in progress:   yes\n"));
  EXPECT_TRUE(status_text({}, kClock).ends_with("recovered rebases:    0\n"));
}

// The working copy's own retry time decides once it has recorded a run; before that, the
// shared record's.
struct OwnScheduleCase {
  const char* name;
  std::optional<std::string> shared_retry;
  // Two kinds of absence: nullopt means that there is no working copy, a default record that the
  // working copy has not recorded a run yet.
  std::optional<WorkingCopyRecord> record;
  Schedule expected;
  friend void PrintTo(const OwnScheduleCase& c, std::ostream* os) { *os << c.name; }
};

// The last run's time is what makes a record count as having a run; NoRunRecordedYet lacks it and
// falls back to the shared retry. 14:00:00Z is 3 min 5 s before kNow.
WorkingCopyRecord record_of_a_run(std::optional<std::string> retry) {
  WorkingCopyRecord record;
  record.last_run_ts = "2026-03-02T14:00:00Z";
  record.next_retry_after_ts = std::move(retry);
  return record;
}

class OwnScheduleTest : public testing::TestWithParam<OwnScheduleCase> {};

// The state stays at its default, so the retry times alone decide.
TEST_P(OwnScheduleTest, Decides) {
  SyncSettings settings;
  settings.next_retry_after_ts = GetParam().shared_retry;
  EXPECT_EQ(run_schedule(settings, GetParam().record, kNow), GetParam().expected);
}

// OtherClonesRetryIgnored and NoRunRecordedYet share the same shared retry, 15:00, nearly an hour
// ahead. The first has a run of its own without a retry, so it is due; the second has no run, so
// the shared time makes it wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnScheduleTest,
    testing::Values(
        OwnScheduleCase{
            "OwnRetryAhead", {}, record_of_a_run("2026-03-02T14:04:05Z"), Schedule::Waiting},
        OwnScheduleCase{
            "OwnRetryPassed", {}, record_of_a_run("2026-03-02T14:00:05Z"), Schedule::Due},
        OwnScheduleCase{"OtherClonesRetryIgnored", "2026-03-02T15:00:00Z",
                        record_of_a_run(std::nullopt), Schedule::Due},
        OwnScheduleCase{"NoRunRecordedYet", "2026-03-02T15:00:00Z", WorkingCopyRecord{},
                        Schedule::Waiting},
        OwnScheduleCase{"NoWorkingCopy", "2026-03-02T15:00:00Z", std::nullopt, Schedule::Waiting}),
    [](const auto& param) { return std::string(param.param.name); });

// The shared settings hold no retry here, so the time in the line can only come from the working
// copy's record.
TEST(NotDueLineTest, WaitingGivesTheWorkingCopysOwnRetryTime) {
  EXPECT_EQ(not_due_line(SyncSettings{}, record_of_a_run("2026-03-02T14:07:05Z"), kClock, "main"),
            "not due: next attempt after 2026-03-02 15:07:05 +01:00 (in 4 min); 'ozk-sync pull "
            "main' without --if-due pulls now");
}

struct NoticeCase {
  const char* name;
  // When the notice was last given, as stored; empty when it never was.
  std::optional<std::string> said;
  bool due;
  friend void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }
};

class FailingNoticeTest : public testing::TestWithParam<NoticeCase> {};

TEST_P(FailingNoticeTest, ComesOnceADay) {
  WorkingCopyRecord record;
  record.failing_notice_ts = GetParam().said;
  EXPECT_EQ(failing_notice_due(record, kNow), GetParam().due);
}

// The limit is a full 24 hours, counted to the second: 14:03:06 on the day before is 23:59:59 ago
// and too early, 14:03:05 is due. A stamp in the future is due as well, or a clock once set wrong
// would silence the notice until a day after that stamp. The same holds for text that is no time.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingNoticeTest,
    testing::Values(NoticeCase{"NeverSaid", {}, true},
                    NoticeCase{"SaidAnHourAgo", "2026-03-02T13:03:05Z", false},
                    NoticeCase{"SaidAlmostADayAgo", "2026-03-01T14:03:06Z", false},
                    NoticeCase{"SaidADayAgo", "2026-03-01T14:03:05Z", true},
                    NoticeCase{"SaidInTheFuture", "2026-03-03T14:03:05Z", true},
                    NoticeCase{"Unreadable", "yesterday", true}),
    [](const auto& param) { return std::string(param.param.name); });

// The notice must stand on its own in a log, so it names the working copy, the reason in words and
// the command that ends the state. The second half checks that passing "sync" changes the wording
// here and in the not-due line alike.
TEST(FailingNoticeTest, NamesTheWorkingCopyTheCommandAndTheWayOut) {
  SyncSettings settings;
  settings.state = SyncState::Failing;
  settings.last_failure_reason = "timeout";
  EXPECT_EQ(failing_notice_line(settings, "/home/me/notes"),
            "scheduled pulls of /home/me/notes are off: sync state is \"failing\" (last failure: "
            "git did not finish within the time limit); 'ozk-sync reset' turns them back on (said "
            "once a day)");
  EXPECT_TRUE(failing_notice_line(settings, "n", "sync").starts_with("scheduled syncs of n "));
  EXPECT_TRUE(not_due_line(settings, std::nullopt, kClock, "main", "sync")
                  .ends_with("; scheduled syncs stay off until 'ozk-sync reset' turns them back "
                             "on; 'ozk-sync sync main' without --if-due syncs now"));
}

TEST(FailingNoticeTest, WithoutARecordItIsDue) {
  EXPECT_TRUE(failing_notice_due(std::nullopt, kNow));
}

// The records are compared whole. The retry time, the failure count and the notice's time go back
// to empty, so the next scheduled run is due and a later failing state is announced at once. The
// time of the last run and its failed step stay, so status can still tell what happened.
TEST(ResetWorkingCopyRecordTest, ClearsTheScheduleAndKeepsTheLastRun) {
  WorkingCopyRecord record = record_of_a_run("2026-03-02T14:07:05Z");
  record.consecutive_failures = 4;
  record.failing_notice_ts = "2026-03-02T14:00:00Z";
  record.failed_step = "fetch";
  reset_working_copy_record(record);
  WorkingCopyRecord expected = record_of_a_run(std::nullopt);
  expected.failed_step = "fetch";
  EXPECT_EQ(record, expected);
}

// A Timeout here stands for waiting on the working copy's lock, so it must not read "git did not
// finish" as display_text has it for git itself. An Io error keeps the system's reason.
TEST(ResetWorkingCopyRecordTest, AFailedUpdateSaysWhy) {
  EXPECT_EQ(working_copy_update_failure_line("/n", GitError(Timeout{})),
            "cannot update the record of the working copy /n: another run holds the working "
            "copy's lock");
  EXPECT_EQ(working_copy_update_failure_line(
                "/n", GitError(Io{IoError::other(IoErrorKind::PermissionDenied, "no")})),
            "cannot update the record of the working copy /n: " +
                display_text(IoError::other(IoErrorKind::PermissionDenied, "no")));
}

// Starts from a full status and then takes parts away, one at a time, to see which rows change.
// The parts are not put back, so the order of the steps matters.
TEST(StatusTextTest, WorkingCopyRowsTellWhoseTheyAre) {
  WorkingCopyStatus working_copy;
  working_copy.path = "/home/me/notes";
  working_copy.state.is_working_copy = true;
  WorkingCopyRecord record = record_of_a_run("2026-03-02T14:08:05Z");
  record.command = "pull";
  record.branch = "main";
  record.result = "failed";
  record.failed_step = "fetch";
  // Two lines, of which the row shows the first without its prefix, followed by " ...".
  record.failure_reason = "nonzero: fatal: unable to access 'x'\nmore";
  record.consecutive_failures = 2;
  working_copy.record = record;
  working_copy.branch = "main";
  working_copy.ahead_behind = AheadBehind{.ahead = 3, .behind = 1};
  // A newline in a file name would split the row, so that name is quoted and escaped while the
  // plain one beside it is not.
  working_copy.conflicted_files = std::vector<std::string>{"notes.md", "ideas/to\ndo.md"};
  const std::string text = status_text(SyncSettings{}, kClock, working_copy);
  // The start and the end are checked apart, which leaves the home's middle rows to the tests
  // above. The last run at 14:00:00Z is 3 min 5 s ago and reads "3 min ago".
  EXPECT_TRUE(text.starts_with("all working copies (the sync record of the home):\n"
                               "state:                unset\n") &&
              text.ends_with("recovered rebases:    0\n"
                             "this working copy (its own record):\n"
                             "working copy:         /home/me/notes\n"
                             "last run:             pull main, failed at fetch: fatal: unable "
                             "to access 'x' ...\n"
                             "last run at:          2026-03-02 15:00:00 +01:00 (3 min ago)\n"
                             "last success:         none\n"
                             "failures in a row:    2\n"
                             "next retry here:      2026-03-02 15:08:05 +01:00 (in 5 min)\n"
                             "commits:              3 ahead of, 1 behind origin/main\n"
                             "files in conflict:    notes.md, \"ideas/to\\ndo.md\"\n"
                             "rebase in progress:   no\n"))
      << text;

  // An absent list means that the conflicts could not be told, which must not look like an empty
  // list, that is, no conflict.
  working_copy.conflicted_files.reset();
  EXPECT_NE(
      status_text(SyncSettings{}, kClock, working_copy).find("files in conflict:    unknown\n"),
      std::string::npos);

  // With no counts the row names the missing origin/main as the reason instead of showing zeros.
  working_copy.ahead_behind.reset();
  EXPECT_NE(status_text(SyncSettings{}, kClock, working_copy)
                .find("commits:              unknown (no origin/main)\n"),
            std::string::npos);
  // The path, branch and record are still set, yet none of their rows may appear once the
  // directory is not a working copy.
  working_copy.state.is_working_copy = false;
  EXPECT_TRUE(status_text(SyncSettings{}, kClock, working_copy)
                  .ends_with("recovered rebases:    0\n"
                             "rebase in progress:   not a git working copy\n"));
}

// The member working_copy is present with null when there is none, so a program reading this can
// rely on both keys. The record is indented two spaces more than when it stands alone, as in the
// next test.
TEST(StatusJsonTest, TheRecordIsTheMemberSyncBesideTheWorkingCopy) {
  EXPECT_EQ(status_json(SyncSettings{}, std::nullopt),
            "{\n  \"sync\": {\n    \"state\": \"unset\",\n    \"remote_url\": null,\n"
            "    \"last_prompted_ts\": null,\n    \"remind_after_ts\": null,\n"
            "    \"acked_ts\": null,\n    \"consecutive_failures\": 0,\n"
            "    \"recovered_aborts\": 0,\n    \"last_failure_ts\": null,\n"
            "    \"last_failure_reason\": null,\n    \"next_retry_after_ts\": null\n  },\n"
            "  \"working_copy\": null\n}");
}

// An absent value is written as null and its key is kept, and the order of the keys is part of the
// expected text.
TEST(StatusJsonTest, DefaultRecordAsTheSettingsFileHoldsIt) {
  EXPECT_EQ(sync_record_json(SyncSettings{}),
            "{\n"
            "  \"state\": \"unset\",\n"
            "  \"remote_url\": null,\n"
            "  \"last_prompted_ts\": null,\n"
            "  \"remind_after_ts\": null,\n"
            "  \"acked_ts\": null,\n"
            "  \"consecutive_failures\": 0,\n"
            "  \"recovered_aborts\": 0,\n"
            "  \"last_failure_ts\": null,\n"
            "  \"last_failure_reason\": null,\n"
            "  \"next_retry_after_ts\": null\n"
            "}");
}

// The time fields hold text that is no time, which must be written as it stands: this form does
// not check its values.
TEST(StatusJsonTest, EveryFieldWithEscapes) {
  SyncSettings settings;
  settings.state = SyncState::Failing;
  // Set but empty, so it must come out as "" and not as the null of an absent value.
  settings.remote_url = "";
  settings.last_prompted_ts = "2026-01-01T00:00:00Z";
  settings.remind_after_ts = "a/b";
  settings.acked_ts = "\x01";
  settings.consecutive_failures = 4294967295U;
  settings.recovered_aborts = 7;
  settings.last_failure_ts = "2026-03-02T14:03:05Z";
  // The two bytes c3 a9 are one letter in UTF-8 and pass through unchanged, while the quotes and
  // the backslash each gain a backslash. The slash in "a/b" needs none.
  settings.last_failure_reason = "nonzero: \"x\"\\ \xc3\xa9\n\t";
  settings.next_retry_after_ts = "2026-03-02T14:04:05Z";
  EXPECT_EQ(sync_record_json(settings),
            "{\n"
            "  \"state\": \"failing\",\n"
            "  \"remote_url\": \"\",\n"
            "  \"last_prompted_ts\": \"2026-01-01T00:00:00Z\",\n"
            "  \"remind_after_ts\": \"a/b\",\n"
            "  \"acked_ts\": \"\\u0001\",\n"
            "  \"consecutive_failures\": 4294967295,\n"
            "  \"recovered_aborts\": 7,\n"
            "  \"last_failure_ts\": \"2026-03-02T14:03:05Z\",\n"
            "  \"last_failure_reason\": \"nonzero: \\\"x\\\"\\\\ \xc3\xa9\\n\\t\",\n"
            "  \"next_retry_after_ts\": \"2026-03-02T14:04:05Z\"\n"
            "}");
}

}  // namespace
}  // namespace ozk::cli
