// The working copy's own record: what a run leaves in it, and where the pulls keep it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/engine/run_record.hpp"
#include "common/settings.hpp"
#include "common/store/file.hpp"
#include "common/store/file_lock.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/working_copy_record.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixed time of the simulated runs. Expected retry times are this value plus a wait: one
// minute gives 14:04:05, fifteen minutes give 14:18:05.
constexpr std::string_view kNow = "2026-03-02T14:03:05Z";

// Failures differ in their step alone. The error text ends in a newline so that a later test can
// tell that the stored reason drops it.
std::optional<PullFailure> failure_at(PullStep step) {
  return PullFailure{.step = step, .error = Nonzero{"fatal: unable to access 'x'\n"}};
}

// Folds the runs into one record: the result of a run is the input of the next, so counts carry
// over as they do between real runs. All runs share the time kNow, which leaves the count as what
// lengthens the wait.
WorkingCopyRecord after_runs(const std::vector<std::optional<PullFailure>>& runs) {
  WorkingCopyRecord record;
  for (const auto& failure : runs) {
    record =
        detail::apply_run(record, {.command = "pull", .branch = "main", .failure = failure}, kNow);
  }
  return record;
}

struct RunCase {
  const char* name;
  std::vector<std::optional<PullFailure>> runs;
  std::uint32_t failures;
  std::optional<std::string> next_retry;
  // Also decides the expected result: a step here means "failed", none means "ok".
  std::optional<std::string> failed_step;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class RunRecordRuns : public testing::TestWithParam<RunCase> {};

TEST_P(RunRecordRuns, CountFailuresAtOriginAndScheduleTheRetry) {
  const RunCase& c = GetParam();
  const WorkingCopyRecord record = after_runs(c.runs);
  EXPECT_EQ(record.consecutive_failures, c.failures);
  EXPECT_EQ(record.next_retry_after_ts, c.next_retry);
  EXPECT_EQ(record.failed_step, c.failed_step);
  EXPECT_EQ(record.result, c.failed_step ? "failed" : "ok");
  EXPECT_EQ(record.last_run_ts, kNow);
  EXPECT_EQ(record.command, "pull");
  EXPECT_EQ(record.branch, "main");
}

// In ThreeInARowWaitLonger the third failure waits 15 minutes, so 14:03:05 becomes 14:18:05, and
// the step kept is the last one, rebase, not the earlier fetch. In LocalFailureLeavesTheSchedule
// the lock is named as the failed step while the count and the retry time stay as the fetch
// failure left them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunRecordRuns,
    testing::Values(
        RunCase{
            "OneFetchFailure", {failure_at(PullStep::Fetch)}, 1, "2026-03-02T14:04:05Z", "fetch"},
        RunCase{"ThreeInARowWaitLonger",
                {failure_at(PullStep::Fetch), failure_at(PullStep::Fetch),
                 failure_at(PullStep::Rebase)},
                3,
                "2026-03-02T14:18:05Z",
                "rebase"},
        RunCase{"SuccessClears",
                {failure_at(PullStep::Fetch), std::nullopt},
                0,
                std::nullopt,
                std::nullopt},
        // A lock not had is no failure at origin: it neither counts nor schedules.
        RunCase{"LocalFailureLeavesTheSchedule",
                {failure_at(PullStep::Fetch), failure_at(PullStep::Lock)},
                1,
                "2026-03-02T14:04:05Z",
                "lock"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(RunRecord, SuccessKeepsItsTimeAndFailureItsReason) {
  const WorkingCopyRecord ok = after_runs({std::nullopt});
  EXPECT_EQ(ok.last_success_ts, kNow);
  // The second run differs from the first in time, command and branch, so the checks show which
  // fields a failure replaces and that the time of the last success is not one of them.
  const WorkingCopyRecord failed = detail::apply_run(
      ok, {.command = "sync", .branch = "notes", .failure = failure_at(PullStep::Push)},
      "2026-03-03T00:00:00Z");
  EXPECT_EQ(failed.last_success_ts, kNow);
  EXPECT_EQ(failed.command, "sync");
  EXPECT_EQ(failed.branch, "notes");
  // The reason is the kind of error, a colon and git's text without its final newline.
  EXPECT_EQ(failed.failure_reason, "nonzero: fatal: unable to access 'x'");
}

// A working copy whose origin is a path that does not exist: every fetch fails.
class RunRecordPull : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    // The clone needs a remote that exists, so origin is pointed elsewhere only after cloning.
    test::init_bare_repo(workspace_.root() / "remote.git");
    test::clone_repo(workspace_.root() / "remote.git", work());
    test::commit_file(work(), "notes.txt", "first\n", "first");
    // Nothing creates this path, so the fetch fails at once and without a network.
    test::git_ok(work(), {"remote", "set-url", "origin", path_to_text(workspace_.root() / "gone")});
  }

  [[nodiscard]] fs::path work() const { return workspace_.root() / "work"; }

  test::TestWorkspace workspace_;
};

TEST_F(RunRecordPull, FetchFailuresAreCountedHereAndNotInTheSharedRecord) {
  ASSERT_FALSE(pull_branch("main", work()).has_value());
  // The first failure has already scheduled a retry, yet this direct call still runs: the count of
  // 2 below depends on it.
  ASSERT_FALSE(pull_branch("main", work()).has_value());
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->consecutive_failures, 2);
  EXPECT_EQ(record->failed_step, "fetch");
  EXPECT_TRUE(record->next_retry_after_ts.has_value());
  EXPECT_EQ(working_copy_record_path(work()), work() / ".git" / "ozk-sync.json");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0) << "the fetch is not the shared record's";
}

TEST_F(RunRecordPull, ALinkedWorktreeKeepsItsOwnRecord) {
  const fs::path linked = workspace_.root() / "linked";
  // Detached, because git refuses to check out a branch that another worktree of the repository
  // already has.
  test::git_ok(work(), {"worktree", "add", "-q", "--detach", path_to_text(linked)});
  ASSERT_FALSE(pull_branch("main", linked).has_value());
  EXPECT_EQ(load_working_copy_record(linked)->consecutive_failures, 1);
  // No pull ran in work(), yet its record is dereferenced: a working copy with nothing stored
  // still has to give a record, with a count of 0.
  EXPECT_EQ(load_working_copy_record(work())->consecutive_failures, 0);
  EXPECT_NE(working_copy_record_path(linked), working_copy_record_path(work()));
}

TEST_F(RunRecordPull, UpdateWaitsForThePullsLock) {
  {
    // Held until the end of this block. The update after the block takes the same lock, so the
    // block's end is what lets it succeed.
    const auto held = detail::FileLock::acquire(work() / ".git" / "ozk-sync.lock", 1s);
    ASSERT_TRUE(held.has_value());
    // The short limit of 50 ms makes the blocked update end quickly in a Timeout.
    const auto update = update_working_copy_record(
        work(), [](WorkingCopyRecord& record) { record.consecutive_failures = 5; }, 50ms);
    ASSERT_FALSE(update.has_value());
    EXPECT_TRUE(update.error().get_if<Timeout>() != nullptr);
  }
  const auto updated = update_working_copy_record(
      work(), [](WorkingCopyRecord& record) { record.consecutive_failures = 5; });
  ASSERT_TRUE(updated.has_value());
  // The update returns the record as it was stored, so a caller need not load it again.
  EXPECT_EQ(load_working_copy_record(work()), *updated);
}

TEST(RunRecordFile, OutsideAWorkingCopyThereIsNone) {
  const test::TempDir temp;
  // No record at all, unlike a working copy with an unusable file, which gives a default one.
  EXPECT_EQ(load_working_copy_record(temp.path()), std::nullopt);
  const auto update = update_working_copy_record(temp.path(), [](WorkingCopyRecord&) {});
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(update.error().get_if<Io>() != nullptr);
}

TEST(RunRecordFile, UnusableContentGivesTheDefaultRecord) {
  const test::TempDir temp;
  // A bare directory structure is enough for the load to accept this as a working copy, so the
  // test runs without git.
  test::make_git_directory(temp.path() / ".git");
  // In order: an empty file, valid JSON that is not an object, a count below zero, and text that
  // is not JSON.
  for (const char* content : {"", "[1]", "{\"consecutive_failures\": -1}", "{not json"}) {
    test::overwrite_file(temp.path() / ".git" / "ozk-sync.json", content);
    EXPECT_EQ(load_working_copy_record(temp.path()), WorkingCopyRecord{}) << content;
  }
}

struct RewriteCase {
  const char* name;
  std::optional<PullFailure> first;
  std::string_view second_command;
  std::optional<PullFailure> second;
  bool in_place;  // written over the old bytes without a flush, else replaced durably
};

class RunRecordRewrite : public testing::TestWithParam<RewriteCase> {};

// A run that changes nothing but the time stamps writes them over the old bytes; any other
// change replaces the file. Told apart by a handle opened before the second run: it reads
// the new content only from the same file.
TEST_P(RunRecordRewrite, OnlyAChangeBeyondTheTimesIsSavedDurably) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows file that is open for reading cannot be replaced";
#else
  const test::TempDir temp;
  test::make_git_directory(temp.path() / ".git");
  const std::optional<detail::GitLocation> location = detail::find_working_copy(temp.path());
  ASSERT_TRUE(location.has_value());
  const fs::path file = location->git_dir / "ozk-sync.json";
  const WorkingCopyRecord earlier = detail::apply_run(
      {}, {.command = "pull", .branch = "main", .failure = GetParam().first}, kNow);
  // Written directly, not by a run, so that the old bytes and their time stamp kNow are known.
  test::overwrite_file(file, working_copy_record_json(earlier));
  // Opened before the run and read after it. On POSIX the handle stays with the file it opened:
  // bytes written in place show through it, while a new file put under the same name leaves it
  // with the old bytes.
  std::ifstream before_run(file, std::ios::binary);

  // No time is passed here, so the run gets a stamp other than kNow, on which the last_run_ts
  // check relies.
  detail::store_run_under_lock(
      *location,
      {.command = GetParam().second_command, .branch = "main", .failure = GetParam().second});

  const std::string through_old_handle{std::istreambuf_iterator<char>(before_run),
                                       std::istreambuf_iterator<char>()};
  const std::optional<std::string> now_there = detail::read_whole_file(file);
  ASSERT_TRUE(now_there.has_value());
  // After a replacement the handle gives the old record and the path the new one, so the two texts
  // differ at least in their time stamps.
  EXPECT_EQ(through_old_handle == *now_there, GetParam().in_place);
  const WorkingCopyRecord saved = *load_working_copy_record(temp.path());
  // Without this check a run that wrote nothing would pass as written in place, since both reads
  // would then give the same old bytes.
  EXPECT_NE(saved.last_run_ts, earlier.last_run_ts) << "the run's time was not written";
  EXPECT_EQ(saved.command, std::string(GetParam().second_command));
#endif
}

// SuccessByAnotherCommand changes just the command from "pull" to "sync", which is already enough
// to have the file replaced.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunRecordRewrite,
    testing::Values(RewriteCase{"SuccessAgain", std::nullopt, "pull", std::nullopt, true},
                    RewriteCase{"SuccessByAnotherCommand", std::nullopt, "sync", std::nullopt,
                                false},
                    RewriteCase{"FailureAfterSuccess", std::nullopt, "pull",
                                failure_at(PullStep::Fetch), false},
                    RewriteCase{"SuccessAfterFailure", failure_at(PullStep::Fetch), "pull",
                                std::nullopt, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace ozk
