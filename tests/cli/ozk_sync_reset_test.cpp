// ozk-sync reset: the failures cleared, in the shared record and in the working copy's.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "cli/texts.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/working_copy_record.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// Makes the working copy fail twice: the first failure is cleared by reset, the second by a pull
// that succeeds.
TEST_F(OzkSync, ResetClearsTheWorkingCopysFailuresAndASuccessClearsThemToo) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Kept so that origin can be set back once the two failures have been made.
  const std::string url = git_stdout(work(), {"remote", "get-url", "origin"});
  // Nothing is ever created at this path, so a pull from it fails without any network.
  git_ok(work(), {"remote", "set-url", "origin", path_to_text(temp_.path() / "gone.git")});
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due"};
  ASSERT_EQ(run(scheduled).exit_code, 1);
  ASSERT_EQ(load_working_copy_record(work())->consecutive_failures, 1);

  // Started inside the working copy, reset finds it as status does.
  ChildOptions inside;
  // No -C is given to this reset; the child's working directory alone tells it which working copy
  // is meant.
  inside.working_directory = work();
  const ChildResult reset = run({"reset"}, inside);
  EXPECT_EQ(reset.exit_code, 0) << reset.stderr_bytes;
  EXPECT_TRUE(contains(reset.stdout_bytes, "cleared the failures of the working copy "));
  EXPECT_EQ(load_working_copy_record(work())->consecutive_failures, 0);
  EXPECT_EQ(load_working_copy_record(work())->next_retry_after_ts, std::nullopt);

  // Exit code 1 shows that the pull was tried and failed again. A scheduled pull that is not due
  // exits with 0, so this also proves that the reset removed the wait.
  ASSERT_EQ(run(scheduled).exit_code, 1) << "due again after the reset";
  git_ok(work(), {"remote", "set-url", "origin", url});
  push_update();
  // Runs without --if-due: a failure has just been recorded, and this pull must run whatever the
  // schedule says.
  const ChildResult pulled = run({"pull", branch_, "-C", work_text()});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.stderr_bytes;
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->consecutive_failures, 0);
  EXPECT_EQ(record->result, "ok");
  EXPECT_EQ(record->next_retry_after_ts, std::nullopt);
  // Equal timestamps mean that the latest run is the one that succeeded.
  EXPECT_EQ(record->last_success_ts, record->last_run_ts);
}

// The members of the record that reset does not own, which it must leave as they are.
constexpr std::string_view kForeignMembers =
    R"("remote_url": "https://example.com/notes.git", "last_prompted_ts": )"
    R"("2026-03-01T10:00:00Z", "remind_after_ts": "2026-03-08T10:00:00Z", "acked_ts": )"
    R"("2026-03-01T10:05:00Z", "recovered_aborts": 2)";

// The record expected after a reset. Its values repeat those of kForeignMembers and must change
// together with them. The failure fields keep their defaults, so comparing whole records also
// proves that the failures are gone.
SyncSettings with_foreign_members(SyncState state) {
  SyncSettings record;
  record.state = state;
  record.remote_url = "https://example.com/notes.git";
  record.last_prompted_ts = "2026-03-01T10:00:00Z";
  record.remind_after_ts = "2026-03-08T10:00:00Z";
  record.acked_ts = "2026-03-01T10:05:00Z";
  record.recovered_aborts = 2;
  return record;
}

// Everything but the state is at its default, so a comparison with this record fails if any
// failure count, reason or retry time is left over.
SyncSettings enabled_record() {
  SyncSettings record;
  record.state = SyncState::Enabled;
  return record;
}

// One reset of the shared record. The members in failure_members come without braces or a final
// comma, because the test joins them with kForeignMembers inside one "sync" object, and line lacks
// its line feed, which the test adds.
struct ResetCase {
  const char* name;
  std::string failure_members;  // the state and the failure record before the reset
  std::vector<std::string> options;
  SyncState state_after;
  const char* line;
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }
};

// A suite of its own, since tests with parameters cannot share the suite name OzkSync with the
// plain ones.
class OzkSyncReset : public OzkSync, public testing::WithParamInterface<ResetCase> {};

// Top-level members before and after "sync", which a save must keep in their order.
TEST_P(OzkSyncReset, ClearsTheFailuresAndKeepsTheRest) {
  const ResetCase& c = GetParam();
  // For the case StateFailingGiven the "sync" object starts with "state": "enabled",
  // "consecutive_failures": 1 and goes on with "remote_url" and the other foreign members.
  const std::string before = R"({"ui": {"theme": "dark", "sizes": [1, 2.5]}, "sync": {)" +
                             c.failure_members + ", " + std::string(kForeignMembers) +
                             R"(}, "z": null})";
  write_file(home() / "settings.json", before);
  std::vector<std::string> args = {"reset"};
  args.insert(args.end(), c.options.begin(), c.options.end());

  const ChildResult result = run(args);

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, std::string(c.line) + "\n");
  // The record is usable in each of these cases, so no warning may appear.
  EXPECT_EQ(result.stderr_bytes, "");
  EXPECT_EQ(load_sync_settings(), with_foreign_members(c.state_after));
  // The ordered type keeps members as they stand in the file. The plain json type sorts its keys
  // and would give sync, ui, z for any order, which would hide a save that moved them.
  const auto old_file = nlohmann::ordered_json::parse(before);
  const auto new_file =
      nlohmann::ordered_json::parse(read_text_normalized(home() / "settings.json"));
  std::vector<std::string> keys;
  for (const auto& member : new_file.items()) {
    keys.push_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ui", "sync", "z"}));
  // Compares the values as compact text, so spacing in the file does not matter, but the order of
  // nested members and the form of numbers such as 2.5 do.
  EXPECT_EQ(new_file["ui"].dump(), old_file["ui"].dump());
  EXPECT_EQ(new_file["z"].dump(), old_file["z"].dump());
}

// A failing record whose retry lies 24 hours after its last failure. It has no outer braces, so a
// test can put it into a larger object or wrap it itself.
const std::string kRetryInADay =
    R"("state": "failing", "consecutive_failures": 12, "last_failure_ts": )"
    R"("2026-03-02T14:03:05Z", "last_failure_reason": "remote-404", "next_retry_after_ts": )"
    R"("2026-03-03T14:03:05Z")";

// Without --state, failing becomes enabled, while enabled and declined stay and are reported as
// unchanged. A given state wins, even failing, which then stands with no failures behind it. The
// option is tried in both spellings, "--state declined" and "--state=failing".
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncReset,
    testing::Values(
        ResetCase{"FailingWithRetryInADay",
                  kRetryInADay,
                  {},
                  SyncState::Enabled,
                  "reset the sync record: state enabled (was failing), failures cleared, no "
                  "retry pending"},
        ResetCase{"EnabledWithThreeFailures",
                  R"("state": "enabled", "consecutive_failures": 3, "last_failure_reason": )"
                  R"("timeout", "next_retry_after_ts": "2026-03-02T14:11:05Z")",
                  {},
                  SyncState::Enabled,
                  "reset the sync record: state enabled (unchanged), failures cleared, no "
                  "retry pending"},
        ResetCase{"DeclinedKeepsItsState",
                  R"("state": "declined", "consecutive_failures": 2, "last_failure_ts": )"
                  R"("2026-03-02T14:03:05Z")",
                  {},
                  SyncState::Declined,
                  "reset the sync record: state declined (unchanged), failures cleared, no "
                  "retry pending"},
        ResetCase{"StateGiven",
                  kRetryInADay,
                  {"--state", "declined"},
                  SyncState::Declined,
                  "reset the sync record: state declined (was failing), failures cleared, no "
                  "retry pending"},
        ResetCase{"StateFailingGiven",
                  R"("state": "enabled", "consecutive_failures": 1)",
                  {"--state=failing"},
                  SyncState::Failing,
                  "reset the sync record: state failing (was enabled), failures cleared, no "
                  "retry pending"}),
    CaseName{});

// State names are matched with their case, so "Enabled" is refused. The exit code is 2, for a
// wrong command line, where a reset that could not be carried out gives 1.
TEST_F(OzkSync, ResetToAnUnknownStateIsAUsageErrorAndChangesNothing) {
  const std::string before = R"({"sync": {)" + kRetryInADay + R"(}, "ui": 1})";
  write_file(home() / "settings.json", before);
  const ChildResult result = run({"reset", "--state", "Enabled"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes,
            std::string("ozk-sync: --state: expected a sync state (enabled, declined, "
                        "remind-later, unset or failing), not 'Enabled'\n") +
                kUsageHint);
  EXPECT_EQ(read_text_normalized(home() / "settings.json"), before);
}

// One invalid value makes the whole record unusable: the 3 failures beside it are not taken over
// either, and the old state is reported as unset, the default. The reset still succeeds, and the
// warning goes to standard error.
TEST_F(OzkSync, ResetOfAnUnusableRecordSaysItStartedFromTheDefault) {
  write_settings(R"({"state": "Enabled", "consecutive_failures": 3})");
  const ChildResult result = run({"reset", "--state", "enabled"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes,
            "reset the sync record: state enabled (was unset), failures cleared, no retry "
            "pending\n");
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: warning: " + path_to_text(home() / "settings.json") +
                                     R"( holds a member "sync" that is not a usable record )"
                                     R"(("state": "Enabled" is not a valid value); reset started )"
                                     "from the default record\n");
  EXPECT_EQ(load_sync_settings(), enabled_record());
}

// A directory where the settings lock file belongs: the lock cannot be taken, so nothing
// is written.
TEST_F(OzkSync, ResetThatCannotUpdateTheFileFailsWithTheError) {
  write_settings("{" + kRetryInADay + "}");
  // Read back after the write, so that both sides of the last comparison went through the same
  // normalization.
  const std::string before = read_text_normalized(home() / "settings.json");
  fs::create_directory(home() / "settings.json.lock");
  const ChildResult result = run({"reset"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  // Only the beginning is compared, as the rest is the reason for the failed update.
  EXPECT_TRUE(starts_with(result.stderr_bytes, "ozk-sync: cannot update " +
                                                   path_to_text(home() / "settings.json") + ": "));
  EXPECT_EQ(read_text_normalized(home() / "settings.json"), before);
}

// The way out of "failing": a scheduled pull that did not run pulls after the reset.
TEST_F(OzkSync, IfDuePullsAgainAfterReset) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The remote gets its new commit before the first scheduled pull, so the unchanged notes.txt
  // below shows that the pull was skipped, not that there was nothing to fetch.
  push_update();
  write_settings("{" + kRetryInADay + "}");
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due"};

  const ChildResult skipped = run(scheduled);
  // A skipped pull is no failure: it exits with 0, so the line on standard output and the
  // untouched file are what tell it from a pull that ran.
  EXPECT_EQ(skipped.exit_code, 0) << skipped.stderr_bytes;
  EXPECT_TRUE(starts_with(skipped.stdout_bytes, "not due: sync state is \"failing\""));
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "first\n");

  const ChildResult reset = run({"reset"});
  ASSERT_EQ(reset.exit_code, 0) << reset.stderr_bytes;

  // The same arguments as before; the reset in between is the only change, so it must be what lets
  // the pull run.
  const ChildResult pulled = run(scheduled);
  EXPECT_EQ(pulled.exit_code, 0) << pulled.stderr_bytes;
  EXPECT_TRUE(starts_with(pulled.stdout_bytes, "pulled origin/" + branch_ + ": updated "));
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
  // The successful pull leaves the shared record as the reset made it, enabled and otherwise at
  // its defaults.
  EXPECT_EQ(load_sync_settings(), enabled_record());
}

}  // namespace
}  // namespace ozk::test
