// What ozk-sync says after a sync, from the engine's report, with a fixed clock: what was
// committed, pulled and pushed, the files that both sides changed, and each failure.

#include "cli/sync_messages.hpp"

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

// These ids differ in their first seven digits, the part that the messages print: 1a2b3c4 is
// origin's commit, 5d6e7f8 the local one, 9999888 the first merge and abcdef0 the second. An
// expected line such as "updated 1a2b3c4..9999888" therefore shows which two commits were
// reported. If two of them shared those digits, a mix-up would pass unseen.
const std::string kOrigin = "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d";
const std::string kLocal = "5d6e7f8a9b0c1d2e3f4a5d6e7f8a9b0c1d2e3f4a";
const std::string kMerge = "9999888877776666555544443333222211110000";
const std::string kRemerge = "abcdef0123456789abcdef0123456789abcdef01";
// The path has a space, so commands meant for pasting need it quoted as one word, while plain
// sentences print it raw as /my notes. Expected texts use this constant in commands and the bare
// path elsewhere. It has to stand above kResolve, which reads it while the file's constants are
// initialized from top to bottom.
const std::string kDir = shell_word("/my notes");

WorkingCopyState on_branch(std::string branch) {
  WorkingCopyState state;
  state.is_working_copy = true;
  state.branch = std::move(branch);
  return state;
}

// Leaves branch at its default, unlike on_branch: a detached HEAD has no branch to name, and the
// DetachedHead case expects a wording without one.
WorkingCopyState detached_head() {
  WorkingCopyState state;
  state.is_working_copy = true;
  state.detached = true;
  return state;
}

// from and to are the local commit before and after one round. With UpToDate both are the same id;
// a merge goes from kLocal to kMerge. The two lists default to empty, so a round without conflicts
// can leave them out.
IntegrationReport integration(Integration kind, std::string from, std::string to,
                              std::vector<BothKept> both_changed = {},
                              std::vector<std::string> kept_over_deletion = {}) {
  IntegrationReport report;
  report.kind = kind;
  report.from = std::move(from);
  report.to = std::move(to);
  report.both_changed = std::move(both_changed);
  report.kept_over_deletion = std::move(kept_over_deletion);
  return report;
}

// SyncCase falls back on this state, which matches the branch "main" that the test passes, so a
// case names a state only when the mismatch itself is under test.
const WorkingCopyState kOnMain = on_branch("main");

// The base that the other builders copy and then change. It has no commit, no push and no failure,
// and its record is set, so on its own it gives the single line "already up to date".
SyncReport up_to_date() {
  SyncReport report;
  report.head_before = kOrigin;
  report.head_after = kOrigin;
  report.integrations = {integration(Integration::UpToDate, kOrigin, kOrigin)};
  report.rounds = 1;
  report.outcome_recorded = true;
  report.record = SyncSettings{};
  return report;
}

// files drives the singular and plural wording: 1 gives "committed 1 file", 3 gives "committed 3
// files".
SyncReport committed_and_pushed(std::size_t files) {
  SyncReport report = up_to_date();
  report.committed = LocalCommit{.commit = kLocal, .files = files};
  // The round is UpToDate at the new local commit because origin brought nothing. The expected
  // output then has no "already up to date" line, as the commit and push lines already tell what
  // happened.
  report.integrations = {integration(Integration::UpToDate, kLocal, kLocal)};
  // The push range starts at origin's old commit, not at the local one, hence "updated
  // 1a2b3c4..5d6e7f8".
  report.pushed = PushReport{.from = kOrigin, .to = kLocal};
  return report;
}

// The lists end up in different streams: both_changed yields lines in err, since a person must
// settle them, while kept yields a line in out, since the changed version was already chosen.
SyncReport merged(std::vector<BothKept> both_changed, std::vector<std::string> kept = {}) {
  SyncReport report = committed_and_pushed(1);
  // Replaces the UpToDate round of committed_and_pushed instead of adding to it, so the report
  // holds one round, kLocal to kMerge, and one "pulled" line is expected.
  report.integrations = {
      integration(Integration::Merged, kLocal, kMerge, std::move(both_changed), std::move(kept))};
  report.pushed = PushReport{.from = kOrigin, .to = kMerge};
  return report;
}

// Turns a successful report into one that stopped at the given step. Commits and rounds stay, so
// the output still tells of them: committed_and_pushed(2) failing at the fetch keeps "committed 2
// files as 5d6e7f8". Steps that stop before any work start from an empty SyncReport instead.
SyncReport failed(SyncReport report, PullStep step, GitError error) {
  // The builders that push have filled this already; left in place, the report would claim a push
  // alongside the failure.
  report.pushed.reset();
  report.failure = PullFailure{step, std::move(error)};
  return report;
}

// The working copy's record then holds the same retry time.
SyncReport recorded(SyncReport report, SyncSettings record) {
  // Has to come before the next statement, which moves record away and would leave its retry time
  // unspecified.
  report.next_retry_after_ts = record.next_retry_after_ts;
  report.record = std::move(record);
  return report;
}

// A first failure that will be tried again. The time is stored in UTC and shown in the zone of the
// fixed clock: 14:04:05Z appears as "15:04:05 +01:00 (in 1 min)", so a change to kClock changes
// the expected texts too.
SyncSettings retrying() {
  SyncSettings record;
  record.consecutive_failures = 1;
  record.next_retry_after_ts = "2026-03-02T14:04:05Z";
  return record;
}

// A failure that is not retried on schedule: no retry time is set and the state is Failing. The
// expected message therefore speaks of `ozk-sync reset` where a retrying record gets "next attempt
// after".
SyncSettings missing_remote() {
  SyncSettings record;
  record.state = SyncState::Failing;
  record.last_failure_reason = "remote-404";
  return record;
}

const std::string kPulledByMerge = "pulled origin/main: updated 5d6e7f8..9999888 by a merge";
const std::string kPushedMerge = "pushed to origin/main: updated 1a2b3c4..9999888";
// The shared tail of the messages about text conflicts. It is built from kDir, so the command at
// its end stays valid for a path with a space.
const std::string kResolve =
    "keep the lines you want, delete the marker lines (<<<<<<<, |||||||, =======, >>>>>>>), then "
    "sync again: ozk-sync sync main -C " +
    kDir;
// Expected for a both-changed file whose origin_copy is empty, meaning that both versions sit in
// the file itself. A filled origin_copy, as for photo.png, gets another message that names the
// second file.
const std::string kNotesBothChanged =
    "both sides changed the same lines of notes.md: the file holds both versions between "
    "conflict markers that name each machine, committed so; edit it: " +
    kResolve;

// One report and the exact lines it must give. The name becomes part of the test's name, so within
// one instantiation it must be unique and hold just letters, digits and underscores.
struct SyncCase {
  const char* name;
  SyncReport report;
  Lines out;
  Lines err;
  // Stands last and has a default, so that a case can end after err; the two cases about the wrong
  // checkout give their own state.
  WorkingCopyState before = kOnMain;
  // GoogleTest finds this through argument-dependent lookup and prints the case by its name;
  // without it, a failure would show the parameter as raw bytes.
  friend void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }
};

class SyncMessagesTest : public testing::TestWithParam<SyncCase> {};

TEST_P(SyncMessagesTest, TellWhatHappenedAndHowToGoOn) {
  // Passes no StepTimeout, so these cases cover the wording without a known limit;
  // SyncTimeoutLines covers the rest.
  const Messages messages =
      sync_messages("main", "/my notes", GetParam().before, GetParam().report, kClock);
  // Whole vectors are compared, so an extra, missing or reordered line fails as well as a wrong
  // word. Both streams are checked even when the first differs, which shows a line that went to
  // the wrong one.
  EXPECT_EQ(messages.out, GetParam().out);
  EXPECT_EQ(messages.err, GetParam().err);
}

// Nothing was committed or pushed here, so one line is expected, and without "by a merge", which
// belongs to Integration::Merged.
SyncReport fast_forward() {
  SyncReport report = up_to_date();
  report.integrations = {integration(Integration::FastForward, kOrigin, kMerge)};
  return report;
}

// Two merges in one sync, as when origin moves on before the push: the second starts at the commit
// the first made, 9999888..abcdef0.
SyncReport in_two_rounds() {
  SyncReport report = merged({{.path = "notes.md", .origin_copy = ""}});
  // A copy, not a reference: the push_back further down may reallocate the vector and would leave
  // a reference dangling. The copy also carries notes.md over, so both rounds list that file and
  // the messages have to name it once.
  IntegrationReport second = report.integrations.front();
  second.from = kMerge;
  second.to = kRemerge;
  second.both_changed.push_back({.path = "todo.md", .origin_copy = ""});
  report.integrations.push_back(second);
  // One push covers both rounds, from origin's old commit to the last merge: 1a2b3c4..abcdef0.
  report.pushed = PushReport{.from = kOrigin, .to = kRemerge};
  return report;
}

// saved decides between two messages: with an entry, the commands to see and restore the work;
// with nullopt, a note that the merge was undone and held no work. The commands use the stash's
// commit id, because stash@{0} names another entry once something else is stashed.
SyncReport with_stopped_merge(std::optional<StashEntry> saved) {
  SyncReport report = up_to_date();
  report.merge_found = true;
  report.merge_preserved = std::move(saved);
  return report;
}

// A stopped rebase is reported through recovery, not through merge_found, yet must read like the
// saved merge with "rebase" in its place.
SyncReport with_stopped_rebase() {
  SyncReport report = up_to_date();
  report.recovery.found = true;
  report.recovery.preserved = StashEntry{"stash@{0}", kMerge};
  report.recovery.aborted = true;
  report.recovery.cleared = true;
  return report;
}

// The sync itself succeeded, so its usual line stays in out, and the failure to save the record is
// added in err.
SyncReport unsaved_record() {
  SyncReport report = up_to_date();
  report.record.reset();
  report.record_error = IoError::other(IoErrorKind::PermissionDenied, "Permission denied");
  return report;
}

// Reports without a failure, each checked out on main. The function at the end turns each case's
// name into the test's name; this instantiation and the one for failures share SyncMessagesTest,
// so their prefixes must differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncMessagesTest,
    testing::Values(
        SyncCase{"NothingToDo", up_to_date(), {"synced origin/main: already up to date"}, {}},
        SyncCase{"OneFileCommittedAndPushed",
                 committed_and_pushed(1),
                 {"committed 1 file as 5d6e7f8", "pushed to origin/main: updated 1a2b3c4..5d6e7f8"},
                 {}},
        SyncCase{
            "FilesCommitted",
            committed_and_pushed(3),
            {"committed 3 files as 5d6e7f8", "pushed to origin/main: updated 1a2b3c4..5d6e7f8"},
            {}},
        SyncCase{"RemoteChangePulled",
                 fast_forward(),
                 {"pulled origin/main: updated 1a2b3c4..9999888"},
                 {}},
        SyncCase{"BothSidesMerged",
                 merged({}),
                 {"committed 1 file as 5d6e7f8", kPulledByMerge, kPushedMerge},
                 {}},
        // What needs settling goes where errors go, which --quiet does not silence.
        SyncCase{"SameLinesChangedOnBothSides",
                 merged({{.path = "notes.md", .origin_copy = ""}}),
                 {"committed 1 file as 5d6e7f8", kPulledByMerge, kPushedMerge},
                 {kNotesBothChanged}},
        SyncCase{"BinaryChangedOnBothSides",
                 merged({{.path = "photo.png", .origin_copy = "photo.from-laptop-b.png"}}),
                 {"committed 1 file as 5d6e7f8", kPulledByMerge, kPushedMerge},
                 {"both sides changed photo.png: this side's version is photo.png, the other "
                  "machine's is beside it as photo.from-laptop-b.png; keep the one you want, "
                  "delete the other, then sync again"}},
        SyncCase{"ChangedHereDeletedThere",
                 merged({}, {"old.md"}),
                 {"committed 1 file as 5d6e7f8", kPulledByMerge, kPushedMerge,
                  "old.md was changed on one side and deleted on the other: the changed version "
                  "is kept"},
                 {}},
        // The file of the first round is named once, the second round's file after it.
        SyncCase{"TwoRoundsEachFileOnce",
                 in_two_rounds(),
                 {"committed 1 file as 5d6e7f8", kPulledByMerge,
                  "pulled origin/main: updated 9999888..abcdef0 by a merge",
                  "pushed to origin/main: updated 1a2b3c4..abcdef0"},
                 {kNotesBothChanged,
                  "both sides changed the same lines of todo.md: the file holds both versions "
                  "between conflict markers that name each machine, committed so; edit it: " +
                      kResolve}},
        SyncCase{"StoppedMergeSaved",
                 with_stopped_merge(StashEntry{"stash@{0}", kMerge}),
                 {"a merge was left in progress: its work was saved as stash@{0} and the merge "
                  "aborted; to see the work: git -C " +
                      kDir + " stash show -p " + kMerge + "; to restore it: git -C " + kDir +
                      " stash apply " + kMerge,
                  "synced origin/main: already up to date"},
                 {}},
        SyncCase{
            "StoppedMergeWithoutWork",
            with_stopped_merge(std::nullopt),
            {"undid the merge that an interrupted sync left: the files git was writing are back "
             "as they were, and none of them held work of yours",
             "synced origin/main: already up to date"},
            {}},
        SyncCase{"StoppedRebaseRecovered",
                 with_stopped_rebase(),
                 {"a rebase was left in progress: its work was saved as stash@{0} and the "
                  "rebase aborted; to see the work: git -C " +
                      kDir + " stash show -p " + kMerge + "; to restore it: git -C " + kDir +
                      " stash apply " + kMerge,
                  "synced origin/main: already up to date"},
                 {}},
        SyncCase{"RecordNotSaved",
                 unsaved_record(),
                 {"synced origin/main: already up to date"},
                 {"the sync record could not be saved: Permission denied"}}),
    [](const testing::TestParamInfo<SyncCase>& tested) { return tested.param.name; });

// Each failure names its step and its cause; what was done before it is still said.
INSTANTIATE_TEST_SUITE_P(
    Failures, SyncMessagesTest,
    testing::Values(
        SyncCase{"OtherBranchCheckedOut",
                 failed(SyncReport{}, PullStep::Arguments,
                        Io{IoError::other(IoErrorKind::InvalidInput, "not on main")}),
                 {},
                 {"cannot sync main: /my notes has branch draft checked out; sync works only on "
                  "the branch checked out: git -C " +
                  kDir + " switch main, then sync again"},
                 on_branch("draft")},
        SyncCase{"DetachedHead",
                 failed(SyncReport{}, PullStep::Arguments,
                        Io{IoError::other(IoErrorKind::InvalidInput, "detached")}),
                 {},
                 {"cannot sync main: /my notes has a detached HEAD; sync works only on the "
                  "branch checked out: git -C " +
                  kDir + " switch main, then sync again"},
                 detached_head()},
        SyncCase{"InvalidPath",
                 failed(SyncReport{}, PullStep::Arguments,
                        Io{IoError::other(IoErrorKind::InvalidInput, "the path cannot reach git")}),
                 {},
                 {"cannot sync main: the path cannot reach git"}},
        SyncCase{"Locked",
                 failed(SyncReport{}, PullStep::Lock, Timeout{}),
                 {},
                 {"another sync or pull of /my notes is still running; gave up waiting for it"}},
        SyncCase{
            "NoIdentity",
            failed(SyncReport{}, PullStep::Identity, Nonzero{"no git identity to commit with\n"}),
            {},
            {"cannot commit: git has no identity to commit with; set one with git config --global "
             "user.name " +
             shell_word("Your Name") +
             " and git config --global user.email you@example.com (for this working copy alone: "
             "git -C " +
             kDir + " config user.name " + shell_word("Your Name") + " and git -C " + kDir +
             " config user.email you@example.com)"}},
        SyncCase{"HookRefusedTheCommit",
                 failed(SyncReport{}, PullStep::Commit, Nonzero{"hook says no\n"}),
                 {},
                 {"commit failed: git exited unsuccessfully: hook says no"}},
        SyncCase{"FetchFailedAfterTheCommit",
                 recorded(failed(committed_and_pushed(2), PullStep::Fetch,
                                 Nonzero{"fatal: unable to access\n"}),
                          retrying()),
                 {"committed 2 files as 5d6e7f8"},
                 {"fetch failed: git exited unsuccessfully: fatal: unable to access; next "
                  "attempt after 2026-03-02 15:04:05 +01:00 (in 1 min)"}},
        SyncCase{"RemoteMissing",
                 recorded(failed(up_to_date(), PullStep::Fetch,
                                 Nonzero{"fatal: repository not found\n"}),
                          missing_remote()),
                 {},
                 {"fetch failed: the server has no such repository; origin's URL: git -C " + kDir +
                      " remote get-url origin; the remote repository was not found, sync state "
                      "is now \"failing\" (scheduled syncs stay off until `ozk-sync reset`)",
                  "  fatal: repository not found"}},
        // The merge was committed; the files that need settling go where the failure goes.
        SyncCase{"PushRefusedAfterAMerge",
                 recorded(failed(merged({{.path = "notes.md", .origin_copy = ""}}), PullStep::Push,
                                 Nonzero{"! [rejected] main -> main (fetch first)\n"}),
                          retrying()),
                 {"committed 1 file as 5d6e7f8", kPulledByMerge},
                 {kNotesBothChanged,
                  "push failed: git exited unsuccessfully: ! [rejected] main -> main (fetch "
                  "first); next attempt after 2026-03-02 15:04:05 +01:00 (in 1 min)"}}),
    [](const testing::TestParamInfo<SyncCase>& tested) { return tested.param.name; });

// Commits, pushes and clean merges pass without a call for attention. A kept deletion and a
// stopped merge do call for it, although their lines go to out, so this answer cannot be derived
// from err being empty.
TEST(SyncNeedsAttention, OnlyWhatPeopleMustLookAt) {
  EXPECT_FALSE(sync_needs_attention(up_to_date()));
  EXPECT_FALSE(sync_needs_attention(committed_and_pushed(2)));
  EXPECT_FALSE(sync_needs_attention(merged({})));
  EXPECT_TRUE(sync_needs_attention(merged({{.path = "notes.md", .origin_copy = ""}})));
  EXPECT_TRUE(sync_needs_attention(merged({}, {"old.md"})));
  // Even with nothing saved, an interrupted merge that was undone counts as something to look at.
  EXPECT_TRUE(sync_needs_attention(with_stopped_merge(std::nullopt)));
  EXPECT_TRUE(sync_needs_attention(with_stopped_rebase()));
}

TEST(SyncVerboseLines, NameTheWorkingCopyTheBranchAndTheTimes) {
  // The 30 s come from a default PullLimits, so changing that default changes this text.
  EXPECT_EQ(sync_start_line("main", "/my notes", PullLimits{}),
            "syncing /my notes with origin/main, each step within 30 s");
  // Milliseconds are shown as a fraction of a second: 1250 ms reads 1.25 s.
  EXPECT_EQ(sync_duration_line(1250ms), "the sync took 1.25 s");
}

// step selects the word at the start of the message, such as "fetch failed"; timeout selects the
// cause that follows it.
struct SyncTimeoutCase {
  std::string name;
  PullStep step;
  StepTimeout timeout;
  std::string err;
};

class SyncTimeoutLines : public testing::TestWithParam<SyncTimeoutCase> {};

// Covers a Timeout for which the limit is known. The Locked case above also fails with Timeout,
// but at the Lock step, where the text speaks of another sync and gives no limit.
TEST_P(SyncTimeoutLines, TellTheLimitOrTheInterruption) {
  const SyncTimeoutCase& tested = GetParam();
  const Messages messages =
      sync_messages("main", "/my notes", WorkingCopyState{},
                    failed(SyncReport{}, tested.step, Timeout{}), kClock, tested.timeout);
  // Exactly one line is expected, so the cause must not be repeated on a second one.
  EXPECT_EQ(messages.err, Lines{tested.err});
}

// The two limits, 30 s and 2 s, show that the number comes from the argument. The interrupted
// cases carry a limit of 30 s as well, yet expect neither the number nor the hint about --timeout:
// more time would not have helped there.
INSTANTIATE_TEST_SUITE_P(
    Steps, SyncTimeoutLines,
    testing::Values(
        SyncTimeoutCase{"FetchAtTheDefault", PullStep::Fetch, StepTimeout{.limit = 30s},
                        "fetch failed: git did not finish within the time limit of 30 s (raise "
                        "it with --timeout SECONDS)"},
        SyncTimeoutCase{"PushAtAShortLimit", PullStep::Push, StepTimeout{.limit = 2s},
                        "push failed: git did not finish within the time limit of 2 s (raise it "
                        "with --timeout SECONDS)"},
        SyncTimeoutCase{"FetchInterrupted", PullStep::Fetch,
                        StepTimeout{.limit = 30s, .interrupted = true},
                        "fetch failed: git was stopped because the program was interrupted"},
        SyncTimeoutCase{"MergeInterrupted", PullStep::Merge,
                        StepTimeout{.limit = 30s, .interrupted = true},
                        "merge failed: git was stopped because the program was interrupted"}),
    [](const testing::TestParamInfo<SyncTimeoutCase>& tested) { return tested.param.name; });

}  // namespace
}  // namespace ozk::cli
