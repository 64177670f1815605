// ozk-sync status: the shared record and the working copy's, for people and as JSON.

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
#include "common/text.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

TEST_F(OzkSync, StatusInsideAWorkingCopyComparesItWithOrigin) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  // The fetch moves only the remote-tracking branch, so the pushed commit counts as 1 behind while
  // the checked-out branch stays where it was.
  git_ok(work(), {"fetch", "-q", "origin"});
  // A commit on top of the old tip makes the two histories diverge, which gives 1 ahead next to
  // the 1 behind; either count alone would not show that the two are told apart.
  commit_file(work(), "mine.txt", "mine\n", "mine");
  ChildOptions inside;
  // No -C is passed below: the program has to find the working copy from the directory it is
  // started in.
  inside.working_directory = work();

  const ChildResult status = run({"status"}, inside);
  EXPECT_EQ(status.exit_code, 0) << status.stderr_bytes;
  EXPECT_TRUE(contains(status.stdout_bytes, "last run:             none\n"));
  EXPECT_TRUE(contains(status.stdout_bytes,
                       "commits:              1 ahead of, 1 behind origin/" + branch_ + "\n"))
      << status.stdout_bytes;
  EXPECT_TRUE(status.stdout_bytes.ends_with("rebase in progress:   no\n"));

  // Output that is not valid JSON makes parse throw, which GoogleTest reports as a failure of this
  // test.
  const auto json = nlohmann::ordered_json::parse(run({"status", "--json"}, inside).stdout_bytes);
  const auto& working_copy = json.at("working_copy");
  EXPECT_EQ(working_copy.at("path"), work_text());
  EXPECT_EQ(working_copy.at("origin_branch"), "origin/" + branch_);
  EXPECT_EQ(working_copy.at("ahead"), 1);
  EXPECT_EQ(working_copy.at("behind"), 1);
  EXPECT_EQ(working_copy.at("rebase_in_progress"), false);
  EXPECT_EQ(working_copy.at("record").at("consecutive_failures"), 0);
  // The ten members are the ones spelled out in the NoFile case below, null ones included. A
  // member added to the record changes this count and both expected texts there.
  EXPECT_EQ(json.at("sync").size(), 10);
}

TEST_F(OzkSync, StatusShowsTheRecordForPeople) {
  write_settings(
      "{\"state\": \"enabled\", \"consecutive_failures\": 3, \"recovered_aborts\": 2, "
      "\"last_failure_ts\": \"2026-03-02T14:03:05Z\", \"last_failure_reason\": \"timeout\", "
      "\"next_retry_after_ts\": \"2026-03-02T15:03:05Z\"}");
  const ChildResult result = run({"status"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The stored times are UTC and the printed ones local at +02:00, so 14:03:05Z reads 16:03:05.
  // The * covers the age, which grows with the clock. The retry time lies in the past too, hence
  // "ago" there as well, and the stored reason "timeout" comes out as a sentence.
  EXPECT_TRUE(matches(result.stdout_bytes,
                      "state:                enabled\n"
                      "consecutive failures: 3\n"
                      "last failure:         git did not finish within the time limit\n"
                      "last failure at:      2026-03-02 16:03:05 +02:00 (* ago)\n"
                      "next retry:           2026-03-02 17:03:05 +02:00 (* ago)\n"
                      "recovered rebases:    2\n"));
}

TEST_F(OzkSync, StatusOfAWorkingCopyTellsOfARebaseInProgress) {
  SKIP_WITHOUT_GIT();
  make_repos();
  make_conflict();
  // Diverged commits alone are not a rebase in progress: the answer is still no until a pull has
  // run into the conflict.
  EXPECT_TRUE(
      run({"status", "-C", work_text()}).stdout_bytes.ends_with("rebase in progress:   no\n"));
  // An assertion, since the "yes" below rests on this pull having failed and left its rebase open.
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  EXPECT_TRUE(
      run({"status", "-C", work_text()}).stdout_bytes.ends_with("rebase in progress:   yes\n"));
  // Without -C the output ends with the shared record, so the line about a rebase is absent rather
  // than "no".
  EXPECT_TRUE(run({"status"}).stdout_bytes.ends_with("recovered rebases:    0\n"));
}

// Loading gives the default record for one with a wrongly capitalised state; status says so.
TEST_F(OzkSync, StatusWarnsOfARecordThatCannotBeUsed) {
  write_settings(R"({"state": "Enabled", "consecutive_failures": 3})");
  const ChildResult result = run({"status"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_TRUE(starts_with(result.stdout_bytes, "state:                unset\n"));
  // The comparison is exact, so the warning comes once and alone on standard error, and names the
  // file, the member and the offending value. The exit code above stays 0: an unusable record is
  // no failure of status.
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: warning: " + path_to_text(home() / "settings.json") +
                                     R"( holds a member "sync" that is not a usable record )"
                                     R"(("state": "Enabled" is not a valid value); status shows )"
                                     "the default record\n");

  // The same state in lower case is accepted, which pins the warning on the capital letter and not
  // on the members that are left out.
  write_settings(R"({"state": "enabled"})");
  const ChildResult usable = run({"status"});
  EXPECT_TRUE(starts_with(usable.stdout_bytes, "state:                enabled\n"));
  EXPECT_EQ(usable.stderr_bytes, "");
}

// One settings file and the record that status must print for it. PrintTo makes GoogleTest show
// the case's name in place of the pointers' raw values.
struct JsonCase {
  const char* name;
  // The whole settings.json, not just its member "sync"; nullopt leaves the file unwritten.
  std::optional<const char*> file;
  // The expected member "sync" as dump(2) lays it out, so spaces and line breaks count.
  const char* json;
  friend void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncStatusJson : public OzkSync, public testing::WithParamInterface<JsonCase> {};

TEST_P(OzkSyncStatusJson, PrintsTheRecordAsStored) {
  if (GetParam().file) {
    write_file(home() / "settings.json", *GetParam().file);
  }
  const ChildResult result = run({"status", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The record is the member "sync", in its stored order; outside a working copy there is
  // no record of one beside it.
  const auto output = nlohmann::ordered_json::parse(result.stdout_bytes);
  EXPECT_EQ(output.size(), 2) << result.stdout_bytes;
  // ordered_json keeps the members in the order they were printed, so this text comparison checks
  // the order too. Plain nlohmann::json would sort the keys, and a wrong order would pass unseen.
  EXPECT_EQ(output.at("sync").dump(2), GetParam().json);
  EXPECT_TRUE(output.at("working_copy").is_null()) << result.stdout_bytes;
}

// StoredOrder also leaves members out: recovered_aborts comes out as 0 and last_prompted_ts as
// null, while "extra" and "ui" do not appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncStatusJson,
    testing::Values(
        JsonCase{"NoFile", std::nullopt,
                 "{\n  \"state\": \"unset\",\n  \"remote_url\": null,\n"
                 "  \"last_prompted_ts\": null,\n  \"remind_after_ts\": null,\n"
                 "  \"acked_ts\": null,\n  \"consecutive_failures\": 0,\n"
                 "  \"recovered_aborts\": 0,\n  \"last_failure_ts\": null,\n"
                 "  \"last_failure_reason\": null,\n  \"next_retry_after_ts\": null\n}"},
        // Members in another order, a key the record does not know and another top-level
        // member: the record comes out in its stored order and nothing else.
        JsonCase{"StoredOrder",
                 "{\"ui\": {\"theme\": 1}, \"sync\": {\"next_retry_after_ts\": "
                 "\"2026-03-02T14:04:05Z\", \"extra\": true, \"last_failure_reason\": "
                 "\"nonzero: fatal: \\\"x\\\"\", \"consecutive_failures\": 1, \"state\": "
                 "\"remind-later\", \"remote_url\": \"\", \"last_failure_ts\": "
                 "\"2026-03-02T14:03:05Z\"}}",
                 "{\n  \"state\": \"remind-later\",\n  \"remote_url\": \"\",\n"
                 "  \"last_prompted_ts\": null,\n  \"remind_after_ts\": null,\n"
                 "  \"acked_ts\": null,\n  \"consecutive_failures\": 1,\n"
                 "  \"recovered_aborts\": 0,\n  \"last_failure_ts\": \"2026-03-02T14:03:05Z\",\n"
                 "  \"last_failure_reason\": \"nonzero: fatal: \\\"x\\\"\",\n"
                 "  \"next_retry_after_ts\": \"2026-03-02T14:04:05Z\"\n}"}),
    CaseName{});

}  // namespace
}  // namespace ozk::test
