// What ozk-sync says of files in conflict that a sync brought in or keeps, of repositories
// it leaves out and of renames on both sides; git's messages shown whole; and the command
// that a refusal of the branch names, which must work in the working copy's state.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/sync_messages.hpp"
#include "fixed_clock.hpp"

namespace ozk::cli {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test_clock::kClock;

// Fills in SyncReport values by hand and checks the lines that sync_messages() makes of them,
// without running git or the program. Most tests start from up_to_date(), change the few fields
// they are about and pass the report to messages_of(); the last one calls sync_messages() itself,
// because it needs other branches. The result keeps lines for standard output and for errors
// apart, in out and err. Whole lists are compared, so an extra line fails a test as much as a
// wrong one.
const std::string kTip = "1a2b3c4d5e6f7a8b9c0d1a2b3c4d5e6f7a8b9c0d";
// The space in the path makes quoting matter in the commands shown. Running text, as in "cannot
// sync main: /my notes has branch draft", names the path without it.
const std::string kDir = shell_word("/my notes");
// Has to stay below kDir: globals of one file are initialized in the order in which they are
// defined.
const std::string kResolve =
    "keep the lines you want, delete the marker lines (<<<<<<<, |||||||, =======, >>>>>>>), then "
    "sync again: ozk-sync sync main -C " +
    kDir;

WorkingCopyState on_branch(std::string branch) {
  WorkingCopyState state;
  state.is_working_copy = true;
  state.branch = std::move(branch);
  return state;
}

// One round that moved nothing, as each commit in it is kTip. On its own it gives no line in err,
// so what a test finds there comes from the fields it set. The single integration must be there,
// since a test below writes to integrations[0].
SyncReport up_to_date() {
  SyncReport report;
  report.head_before = kTip;
  report.head_after = kTip;
  IntegrationReport round;
  round.from = kTip;
  round.to = kTip;
  report.integrations = {round};
  report.rounds = 1;
  return report;
}

// Asks for main with main checked out, so the branch is never a reason to refuse.
Messages messages_of(const SyncReport& report) {
  return sync_messages("main", "/my notes", on_branch("main"), report, kClock);
}

// Both files hold markers in each case, and conflicts_to_name alone decides what is said: nothing
// when it is empty, a sentence about the one file, or a count with the list. The line in out stays
// the same throughout.
TEST(SyncConflictMessages, FilesInConflictAreNamedWhereErrorsGo) {
  struct Case {
    const char* name;
    std::vector<std::string> to_name;
    Lines err;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one",
       {"notes.md"},
       {"notes.md holds conflict markers from a sync; in each block the lines of each machine are "
        "marked with its name; " +
        kResolve + " (said once a day; ozk-sync status -C " + kDir + " lists them)"}},
      {"two",
       {"notes.md", "ideas/to do.md"},
       {"2 files hold conflict markers from a sync: notes.md, ideas/to do.md; in each block the "
        "lines of each machine are marked with its name; " +
        kResolve + " (said once a day; ozk-sync status -C " + kDir + " lists them)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncReport report = up_to_date();
    report.files_with_markers = {"notes.md", "ideas/to do.md"};
    report.conflicts_to_name = c.to_name;
    const Messages messages = messages_of(report);
    EXPECT_EQ(messages.out, Lines{"synced origin/main: already up to date"});
    EXPECT_EQ(messages.err, c.err);
  }
}

// Two repositories are left out but only one is due to be named, so "old/" must not show up in
// err.
TEST(SyncConflictMessages, ARepositoryLeftOutIsAWarning) {
  SyncReport report = up_to_date();
  report.repositories_left_out = {"projects/site/", "old/"};
  report.repositories_to_name = {"projects/site/"};

  EXPECT_EQ(messages_of(report).err,
            Lines{"warning: projects/site/ is a git repository of its own: the sync leaves it out "
                  "of the commit (said once a day); to keep it with the notes, make it a "
                  "submodule with git submodule add, or list it in .gitignore to keep it out "
                  "without this warning"});
}

TEST(SyncConflictMessages, ARenameOnBothSidesNamesBothFiles) {
  SyncReport report = up_to_date();
  report.integrations[0].kind = Integration::Merged;
  // Differs from kTip, so that the round is one that moved the branch, as a merge does.
  report.integrations[0].to = "9999888877776666555544443333222211110000";
  report.integrations[0].renamed_apart = {"groceries.md", "shopping.md"};

  EXPECT_EQ(messages_of(report).err,
            Lines{"a file that both sides renamed, each to a name of its own, is kept under both: "
                  "groceries.md, shopping.md; delete the one you do not want, then sync again"});
}

// git's lists of files come whole, one a line; its hints, which name git's own commands,
// do not.
TEST(SyncConflictMessages, GitsMessagesAreShownWhole) {
  struct Case {
    const char* name;
    PullStep step;
    std::string stderr_text;
    // A single entry of err with line breaks inside it. The first line of git's text follows the
    // prefix; later ones get four spaces in place of their own indent, be it a tab, two spaces or
    // none. The final line break is dropped.
    std::string line;
  };
  const Case cases[] = {
      {"files a merge would overwrite", PullStep::Merge,
       "error: Your local changes to the following files would be overwritten by merge:\n"
       "\tnotes.md\n\tideas/todo.md\n"
       "Please commit your changes or stash them before you merge.\nAborting\n",
       "merge failed: git exited unsuccessfully: error: Your local changes to the following files "
       "would be overwritten by merge:\n    notes.md\n    ideas/todo.md\n    Please commit your "
       "changes or stash them before you merge.\n    Aborting"},
      {"a failed push without git's hints", PullStep::Push,
       "error: src refspec main does not match any\n"
       "error: failed to push some refs to '../remote.git'\nhint: Updates were rejected\n",
       "push failed: git exited unsuccessfully: error: src refspec main does not match any\n"
       "    error: failed to push some refs to '../remote.git'"},
      {"a hook's lines", PullStep::Commit, "no, because:\n  line one\n",
       "commit failed: git exited unsuccessfully: no, because:\n    line one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncReport report = up_to_date();
    // The step supplies the words before "failed", and the kind of error supplies "git exited
    // unsuccessfully"; only the rest comes from stderr_text.
    report.failure = PullFailure{.step = c.step, .error = Nonzero{c.stderr_text}};
    EXPECT_EQ(messages_of(report).err, Lines{c.line});
  }
}

// The refusal of a branch that is not checked out names a command that works: git switch
// only for a branch that exists here, one made from origin's otherwise, "did you mean" for
// a typo.
TEST(SyncConflictMessages, TheRefusalOfTheBranchNamesACommandThatWorks) {
  struct Case {
    const char* name;
    std::string asked;
    std::string checked_out;
    // Local branches first, then those of origin: {{"draft"}, {"main"}} is a main that only origin
    // has.
    BranchNames known;
    std::string line;
  };
  // Shared by the cases where main is asked for and draft is checked out; the typo gets a sentence
  // of its own.
  const std::string refused =
      "cannot sync main: /my notes has branch draft checked out; sync "
      "works only on the branch checked out: ";
  // Where the asked branch is found decides the command: a local one is switched to, one on origin
  // is created from origin/main, and one found nowhere is created from what is checked out. "mian"
  // is found nowhere either, but is close to main, so the answer is a corrected sync command.
  // "draft" is not close to main, so "nowhere" gets no suggestion.
  const Case cases[] = {
      {"here",
       "main",
       "draft",
       {{"draft", "main"}, {"main"}},
       refused + "git -C " + kDir + " switch main, then sync again"},
      {"only on origin",
       "main",
       "draft",
       {{"draft"}, {"main"}},
       refused + "git -C " + kDir + " switch -c main origin/main, then sync again"},
      {"nowhere",
       "main",
       "draft",
       {{"draft"}, {}},
       refused +
           "there is no branch main here or among origin's branches fetched so far; to "
           "start it from what is checked out: git -C " +
           kDir + " switch -c main, then sync again"},
      {"a typo",
       "mian",
       "main",
       {{"main"}, {"main"}},
       "cannot sync mian: there is no branch mian here or on origin; did you mean main? ozk-sync "
       "sync main -C " +
           kDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty but for the failure, since a refusal of the branch comes before any round.
    SyncReport report;
    // The text given here does not appear in the expected lines; they are built from the asked
    // branch, the state and the known names.
    report.failure = PullFailure{
        .step = PullStep::Arguments,
        .error = Io{IoError::other(IoErrorKind::InvalidInput, "not the branch checked out")}};
    // The time limit is passed only to reach the parameter after it, and no expected line mentions
    // it.
    const Messages messages = sync_messages(c.asked, "/my notes", on_branch(c.checked_out), report,
                                            kClock, StepTimeout{.limit = 30s}, c.known);
    EXPECT_EQ(messages.err, Lines{c.line});
  }
}

}  // namespace
}  // namespace ozk::cli
