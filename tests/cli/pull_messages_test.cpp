// What ozk-sync says after a pull or a recovery, from the engine's reports, with a fixed
// clock: every message that tells people where their files are and how to go on.

#include "cli/pull_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "fixed_clock.hpp"

namespace ozk::cli {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

using test_clock::kClock;

const std::string kOld = "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d";
const std::string kNew = "5d6e7f8a9b0c1d2e3f4a5d6e7f8a9b0c1d2e3f4a";
const std::string kStash = "aaaabbbbccccddddeeeeffff0000111122223333";
const std::string kSaved = "9999888877776666555544443333222211110000";

PullReport pulled(std::optional<std::string> before, std::optional<std::string> after) {
  PullReport report;
  report.head_before = std::move(before);
  report.head_after = std::move(after);
  report.outcome_recorded = true;
  report.record = SyncSettings{};
  return report;
}

PullReport stashed(PullReport report) {
  report.stashed = StashEntry{"stash@{0}", kStash};
  return report;
}

PullReport failed(PullReport report, PullStep step, GitError error) {
  report.failure = PullFailure{step, std::move(error)};
  return report;
}

SyncSettings retrying() {
  SyncSettings record;
  record.consecutive_failures = 1;
  record.last_failure_ts = "2026-03-02T14:03:05Z";
  record.last_failure_reason = "nonzero: error: could not apply 1a2b3c4";
  record.next_retry_after_ts = "2026-03-02T14:04:05Z";
  return record;
}

SyncSettings missing_remote() {
  SyncSettings record;
  record.state = SyncState::Failing;
  record.last_failure_ts = "2026-03-02T14:03:05Z";
  record.last_failure_reason = "remote-404";
  return record;
}

PullReport rebase_failed(SyncSettings record) {
  PullReport report =
      failed(pulled(kOld, kOld), PullStep::Rebase, Nonzero{"error: could not apply 1a2b3c4\n"});
  report.record = std::move(record);
  return report;
}

PullReport stopped_on_conflict() {
  PullReport report = stashed(rebase_failed(retrying()));
  report.rebase_in_progress = true;
  report.conflicted_files = {"todo.md", "a b.md"};
  return report;
}

PullReport after_recovery(RecoveryReport recovery, PullReport report) {
  report.recovery = std::move(recovery);
  return report;
}

RecoveryReport preserved_and_aborted() {
  RecoveryReport recovery;
  recovery.found = true;
  recovery.preserved = StashEntry{"stash@{1}", kSaved};
  recovery.aborted = true;
  recovery.cleared = true;
  return recovery;
}

RecoveryReport abort_that_failed() {
  RecoveryReport recovery;
  recovery.found = true;
  recovery.aborted = true;
  recovery.abort_error = Timeout{};
  return recovery;
}

RecoveryReport save_that_failed() {
  RecoveryReport recovery;
  recovery.found = true;
  recovery.preserve_failed = true;
  return recovery;
}

// The working copy of the cases, as the messages show it in the commands they give.
const std::string kDir = shell_word("/my notes");
const std::string kRetry = "; next attempt after 2026-03-02 15:04:05 +01:00 (in 1 min)";
const std::string kPop = "local changes stashed as stash@{0}; to restore them: git -C " + kDir +
                         " "
                         "stash pop stash@{0}";
const std::string kMidRebase =
    "/my notes is in the middle of a rebase; either resolve the conflicts, git -C " + kDir +
    " add "
    "the files and run git -C " +
    kDir + " rebase --continue, or run ozk-sync recover -C " + kDir +
    "; the next pull aborts it too, after saving its work in the stash";

struct MessagesCase {
  const char* name;
  PullReport report;
  Lines out;
  Lines err;
  friend void PrintTo(const MessagesCase& c, std::ostream* os) { *os << c.name; }
};

class PullMessagesTest : public testing::TestWithParam<MessagesCase> {};

TEST_P(PullMessagesTest, TellWhatHappenedAndHowToGoOn) {
  const Messages messages = pull_messages("main", "/my notes", GetParam().report, kClock);
  EXPECT_EQ(messages.out, GetParam().out);
  EXPECT_EQ(messages.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullMessagesTest,
    testing::Values(
        MessagesCase{
            "UpToDate", pulled(kOld, kOld), {"pulled origin/main: already up to date"}, {}},
        MessagesCase{
            "Updated", pulled(kOld, kNew), {"pulled origin/main: updated 1a2b3c4..5d6e7f8"}, {}},
        MessagesCase{"FirstCommit", pulled({}, kNew), {"pulled origin/main: now at 5d6e7f8"}, {}},
        MessagesCase{"StashedOnSuccess",
                     stashed(pulled(kOld, kNew)),
                     {"pulled origin/main: updated 1a2b3c4..5d6e7f8", kPop},
                     {}},
        MessagesCase{"StashedBeforeAFailedFetch",
                     failed(stashed(pulled(kOld, kOld)), PullStep::Fetch,
                            Nonzero{"fatal: couldn't find remote ref main\n"}),
                     {},
                     {"fetch failed: git exited unsuccessfully: fatal: couldn't find remote ref "
                      "main",
                      kPop}},
        MessagesCase{
            "RebaseFailedWithItsNextAttempt",
            rebase_failed(retrying()),
            {},
            {"rebase failed: git exited unsuccessfully: error: could not apply 1a2b3c4" + kRetry}},
        MessagesCase{"MissingRemote",
                     rebase_failed(missing_remote()),
                     {},
                     {"rebase failed: git exited unsuccessfully: error: could not apply 1a2b3c4; "
                      "the remote repository was not found, sync state is now \"failing\" "
                      "(scheduled pulls stay off until `ozk-sync reset`)"}},
        MessagesCase{
            "StoppedOnAConflict",
            stopped_on_conflict(),
            {},
            {"rebase failed: git exited unsuccessfully: error: could not apply 1a2b3c4" + kRetry,
             kPop + " (once the rebase is finished or aborted)",
             "the rebase stopped on a conflict in: todo.md, a b.md", kMidRebase}},
        MessagesCase{"WorkPreservedBeforeTheAbort",
                     after_recovery(preserved_and_aborted(), stashed(pulled(kOld, kNew))),
                     {"a rebase was left in progress: its work was saved as stash@{1} and the "
                      "rebase aborted; to see the work: git -C " +
                          kDir +
                          " stash show -p "
                          "stash@{1}; to restore it: git -C " +
                          kDir + " stash apply stash@{1}",
                      "pulled origin/main: updated 1a2b3c4..5d6e7f8", kPop},
                     {}},
        MessagesCase{
            "AbortThatFailed",
            after_recovery(abort_that_failed(), rebase_failed(retrying())),
            {},
            {"the abort of the rebase in progress failed: git did not finish within "
             "the time limit; it is still in progress",
             "rebase failed: git exited unsuccessfully: error: could not apply 1a2b3c4" + kRetry}},
        MessagesCase{"WorkThatCouldNotBeSaved",
                     after_recovery(save_that_failed(), pulled(kOld, kOld)),
                     {"pulled origin/main: already up to date"},
                     {"a rebase is in progress and the work in it could not be saved, so it was "
                      "not aborted; see git -C " +
                      kDir + " status"}},
        MessagesCase{"AnotherPullHoldsTheLock",
                     failed(PullReport{}, PullStep::Lock, Timeout{}),
                     {},
                     {"another pull of /my notes is still running; gave up waiting for it"}},
        MessagesCase{"BranchNameRefused",
                     failed(PullReport{}, PullStep::Arguments,
                            Io{IoError::other(IoErrorKind::InvalidInput,
                                              "not a valid branch name: \"a:b\"")}),
                     {},
                     {"cannot pull main: not a valid branch name: \"a:b\""}},
        MessagesCase{"RecordNotSaved",
                     [] {
                       PullReport report = pulled(kOld, kNew);
                       report.record.reset();
                       report.record_error =
                           IoError::other(IoErrorKind::PermissionDenied, "access denied");
                       return report;
                     }(),
                     {"pulled origin/main: updated 1a2b3c4..5d6e7f8"},
                     {"the sync record could not be saved: access denied"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(CheckoutWarningTest, OnlyForAnotherBranchOrADetachedHead) {
  WorkingCopyState state;
  state.is_working_copy = true;
  state.branch = "main";
  EXPECT_EQ(checkout_warning("main", "/notes", state), std::nullopt);
  state.branch = "draft";
  EXPECT_EQ(checkout_warning("main", "/notes", state),
            "warning: /notes has branch draft checked out, not main; the pull rebases it onto "
            "origin/main all the same");
  state.branch.reset();
  state.detached = true;
  EXPECT_EQ(checkout_warning("main", "/notes", state),
            "warning: /notes has a detached HEAD; the pull rebases it onto origin/main all the "
            "same");
  EXPECT_EQ(checkout_warning("main", "/notes", WorkingCopyState{}), std::nullopt)
      << "git says what is wrong with a directory that is no working copy";
}

TEST(RecoverMessagesTest, SayWhatReallyHappened) {
  WorkingCopyState copy;
  copy.is_working_copy = true;
  EXPECT_EQ(recover_messages("/notes", WorkingCopyState{}, {}).err,
            Lines{"/notes is not a git working copy"});
  EXPECT_EQ(recover_messages("/notes", copy, {}).out, Lines{"no rebase in progress in /notes"});
  RecoveryReport preserved = preserved_and_aborted();
  preserved.preserved->name = "stash@{0}";
  EXPECT_EQ(recover_messages("/notes", copy, preserved).out,
            Lines{"aborted the rebase in progress in /notes; its work was saved as stash@{0}: to "
                  "see it, git -C /notes stash show -p stash@{0}; to restore it, git -C /notes "
                  "stash apply stash@{0}"});
  const Messages failed = recover_messages("/notes", copy, abort_that_failed());
  EXPECT_EQ(failed.out, Lines{});
  EXPECT_EQ(failed.err, Lines{"the abort of the rebase in progress in /notes failed: git did not "
                              "finish within the time limit; it is still in progress"});
  EXPECT_EQ(recover_messages("/notes", copy, save_that_failed()).err,
            Lines{"the work of the rebase in progress in /notes could not be saved, so the rebase "
                  "was not aborted; see git -C /notes status"});
}

TEST(CommandLinesTest, EachCommandWithItsResultAndDuration) {
  PullReport report;
  report.commands = {
      GitCommandRecord{
          PullStep::Stash, {"-C", "/my notes", "stash", "--include-untracked"}, 4ms, std::nullopt},
      GitCommandRecord{PullStep::Fetch,
                       {"-C", "/my notes", "fetch", "origin", "x"},
                       1500ms,
                       GitError(Nonzero{"fatal: no\n"})},
  };
  EXPECT_EQ(command_lines(report),
            (Lines{"git -C " + kDir + " stash --include-untracked: ok (4 ms)",
                   "git -C " + kDir +
                       " fetch origin x: git exited unsuccessfully: fatal: no "
                       "(1500 ms)"}));
}

TEST(ShellWordTest, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  EXPECT_EQ(shell_word("/home/ana/notes"), "/home/ana/notes");
#ifdef _WIN32
  EXPECT_EQ(shell_word("C:\\Users\\ana\\notes"), "C:\\Users\\ana\\notes");
  EXPECT_EQ(shell_word("my notes"), "\"my notes\"");
  EXPECT_EQ(shell_word("it's"), "\"it's\"");
  EXPECT_EQ(shell_word(""), "\"\"");
#else
  EXPECT_EQ(shell_word("stash@{0}"), "'stash@{0}'");
  EXPECT_EQ(shell_word("my notes"), "'my notes'");
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_word("$HOME"), "'$HOME'");
  EXPECT_EQ(shell_word("C:\\notes"), "'C:\\notes'");
  EXPECT_EQ(shell_word(""), "''");
#endif
}

}  // namespace
}  // namespace ozk::cli
