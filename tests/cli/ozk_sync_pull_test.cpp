// ozk-sync pull: the pull, its schedule (--if-due), its checks of what is checked out, and
// what it prints of the names it meets.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "cli/pull_messages.hpp"
#include "cli/texts.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"
#include "common/working_copy_record.hpp"
#include "fake_git_env.hpp"
#ifdef OZK_LOOPBACK_SERVER
#include "loopback_server.hpp"
#endif
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// ---- pull ------------------------------------------------------------------------------

TEST_F(OzkSync, PullBringsTheNewerCommitAndStashesLocalChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const std::string second = push_update();
  // An untracked file is enough to make the pull stash something, since its stash includes
  // untracked files.
  write_file(work() / "draft.txt", "not committed\n");

  const ChildResult result = run({"pull", branch_, "--repo", work_text()});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // stash_notice asks git for the entry's commit, so this expectation can be built only after the
  // pull has made the stash.
  EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": updated " + first_commit_ + ".." +
                                     second + "\n" + stash_notice("stash@{0}") + "\n");
  EXPECT_EQ(result.stderr_bytes, "");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
  // A pull that succeeds leaves the shared settings equal to a default-constructed record.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});

  // The command it gives brings the changes back.
  git_ok(work(), {"stash", "apply", git_stdout(work(), {"rev-parse", "stash@{0}"})});
  // The file is back although the pull moved HEAD in between: the stash was made on the first
  // commit and is applied on top of the second.
  EXPECT_EQ(read_text_normalized(work() / "draft.txt"), "not committed\n");
}

TEST_F(OzkSync, PullWithNothingNewSaysSo) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Nothing was pushed since the clone and nothing was edited, so there is neither a range of
  // commits nor a stash notice to print.
  const ChildResult result = run({"pull", branch_, "--repo", work_text()});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": already up to date\n");
}

// The line that the fake git logs for one invocation: each argument quoted.
std::string logged_invocation(const std::vector<std::string>& args) {
  // For the arguments -C and a b the result is "-C" "a b" and a line feed. The quotes keep an
  // argument with spaces apart from two arguments.
  std::string line;
  for (const std::string& arg : args) {
    line += line.empty() ? "\"" : " \"";
    for (const char c : arg) {
      // Quotes and backslashes get a backslash in front, so a Windows path such as C:\t is logged
      // as "C:\\t" and the end of an argument stays unambiguous.
      line += (c == '"' || c == '\\') ? std::string{'\\', c} : std::string{c};
    }
    line += '"';
  }
  return line + '\n';
}

// An up-to-date pull starts the pull's own three commands and no other git, whether it is
// due by the schedule or not asked to check it: the fake git hands each one to the real git
// and logs it.
TEST_F(OzkSync, PullStartsNoGitBeyondThePullsOwnCommands) {
  SKIP_WITHOUT_GIT();
  // Looked up before the child's PATH is changed: the fake git needs the full path of the real one
  // to hand its commands on.
  const std::optional<fs::path> real_git = find_on_path("git");
  ASSERT_TRUE(real_git.has_value());
  make_repos();
  if (!refs_are_files(work()))
    GTEST_SKIP() << "refs not in files: the pull asks git for HEAD and refs/stash as well";
  const std::string work = work_text();
  // The order is part of the check: stash, then fetch, then rebase. The fetch names its refspec in
  // full, so the rebase can name the same remote-tracking ref.
  const std::string expected =
      logged_invocation({"-C", work, "stash", "--include-untracked"}) +
      logged_invocation({"-C", work, "fetch", "origin",
                         "+refs/heads/" + branch_ + ":refs/remotes/origin/" + branch_}) +
      logged_invocation({"-C", work, "rebase", "-X", "theirs", "refs/remotes/origin/" + branch_});

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull", branch_, "-C", work},
        std::vector<std::string>{"pull", branch_, "-C", work, "--if-due", "-v"}}) {
    const fs::path log = temp_.path() / "git.log";
    // The log of the first pass would otherwise count against the second. Removing a file that
    // does not exist is no error, which covers the first pass.
    fs::remove(log);
    ChildOptions options;
    // This changes the program's environment, not the test's: the git calls that the fixture makes
    // itself stay out of the log.
    options.environment.emplace_back("PATH", path_with_fake_git());
    options.environment.emplace_back("FAKE_GIT_REAL", path_to_text(*real_git));
    options.environment.emplace_back("FAKE_GIT_LOG", path_to_text(log));

    const ChildResult result = run(args, options);

    EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": already up to date\n");
    // The number tells which pass failed: 4 for the plain pull, 6 for the one with --if-due and
    // -v.
    EXPECT_EQ(read_text_normalized(log), expected) << args.size() << " arguments";
  }
}

TEST_F(OzkSync, PullOfABranchTheRemoteLacksFailsInTheFetch) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The branch has to be checked out locally, or the pull would be refused for having another
  // branch checked out and would not reach the fetch.
  git_ok(work(), {"checkout", "-q", "-b", "nosuch"});
  write_file(work() / "draft.txt", "not committed\n");
  const ChildResult result = run({"pull", "nosuch", "--repo", work_text()});

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  // The star stands for git's own wording and cannot cross a line feed, so the pattern also fixes
  // the output at two lines. The stash is made before the fetch, hence a notice although nothing
  // was pulled.
  EXPECT_TRUE(matches(result.stderr_bytes,
                      "ozk-sync: fetch failed: git exited unsuccessfully: *nosuch\n"
                      "ozk-sync: " +
                          stash_notice("stash@{0}") + "\n"))
      << "the stash is told of on failure too";
  EXPECT_EQ(load_sync_settings(), SyncSettings{}) << "a failed fetch records nothing";
}

TEST_F(OzkSync, DashCNamesTheWorkingCopy) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const std::string second = push_update();
  // The option stands before the branch here and after it in other tests; both orders are
  // accepted.
  const ChildResult pull = run({"pull", "-C", work_text(), branch_});
  EXPECT_EQ(pull.exit_code, 0) << pull.stderr_bytes;
  EXPECT_EQ(pull.stdout_bytes,
            "pulled origin/" + branch_ + ": updated " + first_commit_ + ".." + second + "\n");
  const ChildResult recover = run({"recover", "-C", work_text()});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  // Finding no rebase to recover is a success, not a failure.
  EXPECT_EQ(recover.stdout_bytes, "no rebase in progress in " + work_text() + "\n");
}

// --quiet leaves out what needs no attention, but not local changes put aside.
TEST_F(OzkSync, QuietPrintsOnlyTheNoticeOfStashedChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The first quiet pull has a real update to fetch, so its silence shows that even a successful
  // update needs no attention.
  push_update();
  const ChildResult plain = run({"pull", branch_, "-C", work_text(), "-q"});
  EXPECT_EQ(plain.exit_code, 0) << plain.stderr_bytes;
  EXPECT_EQ(plain.stdout_bytes, "");
  EXPECT_EQ(plain.stderr_bytes, "");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");

  // There is nothing newer to fetch this time. The stash alone brings the report back, and then
  // the whole of it, including the "already up to date" line.
  write_file(work() / "draft.txt", "not committed\n");
  const ChildResult stashed = run({"pull", branch_, "-C", work_text(), "--quiet"});
  EXPECT_EQ(stashed.exit_code, 0) << stashed.stderr_bytes;
  EXPECT_EQ(stashed.stdout_bytes, "pulled origin/" + branch_ + ": already up to date\n" +
                                      stash_notice("stash@{0}") + "\n");

  const ChildResult recover = run({"recover", "-C", work_text(), "-q"});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  EXPECT_EQ(recover.stdout_bytes, "");
}

TEST_F(OzkSync, QuietLeavesTheNotDueLineOut) {
  // The only settings written are a retry time one hour ahead, which makes the scheduled pull not
  // due.
  write_settings(R"({"next_retry_after_ts": ")" + timestamp_from_now(std::chrono::hours{1}) +
                 R"("})");
  // The temporary directory is no working copy, so a run that went past the schedule would fail
  // instead of exiting with 0. That is also why this test needs no git.
  const ChildResult result =
      run({"pull", "main", "-C", path_to_text(temp_.path()), "--if-due", "-q"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes, "");
}

// A fetch that takes 20 s, well within the default limit of 30 s, runs out of the 1 s that
// --timeout gives it.
TEST_F(OzkSync, TimeoutLimitsEachStepOfThePull) {
  SKIP_WITHOUT_GIT();
  const std::optional<std::string> real = real_git();
  ASSERT_TRUE(real.has_value());
  make_repos();
  push_update();
  ChildOptions options;
  options.environment.emplace_back("PATH", path_with_fake_git());
  options.environment.emplace_back("FAKE_GIT_REAL", *real);
  // The rule applies to fetch alone; the stash before it runs at normal speed, which is why the
  // log below shows it as ok.
  options.environment.emplace_back("FAKE_GIT_RULES", "fetch:sleep=20000,real");

  const ChildResult result =
      run({"pull", branch_, "-C", work_text(), "--timeout", "1", "-v"}, options);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  // With -v the program reports the start, each git command with its time, and the total. The
  // stars cover the durations, which differ from run to run; the limit of 1 s is spelled out
  // because it must be the one passed in.
  EXPECT_TRUE(matches(result.stderr_bytes,
                      "ozk-sync: pulling origin/" + branch_ + " into " + work_text() +
                          ", each step within 1 s\n"
                          "ozk-sync: git -C " +
                          work_word() +
                          " stash --include-untracked: ok (* ms)\n"
                          "ozk-sync: git -C " +
                          work_word() + " fetch origin +refs/heads/" + branch_ +
                          ":refs/remotes/origin/" + branch_ +
                          ": git did not finish within the time limit (* ms)\n"
                          "ozk-sync: the pull took * s\n"
                          "ozk-sync: fetch failed: git did not finish within the time limit "
                          "of 1 s (raise it with --timeout SECONDS)\n"));
  // The pull stopped at the fetch, so no rebase touched the file.
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "first\n");
}

// The next pull finds the stopped rebase, saves the work in it and says where it went.
TEST_F(OzkSync, NextPullSaysWhereTheWorkOfAStoppedRebaseWent) {
  SKIP_WITHOUT_GIT();
  make_repos();
  make_conflict();
  // This pull has to fail: it leaves the rebase in progress that the next one finds. Without it
  // the rest of the test would check an ordinary conflict.
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  write_file(work() / "meeting.txt", "written while the rebase was stopped\n");

  const ChildResult again = run({"pull", branch_, "-C", work_text()});

  EXPECT_EQ(again.exit_code, 1) << "the same conflict stops the rebase again";
  // The abort leaves the untracked file, which the pull's own stash then takes: the saved
  // work is one entry further down.
  const std::string saved = git_stdout(work(), {"rev-parse", "stash@{1}"});
  // The first pull had nothing uncommitted to stash, so both entries come from the second one: the
  // saved work was pushed first and moved to stash@{1} when the pull stashed the untracked file.
  EXPECT_EQ(again.stdout_bytes,
            "a rebase was left in progress: its work was saved as stash@{1} and the rebase "
            "aborted; to see the work: git -C " +
                work_word() + " stash show -p " + saved + "; to restore it: git -C " + work_word() +
                " stash apply " + saved + "\n");
  // This notice goes to standard error because the pull failed, while the one about the saved work
  // is on standard output.
  EXPECT_TRUE(contains(again.stderr_bytes, "ozk-sync: local changes stashed as stash@{0}; "))
      << again.stderr_bytes;
  EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%s", "stash@{1}"}),
            "ozk: work left in a stopped rebase");
  // The path is looked up in the entry's own tree. Git's usual stash keeps untracked files in a
  // separate parent commit, where this lookup would not find them, so the save must have put the
  // file in the tree itself.
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{1}:meeting.txt"}),
            "written while the rebase was stopped");
}

// A git killed while it held the index lock (kill -9, the OOM killer, a power loss) leaves
// "index.lock": the program names it and the way out, in a stopped rebase and in a plain
// pull alike, and leaves the file to people.
TEST_F(OzkSync, LeftoverIndexLockIsNamedWithTheWayOut) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const fs::path lock = work() / ".git" / "index.lock";
  const std::string named = path_to_text(lock) +
                            " exists: another git may be running in this working copy; if none "
                            "is, remove that file and try again\n";
  // The edit gives the stash something to save.
  write_file(work() / "notes.txt", "edited\n");
  write_file(lock, "");

  const ChildResult plain = run({"pull", branch_, "-C", work_text()});

  EXPECT_EQ(plain.exit_code, 1);
  // The comparison is exact: one line and no stash notice, since nothing was put aside.
  EXPECT_EQ(plain.stderr_bytes, "ozk-sync: stash failed: " + named);
  // The lock has to go before the checkout, which writes the index and would fail on it as the
  // pull did.
  fs::remove(lock);
  git_ok(work(), {"checkout", "--", "notes.txt"});
  make_conflict();
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  // The lock is put back only now, because the commits and the rebase that set up the conflict
  // need the index themselves.
  write_file(lock, "");

  const ChildResult pulled = run({"pull", branch_, "-C", work_text()});
  // The failed pull leaves the rebase as it was, so recover meets the same state and can be
  // checked without a new setup.
  const ChildResult recovered = run({"recover", "-C", work_text()});

  EXPECT_EQ(pulled.exit_code, 1);
  EXPECT_EQ(pulled.stderr_bytes,
            "ozk-sync: a rebase is in progress and the work in it could not be saved, so it was "
            "not aborted and nothing was pulled (see git -C " +
                work_word() + " status): " + named);
  EXPECT_EQ(recovered.exit_code, 1);
  EXPECT_EQ(recovered.stderr_bytes, "ozk-sync: the work of the rebase in progress in " +
                                        work_text() +
                                        " could not be saved, so the rebase was not aborted (see "
                                        "git -C " +
                                        work_word() + " status): " + named);
  EXPECT_TRUE(fs::exists(lock));
  // Git keeps this directory while such a rebase is in progress; its presence shows that neither
  // command aborted it.
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
}

// --timeout bounds each of the save's commands too, and the failure says why.
TEST_F(OzkSync, SaveCutOffByTheTimeoutSaysSo) {
  SKIP_WITHOUT_GIT();
  const std::optional<std::string> real = real_git();
  ASSERT_TRUE(real.has_value());
  make_repos();
  make_conflict();
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  ChildOptions options;
  options.environment.emplace_back("PATH", path_with_fake_git());
  options.environment.emplace_back("FAKE_GIT_REAL", *real);
  // The save stages files with git add, which no other step of this pull is expected to need.
  // Sleeping there for 60 s against a limit of 1 s cuts off the save and nothing before it.
  options.environment.emplace_back("FAKE_GIT_RULES", "add:sleep=60000,real");

  const ChildResult result = run({"pull", branch_, "-C", work_text(), "--timeout", "1"}, options);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stderr_bytes,
            "ozk-sync: a rebase is in progress and the work in it could not be saved, so it was "
            "not aborted and nothing was pulled (see git -C " +
                work_word() + " status): git did not finish within the time limit\n");
  // Aborting after a failed save would discard the work that was not saved, so the rebase has to
  // remain.
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
}

struct CheckoutCase {
  // Becomes the last part of the test's name through CaseName, so it must be unique in its suite
  // and made of letters, digits or underscores.
  const char* name;
  // Arguments of the git command that puts the working copy into the state under test, run before
  // the pull.
  GitArgs checkout;
  const char* warning;  // after "ozk-sync: warning: DIR "
  // After "ozk-sync: cannot pull main: DIR ", up to the commands that do what was meant.
  const char* has;
  // What follows "; to pull ": the commands, DIR standing for the working copy's word.
  const char* ways;
  // GoogleTest prints parameters through this; without it a failure would show the bytes of the
  // struct.
  friend void PrintTo(const CheckoutCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncCheckout : public OzkSync, public testing::WithParamInterface<CheckoutCase> {
 protected:
  // Fills in the working copy's path at run time, because the case table is built before any
  // temporary directory exists. "git -C DIR switch main" becomes the command with the quoted path.
  [[nodiscard]] std::string with_work_word(std::string text) const {
    // The search goes on behind the inserted word, so a path that itself contains DIR is not
    // replaced again and the loop ends.
    for (std::size_t at = text.find("DIR"); at != std::string::npos;
         at = text.find("DIR", at + work_word().size())) {
      text.replace(at, 3, work_word());
    }
    return text;
  }
};

// A pull of one branch while another is checked out would put that branch's commits on
// top of the pulled one: refused before any git runs, naming the commands meant.
TEST_P(OzkSyncCheckout, RefusesWhatIsNotThePulledBranch) {
  SKIP_WITHOUT_GIT();
  const std::optional<fs::path> real_git = find_on_path("git");
  ASSERT_TRUE(real_git.has_value());
  make_repos();
  push_update();
  // Runs the real git from the test's own environment, so this checkout leaves no trace in the log
  // checked below.
  git_ok(work(), GetParam().checkout);
  write_file(work() / "draft.txt", "not committed\n");
  // Taken before the pull, to show afterwards that the refusal moved no commit.
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
  const fs::path log = temp_.path() / "git.log";
  ChildOptions options;
  options.environment.emplace_back("PATH", path_with_fake_git());
  options.environment.emplace_back("FAKE_GIT_REAL", path_to_text(*real_git));
  options.environment.emplace_back("FAKE_GIT_LOG", path_to_text(log));

  const ChildResult result = run({"pull", branch_, "-C", work_text()}, options);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  // The case table spells out main, so the message fits only while make_repos names its branch
  // main.
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: cannot pull main: " + work_text() + " " +
                                     GetParam().has + "; to pull " +
                                     with_work_word(GetParam().ways) + "\n");
  // Where refs are not kept in files, the program has to ask git what is checked out, and a log is
  // then legitimate.
  if (refs_are_files(work())) {
    // The log is read only if the check fails; the streamed part of an expectation is not
    // evaluated when it passes.
    EXPECT_FALSE(fs::exists(log)) << "git ran: " << read_text_normalized(log);
  }
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), head);
  // Still the old text although a newer commit waits on the remote.
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "first\n");
  EXPECT_EQ(read_text_normalized(work() / "draft.txt"), "not committed\n") << "not stashed";
  EXPECT_EQ(load_sync_settings(), SyncSettings{}) << "nothing recorded";
}

// Asked for, it rebases what is checked out as it always did, after saying so.
TEST_P(OzkSyncCheckout, OntoCurrentWarnsAndRebasesWhatIsCheckedOut) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  git_ok(work(), GetParam().checkout);

  const ChildResult result = run({"pull", branch_, "-C", work_text(), "--onto-current"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The warning goes to standard error, yet the exit code is 0: it does not turn a pull that
  // worked into a failure.
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: warning: " + work_text() + " " + GetParam().warning +
                                     "; the pull rebases it onto origin/" + branch_ +
                                     " all the same\n");
  // In both cases the checked-out commit is the first one with nothing on top, so the rebase
  // simply moves it to the pushed commit.
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
}

// Both cases start from the same first commit and differ only in what HEAD is: a branch of another
// name, for which the refusal can offer a pull of that branch, or no branch, for which it cannot.
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncCheckout,
    testing::Values(
        CheckoutCase{"OtherBranch",
                     {"checkout", "-q", "-b", "draft"},
                     "has branch draft checked out, not main",
                     "has branch draft checked out, which the pull would rebase onto origin/main",
                     "draft: ozk-sync pull draft -C DIR; to pull main: git -C DIR switch main, "
                     "then pull again; to rebase draft all the same, add --onto-current"},
        CheckoutCase{"DetachedHead",
                     {"checkout", "-q", "--detach"},
                     "has a detached HEAD",
                     "has a detached HEAD, which the pull would rebase onto origin/main",
                     "main: git -C DIR switch main, then pull again; to rebase the detached "
                     "HEAD all the same, add --onto-current"}),
    CaseName{});

struct MistypedCase {
  const char* name;
  // Used both as the local branch that is checked out and as the name passed to pull.
  const char* asked;
  const char* suggestion;  // nullptr: none is close enough
  friend void PrintTo(const MistypedCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncMistyped : public OzkSync, public testing::WithParamInterface<MistypedCase> {};

// A branch that origin lacks gets the nearest of origin's branches, with the command.
TEST_P(OzkSyncMistyped, FetchOfABranchOriginLacksNamesTheNearestOne) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Gives origin a second branch, so that a suggestion has to choose between main and drafts.
  git_ok(seeder(), {"push", "-q", "origin", "HEAD:drafts"});
  // Brings origin/drafts into the working copy's refs before the pull; the pull's own fetch asks
  // for one branch and fails.
  git_ok(work(), {"fetch", "-q", "origin"});
  const std::string asked = GetParam().asked;
  // Checking out the mistyped name gets the pull past its check of the current branch, so that the
  // fetch is what fails.
  git_ok(work(), {"checkout", "-q", "-b", asked});

  const ChildResult result = run({"pull", asked, "-C", work_text()});

  EXPECT_EQ(result.exit_code, 1);
  const std::string fetch_line = "ozk-sync: fetch failed: git exited unsuccessfully: *" + asked;
  // The pattern covers the whole output, so a suggestion on a second line would fail it. The
  // return is needed: building a string from a null pointer below would be undefined.
  if (GetParam().suggestion == nullptr) {
    EXPECT_TRUE(matches(result.stderr_bytes, fetch_line + "\n")) << result.stderr_bytes;
    return;
  }
  const std::string suggestion = GetParam().suggestion;
  // The question mark is matched literally, as glob_match gives a meaning to the star alone.
  EXPECT_TRUE(matches(result.stderr_bytes, fetch_line + "\nozk-sync: origin has no branch " +
                                               asked + "; did you mean " + suggestion +
                                               "? ozk-sync pull " + suggestion + " -C " +
                                               work_word() + "\n"))
      << result.stderr_bytes;
}

// The prefix case is further off than the others: "dra" lacks three of the six letters of
// "drafts", while "draft" lacks one and "mian" only swaps two.
INSTANTIATE_TEST_SUITE_P(Cases, OzkSyncMistyped,
                         testing::Values(MistypedCase{"SwappedLetters", "mian", "main"},
                                         MistypedCase{"MissingLetter", "draft", "drafts"},
                                         MistypedCase{"Prefix", "dra", "drafts"},
                                         MistypedCase{"NothingClose", "nosuch", nullptr}),
                         CaseName{});

// The rebase keeps the local side of what both changed: each file whose upstream lines
// went is named, with a command that shows them, also under --quiet.
TEST_F(OzkSync, PullNamesTheFilesWhereOriginsLinesWereReplaced) {
  SKIP_WITHOUT_GIT();
  make_repos();
  commit_file(work(), "notes.txt", "mine\n", "mine");
  // Origin does not touch this file, so the notice must not list it.
  commit_file(work(), "my notes.txt", "kept\n", "mine too");
  // rev-parse turns the returned commit into the full id that the printed command uses.
  const std::string upstream = git_stdout(seeder(), {"rev-parse", push_update()});
  // The starting point for both passes, recorded before a rebase rewrites the local commits.
  const std::string local = git_stdout(work(), {"rev-parse", "HEAD"});

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull", branch_, "-C", work_text()},
        std::vector<std::string>{"pull", branch_, "-C", work_text(), "-q"}}) {
    // The first pass leaves the local commits already rebased, and a second pull would find
    // nothing to replay. Going back to the old commit makes the same lines collide again, even
    // though the fetch then brings nothing new.
    git_ok(work(), {"reset", "-q", "--hard", local});
    ASSERT_EQ(read_text_normalized(work() / "notes.txt"), "mine\n");
    const ChildResult result = run(args);

    EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes, "");
    // Read after the run, because the rebase gives the local commits new ids and the command
    // compares with the new one.
    const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
    const std::string command = "diff " + head + " " + upstream + " -- notes.txt";
    const std::string notice =
        "the rebase kept the local lines where origin changed the same lines of notes.txt; what "
        "origin had there: git -C " +
        work_word() + " " + command + "\n";
    // --quiet keeps the whole report of a pull that has something to tell.
    const std::string pulled = "pulled origin/" + branch_ + ": updated *\n";
    // One pattern serves both passes: -q must not shorten this report.
    EXPECT_TRUE(matches(result.stdout_bytes, pulled + notice)) << result.stdout_bytes;
    // In a rebase, "theirs" is the side of the commits being replayed. With -X theirs the local
    // "mine" therefore wins over origin's "second".
    EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "mine\n");
    // The command it names shows origin's lines.
    EXPECT_TRUE(
        contains(git_stdout(work(), {"diff", head, upstream, "--", "notes.txt"}), "+second"));
  }
}

// ---- names and commands in the output -----------------------------------------------------

// The command that a pull's notice of stashed changes gives to restore them: the rest of
// the line, up to a remark in parentheses.
std::string restore_command(const std::string& output) {
  const std::string from = "to restore them: ";
  const std::size_t begin = output.find(from);
  if (begin == std::string::npos) {
    // Throwing ends the test with the output in the message, where an empty command would fail
    // later and less clearly.
    throw FixtureFailure("no command to restore stashed changes in: " + quote_escaped(output));
  }
  // The length runs from the end of the label to the line feed. In "to restore them: git (x)\n"
  // the label takes 17 characters and the line feed is at 24, which leaves 7: "git (x)". If no
  // line feed follows, substr stops at the end of the output.
  const std::string line =
      output.substr(begin + from.size(), output.find('\n', begin) - begin - from.size());
  // Cuts "git (x)" down to "git"; a line without a remark is returned whole, since find then gives
  // npos.
  return line.substr(0, line.find(" ("));
}

// People copy the command into their shell; on Windows, where no bash runs, the command's
// last word, the entry, is given to git directly.
void run_printed_command(const fs::path& repo, const std::string& command) {
#ifdef _WIN32
  // For "git -C DIR stash apply abc" this passes abc, the part behind the last space.
  git_ok(repo, {"stash", "apply", command.substr(command.rfind(' ') + 1)});
#else
  // The printed command names its directory with -C, so the parameter is needed only in the
  // Windows branch.
  static_cast<void>(repo);
  // bash rather than sh: a path with unusual bytes is printed in the $'...' form, which a plain sh
  // need not understand.
  const auto bash = run_child("bash", {"-c", command});
  // A failed ASSERT returns from this helper only, and the calling test goes on to its own checks.
  // It also requires the function to return void.
  ASSERT_TRUE(bash.has_value()) << "bash cannot be started";
  ASSERT_EQ(bash->exit_code, 0) << command << ": " << bash->stderr_bytes;
#endif
}

// A file name made to set the terminal's title, clear the screen and forge a line of the
// program's own output, in a conflict that stops the rebase.
TEST_F(OzkSync, ConflictedFileNamesReachTheTerminalQuoted) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names hold no control characters";
#endif
  SKIP_WITHOUT_GIT();
  const std::string name = "\x1b]0;owned\x07\x1b[2J\nozk-sync: nothing to do";
  make_repos();
  commit_file(seeder(), name, "theirs\n", "hostile name");
  git_ok(seeder(), {"push", "origin", branch_});
  // The working copy first takes the commit with the file, so both sides start from the same
  // version of it.
  git_ok(work(), {"pull", "-q", "--ff-only", "origin", branch_});
  commit_file(work(), name, "mine\n", "mine");
  // Deleted on the remote and edited locally: the kind of conflict that -X theirs does not settle,
  // so the rebase stops and the name has to be reported.
  git_ok(seeder(), {"rm", "-q", "--", name});
  commit_file(seeder(), "other.txt", "other\n", "delete it");
  git_ok(seeder(), {"push", "origin", branch_});

  const ChildResult pull = run({"pull", branch_, "-C", work_text()});

  EXPECT_EQ(pull.exit_code, 1);
  EXPECT_EQ(pull.stdout_bytes, "");
  // raw_control_bytes does not count line feeds, so this check alone would miss a forged line; the
  // count of lines below catches that.
  EXPECT_EQ(raw_control_bytes(pull.stderr_bytes), 0U) << quote_escaped(pull.stderr_bytes);
  const std::vector<std::string> lines = lines_of(pull.stderr_bytes);
  // Must stop the test when it fails, as the three lines are indexed afterwards.
  ASSERT_EQ(lines.size(), 3U) << quote_escaped(pull.stderr_bytes);
  EXPECT_TRUE(starts_with(lines[0], "ozk-sync: rebase failed: "));
  // A raw string, so the backslashes are the ones printed: escape shows as \033, the bell as \a
  // and the name's line feed as the two characters \n, which keeps it on one line.
  EXPECT_EQ(
      lines[1],
      R"(ozk-sync: the rebase stopped on a conflict in: "\033]0;owned\a\033[2J\nozk-sync: nothing to do")");
  EXPECT_TRUE(starts_with(lines[2], "ozk-sync: " + work_text() + " is in the middle of a rebase"));
}

#ifndef _WIN32
// A working copy whose path is no UTF-8: the command given names it by its bytes, and the
// messages show it with an octal escape, not with U+FFFD, which names another directory.
TEST_F(OzkSync, AWorkingCopyThatIsNotUtf8IsNamedExactly) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  const std::string base = path_to_text(temp_.path());
  // If the temporary path itself needed quoting, the words expected below would look different, so
  // the test stops here instead of failing misleadingly.
  ASSERT_EQ(cli::shell_word(base), base) << "the expected words assume a plain directory";
  // The byte FF does not occur in valid UTF-8, so no decoding can give this name back unchanged.
  const fs::path repo = temp_.path() / "notes-\xFF";
  // Renamed after the setup, so that the fixture's own git calls work with a plain path. From here
  // on work() no longer exists, which is why the checks use repo.
  fs::rename(work(), repo);
  write_file(repo / "draft.txt", "not committed\n");

  const ChildResult pull = run({"pull", branch_, "-C", repo.native()});

  EXPECT_EQ(pull.exit_code, 0) << pull.stderr_bytes;
  const std::string command = restore_command(pull.stdout_bytes);
  // The $'...' form lets bash turn \xff back into the single byte, so the command reaches this
  // very directory.
  EXPECT_TRUE(starts_with(command, "git -C $'" + base + "/notes-\\xff' stash apply "));
  // The file has to be gone before the command runs, or its presence afterwards would prove
  // nothing.
  ASSERT_FALSE(fs::exists(repo / "draft.txt"));
  run_printed_command(repo, command);
  EXPECT_EQ(read_text_normalized(repo / "draft.txt"), "not committed\n");

  const ChildResult recover = run({"recover", "-C", repo.native()});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  // The same byte in a message for reading: FF is 377 in octal. Commands and messages are quoted
  // by different rules.
  EXPECT_EQ(recover.stdout_bytes, "no rebase in progress in \"" + base + "/notes-\\377\"\n");
}
#endif

// Two scheduled runs that both stash: the first one's command, run after the second, still
// restores the first one's changes, not those that are stash@{0} by then.
TEST_F(OzkSync, ACommandPrintedEarlierStillRestoresItsOwnChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  write_file(work() / "draft.txt", "first run\n");
  // The notice is printed in spite of -q, and restore_command depends on that.
  const ChildResult first = run({"pull", branch_, "-C", work_text(), "--if-due", "-q"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_bytes;
  // The first run's stash took the file away, so this creates it anew with other text.
  write_file(work() / "draft.txt", "second run\n");
  const ChildResult second = run({"pull", branch_, "-C", work_text(), "--if-due", "-q"});
  ASSERT_EQ(second.exit_code, 0) << second.stderr_bytes;
  // By position both commands would name stash@{0} at the time of printing; they differ because
  // each gives its entry's commit.
  EXPECT_NE(restore_command(first.stdout_bytes), restore_command(second.stdout_bytes));

  // The second run has stashed the file again, so nothing is in the way of the one that this
  // command restores.
  run_printed_command(work(), restore_command(first.stdout_bytes));

  EXPECT_EQ(read_text_normalized(work() / "draft.txt"), "first run\n");
}

// ---- the working copy's lock -----------------------------------------------------------

// A lock file that cannot be opened is no other pull: the line names the lock file and its
// error, and recover, which could not look, fails instead of finding nothing.
class OzkSyncLockFailure : public OzkSync {
 protected:
  [[nodiscard]] std::string lock_file_text() const {
    return path_to_text(work() / ".git" / "ozk-sync.lock");
  }

  // `then` is what follows the system's error on the same line: nothing for pull, and for recover
  // the remark that it did not look. The stars cover the error's text and number, which depend on
  // the platform.
  void expect_lock_error(const ChildResult& result, std::string_view then) const {
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_TRUE(matches(result.stderr_bytes, "ozk-sync: cannot take the lock of " + work_text() +
                                                 ": " + lock_file_text() + ": * (os error *)" +
                                                 std::string(then) + "\n"))
        << result.stderr_bytes;
  }
};

TEST_F(OzkSyncLockFailure, DirectoryInPlaceOfTheLockFile) {
  SKIP_WITHOUT_GIT();
  make_repos();
  make_conflict();
  // Leaves a rebase in progress, so that recover would have something to find if it ignored the
  // failed lock.
  ASSERT_EQ(run({"pull", branch_, "--repo", work_text()}).exit_code, 1);
  ASSERT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
  // The directory can be created only once no file of that name is there.
  fs::remove(work() / ".git" / "ozk-sync.lock");
  fs::create_directory(work() / ".git" / "ozk-sync.lock");

  expect_lock_error(run({"pull", branch_, "--repo", work_text()}), "");
  expect_lock_error(run({"recover", "--repo", work_text()}), "; did not look for a rebase");
  // Without the lock neither command may touch the rebase, since another pull could be at work on
  // it.
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
  // The shared record counts no recovered abort, in line with the rebase still being there.
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
}

#ifndef _WIN32
// Root's working copy, which the user nobody may read but not write: the lock file cannot
// be created.
TEST_F(OzkSyncLockFailure, ReadOnlyGitDirectoryOfAnotherUser) {
  SKIP_WITHOUT_GIT();
  // Root is needed to give a directory to another user and to start a process under that user's
  // id.
  if (::geteuid() != 0 || !find_on_path("setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run the program as the user nobody";
  }
  make_repos();
  // Adds read and search rights on the temporary directory for others, so that nobody can reach
  // the working copy in it. No write right is added, which is what makes creating the lock file
  // fail.
  fs::permissions(temp_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  // The program gets a home of its own that nobody owns and can write, so the lock file remains
  // the only thing it is refused.
  const fs::path nobody_home = temp_.path() / "nobody-home";
  fs::create_directory(nobody_home);
  ASSERT_EQ(::chown(nobody_home.c_str(), 65534, 65534), 0);
  // Does the work of the fixture's run under another user id; it sets neither the time zone nor a
  // working directory, as these checks need neither.
  const auto as_nobody = [&](std::vector<std::string> args) {
    // Put in front of the program's arguments: {"recover"} becomes the setpriv options, the
    // program's path and then recover. Clearing the groups drops those inherited from root, which
    // could still grant access.
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", OZK_SYNC_PROGRAM});
    ChildOptions options;
    // HOME names a directory that does not exist, so git reads no personal configuration from
    // root's home, which nobody may be unable to open.
    options.environment = {{"OZK_HOME", path_to_text(nobody_home)}, {"HOME", "/nonexistent"}};
    auto result = run_child("setpriv", args, options);
    if (!result) {
      throw FixtureFailure("cannot start setpriv: " + display_text(result.error()));
    }
    return *std::move(result);
  };

  const ChildResult pull = as_nobody({"pull", branch_, "--repo", work_text()});
  expect_lock_error(pull, "");
  // Narrows down the star in the shared pattern: the refusal must come from the permissions and
  // not from some other error.
  EXPECT_TRUE(contains(pull.stderr_bytes, "Permission denied"));
  expect_lock_error(as_nobody({"recover", "--repo", work_text()}), "; did not look for a rebase");
  EXPECT_FALSE(fs::exists(work() / ".git" / "ozk-sync.lock"));
}
#endif

// ---- pull --if-due ---------------------------------------------------------------------

struct IfDueCase {
  const char* name;
  const char* state;
  // Offset from the moment the test runs, negative for the past; without a value the settings get
  // null for the retry time.
  std::optional<std::chrono::seconds> retry_from_now;
  bool pulls;
  // Read only when the case does not pull; the pulling cases leave it empty.
  const char* not_due_prefix;
  friend void PrintTo(const IfDueCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncIfDue : public OzkSync, public testing::WithParamInterface<IfDueCase> {};

TEST_P(OzkSyncIfDue, PullsOnlyWhenDue) {
  const IfDueCase& c = GetParam();
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  // Turned into a timestamp here and not in the table, which is built before the tests run and
  // would go stale.
  const std::optional<std::string> retry =
      c.retry_from_now ? std::optional(timestamp_from_now(*c.retry_from_now)) : std::nullopt;
  // The first case writes {"state": "enabled", "next_retry_after_ts": null}; write_settings wraps
  // it in the "sync" member.
  write_settings(std::string(R"({"state": ")") + c.state + R"(", "next_retry_after_ts": )" +
                 (retry ? "\"" + *retry + "\"" : "null") + "}");

  const ChildResult result = run({"pull", branch_, "--repo", work_text(), "--if-due"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The exit code is 0 either way, so the file's text is what tells a pull from a skipped run.
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), c.pulls ? "second\n" : "first\n");
  if (c.pulls) {
    EXPECT_TRUE(starts_with(result.stdout_bytes, "pulled origin/" + branch_ + ": updated "));
  } else {
    EXPECT_TRUE(starts_with(result.stdout_bytes, c.not_due_prefix));
    // The remote is one commit ahead, so a fetch would have moved origin's ref away from HEAD.
    EXPECT_EQ(git_stdout(work(), {"rev-parse", "origin/" + branch_}),
              git_stdout(work(), {"rev-parse", "HEAD"}))
        << "not even a fetch ran";
  }
}

// In the last case the retry time has passed, as in RetryPassed, so it is the state alone that
// holds the pull back.
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncIfDue,
    testing::Values(IfDueCase{"NoRetryRecorded", "enabled", std::nullopt, true, ""},
                    IfDueCase{"RetryPassed", "enabled", std::chrono::seconds{-3600}, true, ""},
                    IfDueCase{"RetryAhead", "enabled", std::chrono::seconds{3600}, false,
                              "not due: next attempt after "},
                    IfDueCase{"FailingWithRetryPassed", "failing", std::chrono::seconds{-3600},
                              false, "not due: sync state is \"failing\""}),
    CaseName{});

TEST_F(OzkSync, IfDueShowsTheRetryTimeInLocalTime) {
  const std::string retry = timestamp_from_now(std::chrono::seconds{3600});
  write_settings(R"({"next_retry_after_ts": ")" + retry + R"("})");
  // Not a working copy: a pull that ran would fail.
  const ChildResult result =
      run({"pull", "main", "--repo", path_to_text(temp_.path()), "--if-due"});
  const auto retry_at = parse_timestamp(retry);
  ASSERT_TRUE(retry_at.has_value()) << retry;
  // run sets the zone to two hours east of UTC, so the expected text is built with the same offset
  // and does not depend on the machine's zone.
  const std::string local = cli::local_time_text(*retry_at, std::chrono::hours{2});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  const std::string due = "not due: next attempt after " + local;
  const std::string pull_now = "; 'ozk-sync pull main' without --if-due pulls now\n";
  // The retry time is counted from a whole second and some time passes before the program reads
  // it. With 3599 s left it says 59 min; with the full 3600 s it says 1 h.
  EXPECT_TRUE(result.stdout_bytes == due + " (in 1 h)" + pull_now ||
              result.stdout_bytes == due + " (in 59 min)" + pull_now)
      << result.stdout_bytes;
}

// ---- the working copy's own record: fetch failures, their schedule, the failing notice --

// Ways for origin to be out of reach, each of which fails the fetch.
enum class LostRemote { MissingPath, Renamed, ClosedPort, Answers404 };

struct LostRemoteCase {
  const char* name;
  LostRemote remote;
  const char* shown_reason;  // the start of the failure as status shows it
  friend void PrintTo(const LostRemoteCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncLostRemote : public OzkSync, public testing::WithParamInterface<LostRemoteCase> {
 protected:
  // Points origin at the lost remote; `not_found` is the URL of a server answering 404.
  void lose_remote(LostRemote how, const std::string& not_found) {
    switch (how) {
      case LostRemote::MissingPath:
        // No repository is created under this name, so the fetch finds nothing at the path.
        git_ok(work(), {"remote", "set-url", "origin", path_to_text(temp_.path() / "gone.git")});
        break;
      case LostRemote::Renamed:
        // The working copy's configuration stays as it was; here it is the repository that moves
        // away from its URL.
        fs::rename(remote(), temp_.path() / "renamed.git");
        break;
      case LostRemote::ClosedPort:
        // Port 1 (tcpmux) is served nowhere these tests run: the connection is refused.
        git_ok(work(), {"remote", "set-url", "origin", "http://127.0.0.1:1/notes.git"});
        break;
      case LostRemote::Answers404:
        git_ok(work(), {"remote", "set-url", "origin", not_found});
        break;
    }
  }
};

TEST_P(OzkSyncLostRemote, FetchFailuresAreCountedShownAndWaitedFor) {
  const LostRemoteCase& c = GetParam();
  SKIP_WITHOUT_GIT();
#ifndef OZK_LOOPBACK_SERVER
  // Decided before the repositories are set up; the other three cases need no server and run on
  // every platform.
  if (c.remote == LostRemote::Answers404) {
    GTEST_SKIP() << "no loopback HTTP server on this platform";
  }
#endif
  std::string not_found_url;
#ifdef OZK_LOOPBACK_SERVER
  // Kept in a variable of the test so that it lives through all the runs below. The response has
  // no body and closes the connection, so git has the whole answer at once.
  const LoopbackServer not_found = LoopbackServer::answering(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  not_found_url = "http://127.0.0.1:" + std::to_string(not_found.port()) + "/notes.git";
#endif
  make_repos();
  lose_remote(c.remote, not_found_url);
  // Used twice: the first run fails and sets the retry time, the second has to respect it.
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due", "-q"};

  const ChildResult failed = run(scheduled);
  EXPECT_EQ(failed.exit_code, 1) << failed.stderr_bytes;
  EXPECT_TRUE(starts_with(failed.stderr_bytes, "ozk-sync: fetch failed: "));

  // At once again: the schedule waits, without a word under -q, and runs no git.
  const ChildResult waited = run(scheduled);
  EXPECT_EQ(waited.exit_code, 0) << waited.stderr_bytes;
  // Joined, so that one comparison covers both streams.
  EXPECT_EQ(waited.stdout_bytes + waited.stderr_bytes, "");
  // The same wait without -q, which shows that the silence before came from the schedule and not
  // from a pull that worked.
  const ChildResult told = run({"pull", branch_, "-C", work_text(), "--if-due"});
  EXPECT_TRUE(starts_with(told.stdout_bytes, "not due: next attempt after ")) << told.stdout_bytes;

  const ChildResult status = run({"status", "-C", work_text()});
  // Two counters are told apart here: the shared one stays at 0, while the working copy's own,
  // checked below as "failures in a row", is 1.
  EXPECT_TRUE(contains(status.stdout_bytes, "consecutive failures: 0\n"))
      << "the shared record keeps out of it";
  EXPECT_TRUE(contains(status.stdout_bytes, "working copy:         " + work_text() + "\n"));
  EXPECT_TRUE(contains(status.stdout_bytes, "last run:             pull " + branch_ +
                                                ", failed at fetch: " + c.shown_reason))
      << status.stdout_bytes;
  EXPECT_TRUE(contains(status.stdout_bytes, "failures in a row:    1\n"));
  EXPECT_TRUE(contains(status.stdout_bytes, "next retry here:      "));
  // Together with the line before: the label is there, and its value is a time.
  EXPECT_FALSE(contains(status.stdout_bytes, "next retry here:      none"));
  // The first wait of the schedule, from the failed run on.
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  // All three are optional and are dereferenced next, so the test must stop if one is missing.
  ASSERT_TRUE(record && record->last_run_ts && record->next_retry_after_ts);
  // The wait is counted from the recorded run and not from the clock, so the comparison can be
  // exact. The argument 0 picks the first wait. An unreadable retry time gives an empty optional
  // and fails the comparison.
  EXPECT_EQ(parse_timestamp(*record->next_retry_after_ts),
            parse_timestamp(*record->last_run_ts).value() + retry_backoff(0));
  EXPECT_TRUE(contains(status.stdout_bytes, "last success:         none\n"));
}

// The 404 case ends its expected text before the port, which is known only once the server runs.
// The others settle for git's "fatal: ", as the rest of the wording varies.
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncLostRemote,
    testing::Values(LostRemoteCase{"MissingPath", LostRemote::MissingPath, "fatal: "},
                    LostRemoteCase{"Renamed", LostRemote::Renamed, "fatal: "},
                    LostRemoteCase{"ClosedPort", LostRemote::ClosedPort, "fatal: "},
                    LostRemoteCase{"Answers404", LostRemote::Answers404,
                                   "fatal: repository 'http://127.0.0.1:"}),
    CaseName{});

// The shared record's retry time, left by one clone's failed rebase, is no other clone's
// business once that clone keeps its own schedule.
TEST_F(OzkSync, ARebaseFailureInOneCloneLeavesAnotherOnSchedule) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const fs::path other = temp_.path() / "other";
  clone_repo(remote(), other);
  // This pull gives the other clone a record of its own before anything fails; the test is about a
  // clone that already keeps its schedule.
  ASSERT_EQ(run({"pull", branch_, "-C", path_to_text(other), "--if-due"}).exit_code, 0);
  make_conflict();
  // The conflict is in this clone's local commit, so the rebase fails here and would not fail in
  // the other one.
  ASSERT_EQ(run({"pull", branch_, "-C", work_text(), "--if-due"}).exit_code, 1);
  // Makes sure that the shared record really holds a retry time; otherwise the next pull would
  // prove nothing.
  ASSERT_TRUE(load_sync_settings().next_retry_after_ts.has_value());

  const ChildResult pulled = run({"pull", branch_, "-C", path_to_text(other), "--if-due"});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.stderr_bytes;
  // "updated" and not "up to date": make_conflict pushed a commit, which this clone can take
  // without a conflict.
  EXPECT_TRUE(starts_with(pulled.stdout_bytes, "pulled origin/" + branch_ + ": updated "))
      << pulled.stdout_bytes;
  EXPECT_TRUE(starts_with(run({"pull", branch_, "-C", work_text(), "--if-due"}).stdout_bytes,
                          "not due: next attempt after "))
      << "the clone that failed waits";
}

TEST_F(OzkSync, ScheduledRunsThatStayOffSaySoOnceADay) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // No retry time is given, so the state alone keeps the scheduled pulls off; the reason's code
  // appears in the notice in words.
  write_settings(R"({"state": "failing", "last_failure_reason": "remote-404"})");
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due", "-q"};
  const std::string notice = "ozk-sync: scheduled pulls of " + work_text() +
                             " are off: sync state is \"failing\" (last failure: the remote "
                             "repository was not found); 'ozk-sync reset' turns them back on "
                             "(said once a day)\n";

  const ChildResult first = run(scheduled);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.stdout_bytes, "");
  // Sent to standard error in spite of -q and with exit code 0: being off is worth a notice but is
  // no failed run.
  EXPECT_EQ(first.stderr_bytes, notice);
  const ChildResult second = run(scheduled);
  EXPECT_EQ(second.stdout_bytes + second.stderr_bytes, "") << "once a day";

  // Moves the recorded time of the notice back by 25 hours, just past the day, instead of waiting.
  // The assertion on the result makes sure that the record was written.
  ASSERT_TRUE(update_working_copy_record(work(), [](WorkingCopyRecord& record) {
                record.failing_notice_ts = timestamp_from_now(-std::chrono::hours{25});
              }).has_value());
  EXPECT_EQ(run(scheduled).stderr_bytes, notice) << "a day later";
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "first\n") << "and still no pull";
}

}  // namespace
}  // namespace ozk::test
