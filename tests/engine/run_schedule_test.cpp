// The working copy's schedule: a sync's wait grows with the time its failures have lasted
// and stops at an hour, the pull keeps its own waits, an interruption moves nothing, records
// stored by earlier versions load, and a record that cannot be saved is reported.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/engine/run_record.hpp"
#include "common/run_schedule.hpp"
#include "common/sync.hpp"
#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy_record.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const UtcTime kStart = parse_timestamp("2026-03-02T14:00:00Z").value();

std::string at(std::chrono::seconds offset) {
  return format_timestamp(kStart + offset);
}

PullFailure fetch_failure() {
  return PullFailure{.step = PullStep::Fetch, .error = Nonzero{"fatal: unable to access 'x'\n"}};
}

// The record after runs of `command` that each failed at the fetch, at these offsets.
WorkingCopyRecord after_failures(std::string_view command,
                                 const std::vector<std::chrono::seconds>& offsets) {
  WorkingCopyRecord record;
  for (const std::chrono::seconds offset : offsets) {
    record = detail::apply_run(
        record, {.command = command, .branch = "main", .failure = fetch_failure()}, at(offset));
  }
  return record;
}

struct WaitCase {
  const char* name;
  const char* command;
  std::vector<std::chrono::seconds> failures;
  std::chrono::seconds next_retry;  // after the start
  friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class RetryWait : public testing::TestWithParam<WaitCase> {};

TEST_P(RetryWait, FollowsTheCommandsSchedule) {
  const WaitCase& c = GetParam();
  const WorkingCopyRecord record = after_failures(c.command, c.failures);
  EXPECT_EQ(record.consecutive_failures, c.failures.size());
  EXPECT_EQ(record.failing_since_ts, at(c.failures.front()));
  EXPECT_EQ(record.next_retry_after_ts, at(c.next_retry));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryWait,
    testing::Values(
        WaitCase{"SyncFirstFailure", "sync", {0s}, 15s},
        // Each retry when due: the wait doubles as the failures go on.
        WaitCase{"SyncWaitGrowsWithTheTime", "sync", {0s, 15s, 30s, 60s}, 120s},
        // Thirty failures within half a minute (a remote missing for that long) wait about
        // as long again, where counting them would give the longest wait.
        WaitCase{"SyncManyFailuresInAShortTime",
                 "sync",
                 {0s,  1s,  2s,  3s,  4s,  5s,  6s,  7s,  8s,  9s,  10s, 11s, 12s, 13s, 14s,
                  15s, 16s, 17s, 18s, 19s, 20s, 21s, 22s, 23s, 24s, 25s, 26s, 27s, 28s, 29s},
                 58s},
        WaitCase{"SyncOfflineForADayWaitsAnHourAtMost", "sync", {0s, 86400s}, 86400s + 3600s},
        // The pull keeps its specified schedule: 1 min, 5 min, 15 min, ... by count.
        WaitCase{"PullCountsItsFailures", "pull", {0s, 1s, 2s}, 2s + 900s}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(RunSchedule, AnInterruptionMovesNoSchedule) {
  const WorkingCopyRecord failed = after_failures("sync", {0s});
  const WorkingCopyRecord interrupted = detail::apply_run(
      failed,
      {.command = "sync", .branch = "main", .failure = fetch_failure(), .interrupted = true},
      at(5s));
  EXPECT_EQ(interrupted.result, "interrupted");
  EXPECT_EQ(interrupted.last_run_ts, at(5s));
  EXPECT_EQ(interrupted.consecutive_failures, failed.consecutive_failures);
  EXPECT_EQ(interrupted.failing_since_ts, failed.failing_since_ts);
  EXPECT_EQ(interrupted.next_retry_after_ts, failed.next_retry_after_ts);
}

TEST(RunSchedule, ASuccessEndsTheFailuresAndTheirStart) {
  const WorkingCopyRecord record =
      detail::apply_run(after_failures("sync", {0s, 15s}),
                        {.command = "sync", .branch = "main", .failure = std::nullopt}, at(40s));
  EXPECT_EQ(record.consecutive_failures, 0U);
  EXPECT_EQ(record.failing_since_ts, std::nullopt);
  EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
  EXPECT_EQ(detail::apply_run(
                record, {.command = "sync", .branch = "main", .failure = fetch_failure()}, at(100s))
                .next_retry_after_ts,
            at(115s))
      << "a new run of failures starts from the first wait";
}

TEST(RunSchedule, ResetClearsTheFailuresAndTheirStart) {
  WorkingCopyRecord record = after_failures("sync", {0s, 15s});
  record.failing_notice_ts = at(20s);
  reset_working_copy_record(record);
  EXPECT_EQ(record.consecutive_failures, 0U);
  EXPECT_EQ(record.failing_since_ts, std::nullopt);
  EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
  EXPECT_EQ(record.failing_notice_ts, std::nullopt);
  EXPECT_EQ(record.last_run_ts, at(15s)) << "what the last run did stays";
}

TEST(RunScheduleFile, ARecordStoredWithoutTheStartOfItsFailuresLoads) {
  const test::TempDir temp;
  test::make_git_directory(temp.path() / ".git");
  test::overwrite_file(temp.path() / ".git" / "ozk-sync.json",
                       R"({"last_run_ts": "2026-03-02T14:00:00Z", "command": "sync",)"
                       R"( "result": "failed", "consecutive_failures": 2,)"
                       R"( "next_retry_after_ts": "2026-03-02T14:05:00Z"})");
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(temp.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->consecutive_failures, 2U);
  EXPECT_EQ(record->next_retry_after_ts, "2026-03-02T14:05:00Z");
  EXPECT_EQ(record->failing_since_ts, std::nullopt);
  // The next failure starts counting the time from itself.
  const WorkingCopyRecord next = detail::apply_run(
      *record, {.command = "sync", .branch = "main", .failure = fetch_failure()}, at(600s));
  EXPECT_EQ(next.failing_since_ts, at(600s));
  EXPECT_EQ(next.next_retry_after_ts, at(615s));
}

// A working copy whose own record cannot be written: a directory stands in its place.
class UnsavedRecord : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    test::init_bare_repo(workspace_.root() / "remote.git");
    test::clone_repo(workspace_.root() / "remote.git", work());
    test::commit_file(work(), "notes.txt", "first\n", "first");
    branch_ = test::current_branch(work());
    test::git_ok(work(), {"push", "-q", "origin", branch_});
    fs::create_directories(work() / ".git" / "ozk-sync.json" / "in-the-way");
  }

  [[nodiscard]] fs::path work() const { return workspace_.root() / "work"; }

  test::TestWorkspace workspace_;
  std::string branch_;
};

TEST_F(UnsavedRecord, TheSyncReportsIt) {
  const SyncReport report = sync_branch(branch_, work());
  EXPECT_TRUE(report.result().has_value());
  EXPECT_TRUE(report.working_copy_record_error.has_value());
}

TEST_F(UnsavedRecord, ThePullReportsIt) {
  const PullReport report = pull_branch_with_report(branch_, work());
  EXPECT_TRUE(report.result().has_value());
  EXPECT_TRUE(report.working_copy_record_error.has_value());
}

}  // namespace
}  // namespace ozk
