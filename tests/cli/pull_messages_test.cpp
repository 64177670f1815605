// What ozk-sync says after a pull or a recovery, from the engine's reports, with a fixed
// clock: every message that tells people where their files are and how to go on.

#include "cli/pull_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/text.hpp"
#include "fixed_clock.hpp"

namespace ozk::cli {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

using test_clock::kClock;

// The first seven characters are what an update line shows: kOld and kNew come out as
// 1a2b3c4..5d6e7f8. A changed value here has to be changed in the expected texts too, where the
// short forms are typed out.
const std::string kOld = "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d";
const std::string kNew = "5d6e7f8a9b0c1d2e3f4a5d6e7f8a9b0c1d2e3f4a";
// kStash stands for the entry that the pull itself makes and kSaved for the one that a recovery
// makes. They differ so that a message giving the command for the wrong entry fails its
// comparison.
const std::string kStash = "aaaabbbbccccddddeeeeffff0000111122223333";
const std::string kSaved = "9999888877776666555544443333222211110000";

// The base report that the other builders wrap, with no failure in it. The two heads choose the
// wording: equal gives "already up to date", different gives "updated 1a2b3c4..5d6e7f8", and an
// empty before gives "now at 5d6e7f8".
PullReport pulled(std::optional<std::string> before, std::optional<std::string> after) {
  PullReport report;
  report.head_before = std::move(before);
  report.head_after = std::move(after);
  report.outcome_recorded = true;
  // A record must be present here, even a default one. RecordNotSaved takes it away again and sets
  // record_error to get the warning about the sync record.
  report.record = SyncSettings{};
  return report;
}

// Takes and returns the report by value, like the builders below, so that calls nest inside a
// case, as in failed(stashed(pulled(...)), ...), and no case shares state with another.
PullReport stashed(PullReport report) {
  report.stashed = StashEntry{"stash@{0}", kStash};
  return report;
}

// Adds only the failure and keeps the heads and the stash entry, because a pull can stash local
// changes and then fail. The messages must still say where those changes are.
PullReport failed(PullReport report, PullStep step, GitError error) {
  report.failure = PullFailure{step, std::move(error)};
  return report;
}

// A first failure with another attempt planned. The next attempt at 14:04:05Z is what kRetry shows
// as 15:04:05 +01:00, so these two must be changed together.
SyncSettings retrying() {
  SyncSettings record;
  record.consecutive_failures = 1;
  record.last_failure_ts = "2026-03-02T14:03:05Z";
  // The reason kept in the record has its own form, starting with "nonzero:". The expected lines
  // take their text from the report's failure instead, which reads "git exited unsuccessfully:".
  record.last_failure_reason = "nonzero: error: could not apply 1a2b3c4";
  record.next_retry_after_ts = "2026-03-02T14:04:05Z";
  return record;
}

// The Failing state comes without a next attempt time. The expected line therefore ends with the
// new state and the way out, `ozk-sync reset`, where the retrying record ends with a time.
SyncSettings missing_remote() {
  SyncSettings record;
  record.state = SyncState::Failing;
  record.last_failure_ts = "2026-03-02T14:03:05Z";
  record.last_failure_reason = "remote-404";
  return record;
}

// A failed rebase leaves HEAD where it was, so both heads are kOld. The git error ends in a
// newline that must not reach the message, and the record passed in decides how the line ends: a
// next attempt or the failing state.
PullReport rebase_failed(SyncSettings record) {
  PullReport report =
      failed(pulled(kOld, kOld), PullStep::Rebase, Nonzero{"error: could not apply 1a2b3c4\n"});
  report.record = std::move(record);
  return report;
}

// The fullest failure: a rebase that git left open, with local changes still in the stash. It
// gives four lines in a fixed order: the failure, the stash entry, the conflicted files and the
// ways to go on.
PullReport stopped_on_conflict() {
  PullReport report = stashed(rebase_failed(retrying()));
  report.rebase_in_progress = true;
  // The second name has a space, and the message still lists it without quotes, since the list is
  // for reading and not for pasting into a shell.
  report.conflicted_files = {"todo.md", "a b.md"};
  return report;
}

// For a recovery that let the pull go on: the report keeps its own outcome, and the line about the
// recovery comes before it. stopped_by_the_recovery below is for the other case, where nothing was
// pulled.
PullReport after_recovery(RecoveryReport recovery, PullReport report) {
  report.recovery = std::move(recovery);
  return report;
}

// The work of the old rebase was stashed first and the abort then succeeded. The entry is
// stash@{1} because, in the case that uses it, the pull stashes afterwards and its new entry takes
// the place of stash@{0}.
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
  // aborted is set here together with an abort_error, and the expected text says the rebase is
  // still in progress. So aborted alone does not mean success, and code that reads the report has
  // to look at the error as well.
  recovery.aborted = true;
  recovery.abort_error = Timeout{};
  return recovery;
}

// The work could not be stashed, so aborted is left unset: the rebase has to stay as it is, or the
// unsaved work would be lost. The defaults give a plain timeout; a lock path changes the cause
// shown to the user.
RecoveryReport save_that_failed(GitError error = Timeout{},
                                std::optional<std::filesystem::path> lock = std::nullopt) {
  RecoveryReport recovery;
  recovery.found = true;
  recovery.preserve_failed = true;
  recovery.preserve_error = std::move(error);
  recovery.index_lock = std::move(lock);
  return recovery;
}

// The messages print this path just as the report holds it. The recover cases below use /notes as
// the directory and still expect /my notes/.git/index.lock in the text.
const std::filesystem::path kIndexLock = "/my notes/.git/index.lock";
const GitError kCouldNotWriteIndex = Nonzero{"error: could not write index\n"};

// Both the git error and the lock path are set, and the expected text has only the advice about
// the lock. "could not write index" would not tell the user which file to remove.
RecoveryReport save_that_met_the_index_lock() {
  return save_that_failed(kCouldNotWriteIndex, kIndexLock);
}

// Starts from an empty report because the pull never got as far as reading or moving HEAD. The
// step and error of the failure repeat what the recovery met, yet the user must get one line about
// it and not two.
PullReport stopped_by_the_recovery(RecoveryReport recovery, PullStep step, GitError error) {
  PullReport report = failed(PullReport{}, step, std::move(error));
  report.recovery = std::move(recovery);
  return report;
}

// A git am uses much of the same machinery as a rebase but is not the tool's to end. Nothing is
// preserved or aborted here, and the message gives the user the two git commands that finish or
// drop it.
RecoveryReport am_in_progress() {
  RecoveryReport recovery;
  recovery.found = true;
  recovery.am_in_progress = true;
  return recovery;
}

// A rebase state without orig-head, ended by git rebase --quit.
RecoveryReport quit(std::optional<StashEntry> preserved) {
  RecoveryReport recovery;
  recovery.found = true;
  recovery.preserved = std::move(preserved);
  // quit is set on top of aborted and cleared. The expected text says "cleared" and not "aborted",
  // so quit has to decide the wording before aborted is looked at.
  recovery.quit = true;
  recovery.aborted = true;
  recovery.cleared = true;
  return recovery;
}

// The same lock as above, met by the pull's own stash and not by a recovery. Here the path sits on
// the failure, so the messages have to look for it in both places.
PullReport stash_that_met_the_index_lock() {
  PullReport report = failed(pulled(kOld, kOld), PullStep::Stash, kCouldNotWriteIndex);
  report.failure->index_lock = kIndexLock;
  return report;
}

// The working copy of the cases, as the messages show it in the commands they give.
const std::string kDir = shell_word("/my notes");
// The time is given in the zone of the fixed clock, one hour ahead of the 14:04:05Z in the record
// of retrying(). The "in 1 min" is counted from that clock, so the text does not depend on when
// the test runs.
const std::string kRetry = "; next attempt after 2026-03-02 15:04:05 +01:00 (in 1 min)";
// The entry by its commit: stash@{0} names another entry once a later pull stashes.
const std::string kApply = "git -C " + kDir + " stash apply " + kStash;
// stash apply, unlike stash pop, leaves the entry in the list. The user is told so, or the
// leftover entry would look like changes not yet restored.
const std::string kKept = " (the entry then stays in the stash list until dropped)";
// These strings are built when the program starts, in the order they are defined. This one has to
// stay below kApply and kKept, and those below kDir, or it would be put together from strings not
// yet constructed.
const std::string kStashed =
    "local changes stashed as stash@{0}; to restore them: " + kApply + kKept;
// Gives both ways out of an open rebase, finishing it by hand or recover, and says what happens if
// the user does neither. The directory goes into each command through kDir, so that a path with a
// space can be pasted as it is.
const std::string kMidRebase =
    "/my notes is in the middle of a rebase; either resolve the conflicts, git -C " + kDir +
    " add "
    "the files and run git -C " +
    kDir + " rebase --continue, or run ozk-sync recover -C " + kDir +
    "; the next pull aborts it too, after saving its work in the stash";

// One report and the full output expected from it. out and err are compared as whole lists, so an
// extra line, a missing one or a changed order fails the case, as does a line sent to the wrong
// stream.
struct MessagesCase {
  const char* name;
  PullReport report;
  Lines out;
  Lines err;
  // GoogleTest finds this function by argument lookup and prints the case by its name. Without it
  // a failure would show the bytes of the struct.
  friend void PrintTo(const MessagesCase& c, std::ostream* os) { *os << c.name; }
};

class PullMessagesTest : public testing::TestWithParam<MessagesCase> {};

TEST_P(PullMessagesTest, TellWhatHappenedAndHowToGoOn) {
  // No step timeout is passed here, so the timeout cases in this table expect "within the time
  // limit" with no figure. PullTimeoutLines below passes one and expects the figure.
  const Messages messages = pull_messages("main", "/my notes", GetParam().report, kClock);
  EXPECT_EQ(messages.out, GetParam().out);
  EXPECT_EQ(messages.err, GetParam().err);
}

// A pull that failed has its stash line in err beside the failure, while a successful one has it
// in out. Only RecordNotSaved fills both lists, since the pull itself worked. The lambda at the
// end turns each name into a test name, so names must be unique and made of letters, digits or
// underscores.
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
                     {"pulled origin/main: updated 1a2b3c4..5d6e7f8", kStashed},
                     {}},
        MessagesCase{"StashedWithoutACommitKnown",
                     [] {
                       PullReport report = stashed(pulled(kOld, kOld));
                       // With no commit known, the command has to fall back on stash@{0}, the name
                       // that a later stash would shift to another entry.
                       report.stashed->commit.clear();
                       return report;
                     }(),
                     {"pulled origin/main: already up to date",
                      "local changes stashed as stash@{0}; to restore them: git -C " + kDir +
                          " stash apply stash@{0}" + kKept},
                     {}},
        MessagesCase{"StashedBeforeAFailedFetch",
                     failed(stashed(pulled(kOld, kOld)), PullStep::Fetch,
                            Nonzero{"fatal: couldn't find remote ref main\n"}),
                     {},
                     {"fetch failed: git exited unsuccessfully: fatal: couldn't find remote ref "
                      "main",
                      kStashed}},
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
             "local changes stashed as stash@{0}; to restore them once the rebase is finished "
             "or aborted: " +
                 kApply + kKept,
             "the rebase stopped on a conflict in: todo.md, a b.md", kMidRebase}},
        MessagesCase{"WorkPreservedBeforeTheAbort",
                     after_recovery(preserved_and_aborted(), stashed(pulled(kOld, kNew))),
                     {"a rebase was left in progress: its work was saved as stash@{1} and the "
                      "rebase aborted; to see the work: git -C " +
                          kDir + " stash show -p " + kSaved + "; to restore it: git -C " + kDir +
                          " stash apply " + kSaved,
                      "pulled origin/main: updated 1a2b3c4..5d6e7f8", kStashed},
                     {}},
        MessagesCase{"AbortThatFailed",
                     stopped_by_the_recovery(abort_that_failed(), PullStep::Abort, Timeout{}),
                     {},
                     {"the abort of the rebase in progress failed: git did not finish within "
                      "the time limit; it is still in progress and nothing was pulled"}},
        MessagesCase{"WorkThatCouldNotBeSaved",
                     stopped_by_the_recovery(save_that_failed(), PullStep::Preserve, Timeout{}),
                     {},
                     {"a rebase is in progress and the work in it could not be saved, so it was "
                      "not aborted and nothing was pulled (see git -C " +
                      kDir + " status): git did not finish within the time limit"}},
        MessagesCase{"IndexLockInTheWayOfTheSave",
                     stopped_by_the_recovery(save_that_met_the_index_lock(), PullStep::Preserve,
                                             kCouldNotWriteIndex),
                     {},
                     {"a rebase is in progress and the work in it could not be saved, so it was "
                      "not aborted and nothing was pulled (see git -C " +
                      kDir +
                      " status): /my notes/.git/index.lock exists: another git may be running "
                      "in this working copy; if none is, remove that file and try again"}},
        MessagesCase{"IndexLockInTheWayOfTheStash",
                     stash_that_met_the_index_lock(),
                     {},
                     {"stash failed: /my notes/.git/index.lock exists: another git may be running "
                      "in this working copy; if none is, remove that file and try again"}},
        MessagesCase{"AmInProgress",
                     stopped_by_the_recovery(am_in_progress(), PullStep::Abort,
                                             Io{IoError::other(IoErrorKind::ResourceBusy,
                                                               "a git am is in progress")}),
                     {},
                     {"a git am is in progress in /my notes, which the pull leaves alone: finish "
                      "it with git -C " +
                      kDir + " am --continue or drop it with git -C " + kDir +
                      " am --abort; nothing was pulled"}},
        MessagesCase{
            "StateWithoutOrigHeadQuit",
            after_recovery(quit(StashEntry{"stash@{1}", kSaved}), stashed(pulled(kOld, kNew))),
            {"cleared a rebase state left in progress, which git cannot abort (it has "
             "no orig-head), leaving HEAD and the files as they were; its work was also "
             "saved as stash@{1}: to see it, git -C " +
                 kDir + " stash show -p " + kSaved + "; to restore it, git -C " + kDir +
                 " stash apply " + kSaved,
             "pulled origin/main: updated 1a2b3c4..5d6e7f8", kStashed},
            {}},
        MessagesCase{"AnotherPullHoldsTheLock",
                     failed(PullReport{}, PullStep::Lock, Timeout{}),
                     {},
                     {"another pull of /my notes is still running; gave up waiting for it"}},
        MessagesCase{"LockFileThatCannotBeOpened",
                     failed(PullReport{}, PullStep::Lock,
                            Io{IoError{.os_code = 30,
                                       .kind = IoErrorKind::ReadOnlyFilesystem,
                                       .message = "/my notes/.git/ozk-sync.lock: Read-only file "
                                                  "system"}}),
                     {},
                     {"cannot take the lock of /my notes: /my notes/.git/ozk-sync.lock: Read-only "
                      "file system (os error 30)"}},
        MessagesCase{"BranchNameRefused",
                     failed(PullReport{}, PullStep::Arguments,
                            Io{IoError::other(IoErrorKind::InvalidInput,
                                              "not a valid branch name: \"a:b\"")}),
                     {},
                     {"cannot pull main: not a valid branch name: \"a:b\""}},
        MessagesCase{"RecordNotSaved",
                     [] {
                       PullReport report = pulled(kOld, kNew);
                       // The pull succeeded and only the saving of the record failed. No failure
                       // is set, so the update line stays in out and err gets just the warning.
                       report.record.reset();
                       report.record_error =
                           IoError::other(IoErrorKind::PermissionDenied, "access denied");
                       return report;
                     }(),
                     {"pulled origin/main: updated 1a2b3c4..5d6e7f8"},
                     {"the sync record could not be saved: access denied"}}),
    [](const auto& param) { return std::string(param.param.name); });

// One state goes through the cases in turn: the branch that is pulled gives no warning, another
// branch gives one that names both, and a detached HEAD gives one without a branch name.
TEST(CheckoutWarningTest, OnlyForAnotherBranchOrADetachedHead) {
  WorkingCopyState state;
  state.is_working_copy = true;
  state.branch = "main";
  EXPECT_EQ(checkout_warning("main", "/notes", state), std::nullopt);
  state.branch = "draft";
  EXPECT_EQ(checkout_warning("main", "/notes", state),
            "warning: /notes has branch draft checked out, not main; the pull rebases it onto "
            "origin/main all the same");
  // A detached HEAD has no branch, so the name is cleared along with setting the flag. Leaving
  // "draft" there would make a state that mixes the two cases.
  state.branch.reset();
  state.detached = true;
  EXPECT_EQ(checkout_warning("main", "/notes", state),
            "warning: /notes has a detached HEAD; the pull rebases it onto origin/main all the "
            "same");
  EXPECT_EQ(checkout_warning("main", "/notes", WorkingCopyState{}), std::nullopt)
      << "git says what is wrong with a directory that is no working copy";
}

// Goes through the outcomes of recover: no working copy, nothing found, aborted, abort failed,
// save failed, git am, and a state that was cleared. Outcomes that need the user to act are
// expected in err, the others in out.
TEST(RecoverMessagesTest, SayWhatReallyHappened) {
  WorkingCopyState copy;
  copy.is_working_copy = true;
  EXPECT_EQ(recover_messages("/notes", WorkingCopyState{}, {}).err,
            Lines{"/notes is not a git working copy"});
  // An empty recovery report means that the search ran and found nothing, which is a good result
  // and goes to out. A search that could not run must set not_started, as tested further down.
  EXPECT_EQ(recover_messages("/notes", copy, {}).out, Lines{"no rebase in progress in /notes"});
  RecoveryReport preserved = preserved_and_aborted();
  // recover does not pull afterwards, so no newer entry pushes the saved work down and it keeps
  // the name stash@{0}. The commands still use the commit, which stays right when a later stash
  // moves the entry.
  preserved.preserved->name = "stash@{0}";
  EXPECT_EQ(recover_messages("/notes", copy, preserved).out,
            Lines{"aborted the rebase in progress in /notes; its work was saved as stash@{0}: to "
                  "see it, git -C /notes stash show -p " +
                  kSaved + "; to restore it, git -C /notes stash apply " + kSaved});
  // The same report as in the AbortThatFailed case, but the text ends at "still in progress".
  // "nothing was pulled" belongs to a pull and would puzzle someone who ran recover.
  const Messages failed = recover_messages("/notes", copy, abort_that_failed());
  EXPECT_EQ(failed.out, Lines{});
  EXPECT_EQ(failed.err, Lines{"the abort of the rebase in progress in /notes failed: git did not "
                              "finish within the time limit; it is still in progress"});
  EXPECT_EQ(recover_messages("/notes", copy, save_that_failed()).err,
            Lines{"the work of the rebase in progress in /notes could not be saved, so the rebase "
                  "was not aborted (see git -C /notes status): git did not finish within the "
                  "time limit"});
  EXPECT_EQ(recover_messages("/notes", copy, save_that_met_the_index_lock()).err,
            Lines{"the work of the rebase in progress in /notes could not be saved, so the rebase "
                  "was not aborted (see git -C /notes status): /my notes/.git/index.lock exists: "
                  "another git may be running in this working copy; if none is, remove that file "
                  "and try again"});
  EXPECT_EQ(recover_messages("/notes", copy, am_in_progress()).err,
            Lines{"a git am is in progress in /notes, which recover leaves alone: finish it with "
                  "git -C /notes am --continue or drop it with git -C /notes am --abort"});
  // With no entry preserved there must be no stash commands at all, and the line ends after "as
  // they were".
  EXPECT_EQ(recover_messages("/notes", copy, quit(std::nullopt)).out,
            Lines{"cleared the rebase state in /notes, which git cannot abort (it has no "
                  "orig-head), leaving HEAD and the files as they were"});
  RecoveryReport quit_that_failed = quit(std::nullopt);
  // quit and aborted stay true while cleared is false and an error is set. As with a failed abort,
  // the error wins, and the line goes to err with "still in progress".
  quit_that_failed.cleared = false;
  quit_that_failed.abort_error = Nonzero{"error: could not remove '.git/rebase-merge'\n"};
  EXPECT_EQ(recover_messages("/notes", copy, quit_that_failed).err,
            Lines{"the clearing of the rebase state in /notes failed: git exited "
                  "unsuccessfully: error: could not remove '.git/rebase-merge'; it is still in "
                  "progress"});
}

// Names that a repository or a directory may hold, made to drive a terminal and to forge
// a line of output: every message shows them quoted, none sends a control character raw.
TEST(HostileNamesTest, EveryMessageQuotesThem) {
  // The escape sequence would clear the screen, and the newline would start a line that looks like
  // the tool's own report of success.
  const std::filesystem::path dir = "/n\x1b[2J\nozk-sync: done";
  // Combines a recovery, a stash, a failure and a conflict, so that one report brings the
  // directory and the file names into as many messages as it can.
  PullReport conflict = after_recovery(preserved_and_aborted(), stopped_on_conflict());
  conflict.conflicted_files = {"\x1b]0;owned\x07.md", "b\nozk-sync: pulled"};
  WorkingCopyState other;
  other.is_working_copy = true;
  other.branch = "x\x1b[31m";
  conflict.commands = {GitCommandRecord{PullStep::Stash, {"-C", path_to_text(dir)}, 1ms, {}}};

  Lines lines;
  // Appends out before err, which fixes the positions that the checks below rely on.
  const auto add = [&](const Messages& messages) {
    lines.insert(lines.end(), messages.out.begin(), messages.out.end());
    lines.insert(lines.end(), messages.err.begin(), messages.err.end());
  };
  add(pull_messages("main", dir, conflict, kClock));
  add(pull_messages("main", dir, failed(PullReport{}, PullStep::Lock, Timeout{}), kClock));
  add(recover_messages(dir, WorkingCopyState{}, {}));
  add(recover_messages(dir, other, preserved_and_aborted()));
  // A missing warning would add an empty line and keep the count at ten. The comparison of
  // lines[8] below is what catches it.
  lines.push_back(checkout_warning("main", dir, other).value_or(""));
  for (const std::string& line : command_lines(conflict)) {
    lines.push_back(line);
  }

  // Five lines from the conflict report, then one each from the lock, the directory that is no
  // working copy, the recovery, the warning and the command list: 5 + 5 = 10. It has to be an
  // ASSERT, because the checks below index into the list.
  ASSERT_EQ(lines.size(), 10U);
  for (const std::string& line : lines) {
    // The line is quoted in the failure output too, so that a failing test does not itself send
    // control characters to the terminal.
    EXPECT_FALSE(has_unprintable(line)) << quote_name(line);
  }
  // Names meant for reading are put in double quotes with C-style escapes, where the escape byte
  // is \033 and the bell is \a. Each name is quoted by itself, so the comma between them cannot be
  // taken for part of a name.
  EXPECT_EQ(lines[3],
            R"(the rebase stopped on a conflict in: "\033]0;owned\a.md", "b\nozk-sync: pulled")");
  EXPECT_EQ(lines[6], R"("/n\033[2J\nozk-sync: done" is not a git working copy)");
  EXPECT_EQ(
      lines[8],
      R"(warning: "/n\033[2J\nozk-sync: done" has branch "x\033[31m" checked out, not main; the pull rebases it onto origin/main all the same)");
#ifndef _WIN32
  // Inside a command the same directory takes the $'...' form, with \x1b in place of \033, because
  // here the text must work when pasted into a shell.
  EXPECT_TRUE(lines[4].ends_with(
      R"(or run ozk-sync recover -C $'/n\x1b[2J\nozk-sync: done'; the next pull aborts it too, after saving its work in the stash)"))
      << lines[4];
#endif
}

// A recovery that could not look is an error, never "no rebase in progress".
TEST(RecoverMessagesTest, RecoveryThatDidNotStartSaysWhy) {
  WorkingCopyState copy;
  copy.is_working_copy = true;
  // Sets only not_started, the error that kept the recovery from looking. The working copy is a
  // valid one, so the message about a directory that is no working copy cannot come first.
  const auto not_started = [&](GitError cause) {
    RecoveryReport report;
    report.not_started = std::move(cause);
    return recover_messages("/notes", copy, report);
  };
  // The system error number is added to the text as "(os error 13)". The errors made with
  // IoError::other in these cases are expected without such an ending.
  const IoError denied{.os_code = 13,
                       .kind = IoErrorKind::PermissionDenied,
                       .message = "/notes/.git/ozk-sync.lock: Permission denied"};

  // A timeout here means the wait for the lock ran out, not that git was slow, so the line speaks
  // of another pull.
  const Messages held = not_started(Timeout{});
  EXPECT_EQ(held.out, Lines{});
  EXPECT_EQ(held.err, Lines{"another pull of /notes is still running; gave up waiting for it; "
                            "did not look for a rebase"});
  EXPECT_EQ(not_started(Io{denied}).err,
            Lines{"cannot take the lock of /notes: /notes/.git/ozk-sync.lock: Permission denied "
                  "(os error 13); did not look for a rebase"});
  // Invalid input is a fault of the path and not of the lock, so the kind of the error picks
  // another sentence, "cannot recover", with nothing about the lock or the search.
  EXPECT_EQ(not_started(Io{IoError::other(IoErrorKind::InvalidInput, "path cannot be passed")}).err,
            Lines{"cannot recover /notes: path cannot be passed"});
}

TEST(CommandLinesTest, EachCommandWithItsResultAndDuration) {
  PullReport report;
  // An empty error is shown as "ok". Durations stay in milliseconds even above a second, so 1500ms
  // reads "(1500 ms)", unlike the limits in the timeout messages, which are given in seconds.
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

// A word that needs no quoting comes back as it is. The rules differ by platform: double quotes on
// Windows, single quotes elsewhere, and $'...' where single quotes are not enough.
TEST(ShellWordTest, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  EXPECT_EQ(shell_word("/home/ana/notes"), "/home/ana/notes");
#ifdef _WIN32
  EXPECT_EQ(shell_word("C:\\Users\\ana\\notes"), "C:\\Users\\ana\\notes");
  EXPECT_EQ(shell_word("my notes"), "\"my notes\"");
  EXPECT_EQ(shell_word("it's"), "\"it's\"");
  EXPECT_EQ(shell_word(""), "\"\"");
  EXPECT_EQ(shell_word("a\x1b]0;b"), R"("a\033]0;b")") << "no shell can spell it: shown escaped";
  // The path is built from wide characters, so this also checks the conversion: U+00E9 has to come
  // out as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(shell_path(std::filesystem::path(L"C:\\my notes\\caf\u00e9")),
            "\"C:\\my notes\\caf\xC3\xA9\"");
#else
  // Braces mean something to some shells, so the name of a stash entry is quoted although it has
  // no space.
  EXPECT_EQ(shell_word("stash@{0}"), "'stash@{0}'");
  EXPECT_EQ(shell_word("my notes"), "'my notes'");
  // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote and
  // opens again: 'it' then \' then 's'.
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_word("$HOME"), "'$HOME'");
  EXPECT_EQ(shell_word("C:\\notes"), "'C:\\notes'");
  // An empty word needs its quotes, or the shell would drop the argument and the next one would
  // take its place.
  EXPECT_EQ(shell_word(""), "''");
  EXPECT_EQ(shell_word("caf\xC3\xA9 x"), "'caf\xC3\xA9 x'");
  // What single quotes cannot spell: controls, which must not reach the terminal raw, and
  // bytes that are not UTF-8.
  EXPECT_EQ(shell_word("a\nb"), R"($'a\nb')");
  // In the $'...' form a quote and a backslash have to be escaped as well, which plain single
  // quotes would not need for the backslash.
  EXPECT_EQ(shell_word("it's\t\\"), R"($'it\'s\t\\')");
  EXPECT_EQ(shell_word("\x1b]0;x\x07"), R"($'\x1b]0;x\x07')");
  // These two bytes are valid UTF-8 for U+009B, a control character that some terminals take as
  // the start of an escape sequence. Checking for bytes below 0x20 alone would let it through.
  EXPECT_EQ(shell_word("\xC2\x9B"), R"($'\xc2\x9b')");
  // One byte that is not UTF-8 changes the form of the whole word: the é, left readable in the
  // case above, is now written as \xc3\xa9 too.
  EXPECT_EQ(shell_word("caf\xC3\xA9-\xFF\x7F"), R"($'caf\xc3\xa9-\xff\x7f')");
  EXPECT_EQ(shell_path(std::filesystem::path("/tmp/notes-\xFF")), R"($'/tmp/notes-\xff')");
#endif
}

#ifndef _WIN32
// Random byte strings, each printed as shell_path prints a working copy, then read back by
// a real bash. Many words go to one bash, NUL-separated, so that the run stays short.
TEST(ShellWordTest, BashReadsEveryPrintedPathBackToItsBytes) {
  // The fixed seed gives the same words on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 random(20260302);
  std::uniform_int_distribution<int> length(1, 12);
  // Zero is left out because an argument cannot hold a NUL byte and the output uses it as the
  // separator. All other byte values can come up, newlines, quotes and invalid UTF-8 among them.
  std::uniform_int_distribution<int> byte(1, 255);
  constexpr int kBatches = 20;
  // 20 batches of 150 make 3000 words for 20 starts of bash. A word has at most 12 random bytes,
  // so even with four characters for each one the script stays near 9 KB, well within the usual
  // limits for one argument.
  constexpr int kWordsPerBatch = 150;
  int mismatches = 0;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<std::string> paths;
    // printf uses its format again for each argument, so every word is followed by a NUL. The
    // doubled backslash leaves \0 for printf to read and puts no NUL into the script.
    std::string script = "printf '%s\\0'";
    for (int i = 0; i < kWordsPerBatch; ++i) {
      std::string path = "/tmp/";
      for (int n = length(random); n > 0; --n) {
        path += static_cast<char>(byte(random));
      }
      // The path has to be printed into the script before the next line moves it away.
      script += " " + shell_path(std::filesystem::path(path));
      paths.push_back(std::move(path));
    }
    test::ChildOptions options;
    // Sets a UTF-8 locale for bash whatever the caller's is, since the locale decides how bash
    // splits bytes into characters.
    options.environment.emplace_back("LC_ALL", "C.UTF-8");
    const auto bash = test::run_child("bash", {"-c", script}, options);
    ASSERT_TRUE(bash.has_value()) << "bash cannot be started";
    ASSERT_EQ(bash->exit_code, 0) << bash->stderr_bytes;
    std::vector<std::string> read_back;
    // Cuts the output at each NUL. If the last piece had no NUL, substr would take the rest and
    // remove_prefix would empty the view, so the loop ends in either case.
    for (std::string_view rest = bash->stdout_bytes; !rest.empty();) {
      const std::size_t end = rest.find('\0');
      read_back.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // Has to hold before the words are compared by index: one word split in two would shift those
    // after it and report mismatches in words that were printed correctly.
    ASSERT_EQ(read_back.size(), paths.size()) << "a word split or vanished";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The counter goes up only for words that differ, and the first five over all batches are
      // described. The total is still checked at the end, so a broken rule gives a short log.
      if (read_back[i] != paths[i] && ++mismatches <= 5) {
        ADD_FAILURE() << quote_name(paths[i]) << " printed as "
                      << quote_name(shell_path(std::filesystem::path(paths[i])))
                      << " reads back as " << quote_name(read_back[i]);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

// A step that ran out of time names its limit and the option that raises it, unless the
// program was interrupted, which ends git the same way.
struct PullTimeoutCase {
  std::string name;
  PullStep step;
  StepTimeout timeout;
  std::string err;
};

class PullTimeoutLines : public testing::TestWithParam<PullTimeoutCase> {};

TEST_P(PullTimeoutLines, TellTheLimitOrTheInterruption) {
  const PullTimeoutCase& tested = GetParam();
  // The failure is the same bare Timeout in every case, so the limit and the interruption can
  // reach the text only through the last argument.
  const Messages messages = pull_messages(
      "main", "/my notes", failed(PullReport{}, tested.step, Timeout{}), kClock, tested.timeout);
  EXPECT_EQ(messages.out, Lines{});
  EXPECT_EQ(messages.err, Lines{tested.err});
}

// Limits are shown in seconds, with a fraction where needed: 1500ms gives "1.5 s" and 600s stays
// "600 s" rather than minutes, the unit that --timeout takes. When interrupted, the limit is left
// out, since raising it would not help. A wait for the lock reads the same whether it was
// interrupted or ran out.
INSTANTIATE_TEST_SUITE_P(
    Steps, PullTimeoutLines,
    testing::Values(
        PullTimeoutCase{"FetchAtTheDefault", PullStep::Fetch, StepTimeout{.limit = 30s},
                        "fetch failed: git did not finish within the time limit of 30 s (raise "
                        "it with --timeout SECONDS)"},
        PullTimeoutCase{"StashAtAShortLimit", PullStep::Stash, StepTimeout{.limit = 1500ms},
                        "stash failed: git did not finish within the time limit of 1.5 s "
                        "(raise it with --timeout SECONDS)"},
        PullTimeoutCase{"RebaseAtALongLimit", PullStep::Rebase, StepTimeout{.limit = 600s},
                        "rebase failed: git did not finish within the time limit of 600 s "
                        "(raise it with --timeout SECONDS)"},
        PullTimeoutCase{"FetchInterrupted", PullStep::Fetch,
                        StepTimeout{.limit = 30s, .interrupted = true},
                        "fetch failed: git was stopped because the program was interrupted"},
        PullTimeoutCase{"LockWaitInterrupted", PullStep::Lock,
                        StepTimeout{.limit = 30s, .interrupted = true},
                        "another pull of /my notes is still running; gave up waiting for it"}),
    [](const testing::TestParamInfo<PullTimeoutCase>& tested) { return tested.param.name; });

}  // namespace
}  // namespace ozk::cli
