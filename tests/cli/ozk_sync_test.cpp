// The ozk-sync program, run as a child process against real repositories in a temporary
// home directory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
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
#include "sync_fixtures.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ozk::test {
namespace {

namespace fs = std::filesystem;
// A macro: GTEST_SKIP leaves the test body, which a function it is called from cannot do.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WITHOUT_GIT()               \
  do {                                   \
    if (!git_available())                \
      GTEST_SKIP() << "git not on PATH"; \
  } while (false)

// Whether the text matches the pattern, in which "*" stands for any run of characters
// other than a line feed. (std::regex draws warnings from GCC 12 in optimised builds.)
// NOLINTNEXTLINE(misc-no-recursion): as deep as the test's own pattern is long
bool glob_match(std::string_view text, std::string_view pattern) {
  // Pattern and text must run out together, so a match covers the whole text and not just a
  // prefix. Tests rely on this to catch surplus output: "ab\n" does not match "ab", because the
  // line feed is left over.
  if (pattern.empty()) {
    return text.empty();
  }
  if (pattern.front() == '*') {
    // The star is tried with growing lengths from zero. For the text "12 ms" and the pattern "*
    // ms", skip 0 leaves "12 ms" and skip 1 leaves "2 ms", neither of which matches " ms"; skip 2
    // leaves " ms" and succeeds.
    for (std::size_t skip = 0;; ++skip) {
      if (glob_match(text.substr(skip), pattern.substr(1))) {
        return true;
      }
      // The limit is tested after the attempt, so the star may take all text up to a line feed or
      // the end. It also keeps skip at or below text.size(), beyond which substr would throw.
      // Stopping at the line feed means a star cannot swallow an extra line of output.
      if (skip == text.size() || text[skip] == '\n') {
        return false;
      }
    }
  }
  // The emptiness test has to come first, since front() on an empty view is undefined.
  return !text.empty() && text.front() == pattern.front() &&
         glob_match(text.substr(1), pattern.substr(1));
}

// Wraps glob_match so that a failed EXPECT_TRUE prints the text and the pattern, escaped, instead
// of a bare "false". Callers paste paths and branch names into the pattern, and a "*" in such a
// part would act as a wildcard too.
testing::AssertionResult matches(const std::string& text, const std::string& pattern) {
  if (glob_match(text, pattern)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << quote_escaped(text) << " does not match " << quote_escaped(pattern);
}

// For output whose beginning is fixed while the rest depends on git's wording, commit ids or
// times. What follows the prefix goes unchecked, so tests that must rule out extra lines compare
// the full text or use matches().
testing::AssertionResult starts_with(const std::string& text, const std::string& prefix) {
  if (text.starts_with(prefix)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << quote_escaped(text) << " does not start with " << quote_escaped(prefix);
}

// Looks for the part anywhere, line feeds included. Callers put "\n" at the start or end of the
// part to pin it to a line boundary: "failures in a row:    1\n" does not accept a count of 12.
testing::AssertionResult contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << quote_escaped(text) << " does not contain " << quote_escaped(part);
}

constexpr const char* kUsageHint = "Run with --help for more information.\n";

// Names a parameterised test after its case's `name` member, as in
// "Cases/OzkSyncCheckout.RefusesWhatIsNotThePulledBranch/DetachedHead". GoogleTest accepts just
// letters, digits and underscores there and wants the names of one instantiation to be distinct,
// which limits what a new case may be called.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& tested) const {
    return tested.param.name;
  }
};

// Creates the parent directories first. Tests depend on that: the home directory does not exist
// until a file is written into it, and a made-up .git/rebase-merge appears simply by writing a
// file below it.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  overwrite_file(path, text);
}

// Standard output and error are text streams: on Windows their lines end in CR LF.
std::string lf_lines(std::string text) {
#ifdef _WIN32
  // Erasing the CR moves the LF to position `at`, so the search can resume there without skipping
  // anything: "a\r\nb" becomes "a\nb". A CR that no LF follows stays in the text and would show up
  // in a comparison.
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
#endif
  return text;
}

// A negative offset gives a time in the past. The clock is cut to whole seconds before the offset
// is added. Tests that need a retry to be ahead or over use offsets of an hour or more, so that a
// slow run does not tip the result.
std::string timestamp_from_now(std::chrono::seconds offset) {
  return format_timestamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset);
}

// A temporary directory with OZK_HOME pointing below it, and on demand a bare remote, a
// seeding clone that pushes to it and the working copy that the program pulls into.
class OzkSync : public testing::Test {
 protected:
  // These functions just compute paths; none of them creates anything. The home directory comes
  // into being with the first file written to it, the three repositories in make_repos().
  [[nodiscard]] fs::path home() const { return temp_.path() / "home"; }
  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path seeder() const { return temp_.path() / "seeder"; }
  [[nodiscard]] fs::path work() const { return temp_.path() / "work"; }
  [[nodiscard]] std::string work_text() const { return path_to_text(work()); }
  // The working copy as the program's messages give it in commands to copy.
  [[nodiscard]] std::string work_word() const { return cli::shell_word(work_text()); }

  // What a pull says of the local changes it stashed as `entry`: the command to restore them
  // names the entry by its commit, which later stashes do not shift.
  [[nodiscard]] std::string stash_notice(const std::string& entry,
                                         std::string_view when = "") const {
    // Looks the entry's commit up with git at the moment of the call. It therefore has to be
    // called after the run that stashed, and before a further stash moves that entry from
    // stash@{0} to stash@{1}.
    return "local changes stashed as " + entry + "; to restore them" + std::string(when) +
           ": git -C " + work_word() + " stash apply " + git_stdout(work(), {"rev-parse", entry}) +
           " (the entry then stays in the stash list until dropped)";
  }

  // The remote with one commit of notes.txt, cloned into the working copy.
  void make_repos() {
    // The order matters: the seeder pushes before the second clone is made, because a clone of an
    // empty remote would have neither notes.txt nor a commit to rebase. Afterwards remote, seeder
    // and working copy all stand at first_commit_.
    init_bare_repo(remote());
    clone_repo(remote(), seeder());
    first_commit_ = commit_file(seeder(), "notes.txt", "first\n", "first");
    branch_ = current_branch(seeder());
    git_ok(seeder(), {"push", "origin", branch_});
    clone_repo(remote(), work());
  }

  // A local edit of notes.txt, which the remote deletes: a conflict that "-X theirs" does not
  // settle, so the rebase stops and stays in progress.
  void make_conflict() {
    // Needs make_repos() first, with the seeder level with the remote so that its push is a
    // fast-forward. The deletion that git rm stages goes into the commit of other.txt. The two
    // clones now each have one commit the other lacks, and nothing has stopped yet: the conflict
    // arises in the next pull.
    commit_file(work(), "notes.txt", "mine\n", "mine");
    git_ok(seeder(), {"rm", "-q", "notes.txt"});
    commit_file(seeder(), "other.txt", "other\n", "delete notes");
    git_ok(seeder(), {"push", "origin", branch_});
  }

  // A newer notes.txt on the remote; returns its commit.
  std::string push_update() {
    // The working copy is not told of the push: its origin/ branch stays at the first commit until
    // something fetches. Tests use that to prove that no fetch ran.
    const std::string commit = commit_file(seeder(), "notes.txt", "second\n", "second");
    git_ok(seeder(), {"push", "origin", branch_});
    return commit;
  }

  // Takes the raw JSON value of "sync", braces included, and replaces the whole file: {"state":
  // "failing"} is stored as {"sync": {"state": "failing"}}. Tests that need neighbouring members
  // write settings.json themselves.
  void write_settings(std::string_view sync_member) {
    write_file(home() / "settings.json", "{\"sync\": " + std::string(sync_member) + "}");
  }

  // Runs the program in the zone two hours east of UTC, so that local times are checkable,
  // and by default in the temporary directory, which lies in no working copy.
  [[nodiscard]] ChildResult run(const std::vector<std::string>& args,
                                ChildOptions options = {}) const {
    // POSIX reverses the sign in TZ: "ABC-2" is a zone named ABC two hours ahead of UTC, so
    // 14:03:05Z is shown as 16:03:05 +02:00. Tests that work out a local time pass
    // std::chrono::hours{2}, which has to agree with this value.
    options.environment.emplace_back("TZ", "ABC-2");
    // A directory that the caller set is kept. The tests of status and reset use this to start the
    // program inside the working copy without -C.
    if (!options.working_directory) {
      options.working_directory = temp_.path();
    }
    // A program that could not be started ends the test with an exception. An exit code in the
    // returned result is therefore one that came from a child that really ran, and tests can
    // compare it with 1 or 2 without mistaking a broken setup for an expected failure.
    auto result = run_child(OZK_SYNC_PROGRAM, args, options);
    if (!result) {
      throw FixtureFailure("cannot start ozk-sync: " + display_text(result.error()));
    }
    result->stdout_bytes = lf_lines(std::move(result->stdout_bytes));
    result->stderr_bytes = lf_lines(std::move(result->stderr_bytes));
    return std::move(*result);
  }

  // The order of these members is the order of construction, and it matters. home() reads temp_,
  // so temp_ must exist before home_override_ is initialised. Destruction runs backwards: the
  // override goes first, then the directory, and the lock is released last, when nothing of this
  // test is left for the next one to trip over.
  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  HomeOverride home_override_{home()};
  std::string first_commit_;
  std::string branch_;
};

// ---- pull ------------------------------------------------------------------------------

TEST_F(OzkSync, PullBringsTheNewerCommitAndStashesLocalChanges) {
  // The skip has to precede the first git command. GTEST_SKIP returns from the test body, so
  // without git neither make_repos() nor a run is attempted.
  SKIP_WITHOUT_GIT();
  make_repos();
  const std::string second = push_update();
  // The file is untracked, which a plain git stash would leave lying in the working copy; the
  // notice expected below shows that the pull takes such files along.
  write_file(work() / "draft.txt", "not committed\n");

  const ChildResult result = run({"pull", branch_, "--repo", work_text()});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // Compared in full, so a further line would fail the test. With first_commit_ abc1234 and the
  // pushed commit def5678 on main, the first line reads "pulled origin/main: updated
  // abc1234..def5678"; the stash notice is the second and last.
  EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": updated " + first_commit_ + ".." +
                                     second + "\n" + stash_notice("stash@{0}") + "\n");
  EXPECT_EQ(result.stderr_bytes, "");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
  // load_sync_settings() runs in the test's own process and reads the file the program would have
  // written, because home_override_ points OZK_HOME at the same directory for both. An untouched
  // default record means that the pull counted no failure and set no retry time.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});

  // The command it gives brings the changes back.
  git_ok(work(), {"stash", "apply", git_stdout(work(), {"rev-parse", "stash@{0}"})});
  EXPECT_EQ(read_text_normalized(work() / "draft.txt"), "not committed\n");
}

TEST_F(OzkSync, PullWithNothingNewSaysSo) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const ChildResult result = run({"pull", branch_, "--repo", work_text()});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The exact text also shows that no stash notice is printed when there was nothing to stash.
  EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": already up to date\n");
}

// The line that the fake git logs for one invocation: each argument quoted.
std::string logged_invocation(const std::vector<std::string>& args) {
  // Quotes and backslashes inside an argument get a backslash, so argument boundaries stay clear:
  // the arguments -C and a"b give the line "-C" "a\"b". The result is compared with the log byte
  // for byte, so the quoting must stay in step with what the fake git writes.
  std::string line;
  for (const std::string& arg : args) {
    line += line.empty() ? "\"" : " \"";
    for (const char c : arg) {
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
  // Looked up with the test's own PATH. The child gets a PATH that leads to the fake git, and the
  // fake needs the real program's location to hand commands on.
  const std::optional<fs::path> real_git = find_on_path("git");
  ASSERT_TRUE(real_git.has_value());
  make_repos();
  if (!refs_are_files(work()))
    GTEST_SKIP() << "refs not in files: the pull asks git for HEAD and refs/stash as well";
  // This local variable hides the fixture's work() for the rest of the body, which is why
  // refs_are_files(work()) is called above it.
  const std::string work = work_text();
  // The log is compared as a whole, so an added, missing or reordered command fails. The stash
  // runs even with a clean working copy. The "+" lets the fetch overwrite the remote-tracking ref,
  // and in a rebase "theirs" means the commits being replayed, which are the local ones.
  const std::string expected =
      logged_invocation({"-C", work, "stash", "--include-untracked"}) +
      logged_invocation({"-C", work, "fetch", "origin",
                         "+refs/heads/" + branch_ + ":refs/remotes/origin/" + branch_}) +
      logged_invocation({"-C", work, "rebase", "-X", "theirs", "refs/remotes/origin/" + branch_});

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull", branch_, "-C", work},
        std::vector<std::string>{"pull", branch_, "-C", work, "--if-due", "-v"}}) {
    const fs::path log = temp_.path() / "git.log";
    // Without this the second round would find the first round's lines in the log as well. On the
    // first round there is no such file, which fs::remove reports by returning false, not by an
    // error.
    fs::remove(log);
    ChildOptions options;
    options.environment.emplace_back("PATH", path_with_fake_git());
    options.environment.emplace_back("FAKE_GIT_REAL", path_to_text(*real_git));
    options.environment.emplace_back("FAKE_GIT_LOG", path_to_text(log));

    const ChildResult result = run(args, options);

    EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
    // The second argument list has -v, and standard output is still the one line: the verbose
    // report goes to standard error.
    EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": already up to date\n");
    EXPECT_EQ(read_text_normalized(log), expected) << args.size() << " arguments";
  }
}

TEST_F(OzkSync, PullOfABranchTheRemoteLacksFailsInTheFetch) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The branch is checked out locally because a pull of a branch that is not checked out is
  // refused before the fetch, and this test is about the fetch.
  git_ok(work(), {"checkout", "-q", "-b", "nosuch"});
  write_file(work() / "draft.txt", "not committed\n");
  const ChildResult result = run({"pull", "nosuch", "--repo", work_text()});

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  // The star covers git's own wording up to the branch name. The two lines are matched in full and
  // in order, first the failure and then where the local changes went.
  EXPECT_TRUE(matches(result.stderr_bytes,
                      "ozk-sync: fetch failed: git exited unsuccessfully: *nosuch\n"
                      "ozk-sync: " +
                          stash_notice("stash@{0}") + "\n"))
      << "the stash is told of on failure too";
  EXPECT_EQ(load_sync_settings(), SyncSettings{}) << "a failed fetch records nothing";
}

// A local edit of a file that the remote deletes: a conflict that "-X theirs" does not
// settle, so the rebase fails and stays in progress.
TEST_F(OzkSync, FailedRebaseIsRecordedAndRecoverAbortsIt) {
  SKIP_WITHOUT_GIT();
  make_repos();
  make_conflict();

  const ChildResult pull = run({"pull", branch_, "--repo", work_text()});
  EXPECT_EQ(pull.exit_code, 1);
  const std::string dir = work_text();
  const std::string word = work_word();
  // The stars stand for what varies: the commit and git's words about it, the local time of the
  // next attempt and the wait. `dir` is the path as the sentence shows it and `word` the same path
  // quoted for a shell; they can differ when the path holds special characters.
  EXPECT_TRUE(matches(pull.stderr_bytes,
                      "ozk-sync: rebase failed: git exited unsuccessfully: error: could not apply "
                      "*; next attempt after * (in *)\n"
                      "ozk-sync: the rebase stopped on a conflict in: notes.txt\n"
                      "ozk-sync: " +
                          dir +
                          " is in the middle of a rebase; either resolve the conflicts, git -C " +
                          word + " add the files and run git -C " + word +
                          " rebase --continue, or run ozk-sync recover -C " + word +
                          "; the next pull aborts it too, after saving its work in the stash\n"));
  // A failed rebase is counted in the shared record in the home directory. A failed fetch goes to
  // the working copy's own record instead, as the tests of a lost remote show.
  const SyncSettings recorded = load_sync_settings();
  EXPECT_EQ(recorded.consecutive_failures, 1U);
  ASSERT_TRUE(recorded.next_retry_after_ts.has_value());
  const auto retry_at = parse_timestamp(*recorded.next_retry_after_ts);
  ASSERT_TRUE(retry_at.has_value()) << *recorded.next_retry_after_ts;
  // The expected time is computed from the stored timestamp, not from the clock, so the check
  // holds however long the pull took. It ties the printed time to the recorded one.
  const std::string retry_local = cli::local_time_text(*retry_at, std::chrono::hours{2});
  EXPECT_TRUE(contains(pull.stderr_bytes, "; next attempt after " + retry_local + " (in "));
  // The precondition for the rest: without a rebase left in place, recover would have nothing to
  // abort and the checks below would fail for the wrong reason.
  ASSERT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));

  const ChildResult recover = run({"recover", "--repo", work_text()});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  // Asked for after recover has run, because recover itself creates this stash entry.
  const std::string saved = git_stdout(work(), {"rev-parse", "stash@{0}"});
  EXPECT_EQ(recover.stdout_bytes,
            "aborted the rebase in progress in " + dir +
                "; its work was saved as stash@{0}: to see it, git -C " + word + " stash show -p " +
                saved + "; to restore it, git -C " + word + " stash apply " + saved + "\n");
  EXPECT_FALSE(fs::exists(work() / ".git" / "rebase-merge"));
  // The file holds "mine\n"; git_stdout hands back the output without the final line feed. "mine"
  // is the local side of the conflict, so the abort lost nothing of it.
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{0}:notes.txt"}), "mine")
      << "the conflicted file as it stood";
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);

  // A second recover finds nothing, which counts as success, and the counter stays at 1: it counts
  // rebases that were cleared, not calls.
  const ChildResult again = run({"recover", "--repo", work_text()});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stdout_bytes, "no rebase in progress in " + work_text() + "\n");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

TEST_F(OzkSync, DashCNamesTheWorkingCopy) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const std::string second = push_update();
  // Here the option stands before the branch, while most tests put it after; the branch must not
  // be taken for part of the option.
  const ChildResult pull = run({"pull", "-C", work_text(), branch_});
  EXPECT_EQ(pull.exit_code, 0) << pull.stderr_bytes;
  EXPECT_EQ(pull.stdout_bytes,
            "pulled origin/" + branch_ + ": updated " + first_commit_ + ".." + second + "\n");
  const ChildResult recover = run({"recover", "-C", work_text()});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  EXPECT_EQ(recover.stdout_bytes, "no rebase in progress in " + work_text() + "\n");
}

// --quiet leaves out what needs no attention, but not local changes put aside.
TEST_F(OzkSync, QuietPrintsOnlyTheNoticeOfStashedChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  // With -q a plain update leaves both streams empty, so a scheduled job has nothing to report.
  // The content of notes.txt is checked as well, since silence alone could also mean that nothing
  // was pulled.
  const ChildResult plain = run({"pull", branch_, "-C", work_text(), "-q"});
  EXPECT_EQ(plain.exit_code, 0) << plain.stderr_bytes;
  EXPECT_EQ(plain.stdout_bytes, "");
  EXPECT_EQ(plain.stderr_bytes, "");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");

  write_file(work() / "draft.txt", "not committed\n");
  const ChildResult stashed = run({"pull", branch_, "-C", work_text(), "--quiet"});
  EXPECT_EQ(stashed.exit_code, 0) << stashed.stderr_bytes;
  // Once there is something to tell, the result line comes back too, although it says no more than
  // "already up to date". The notice is not printed on its own.
  EXPECT_EQ(stashed.stdout_bytes, "pulled origin/" + branch_ + ": already up to date\n" +
                                      stash_notice("stash@{0}") + "\n");

  const ChildResult recover = run({"recover", "-C", work_text(), "-q"});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  EXPECT_EQ(recover.stdout_bytes, "");
}

TEST_F(OzkSync, QuietLeavesTheNotDueLineOut) {
  // The retry lies an hour ahead, so the run ends at the schedule check. The directory passed with
  // -C is no working copy, where a pull that went on would fail; exit code 0 thus shows that it
  // stopped in time. No repository is set up for the same reason.
  write_settings(R"({"next_retry_after_ts": ")" + timestamp_from_now(std::chrono::hours{1}) +
                 R"("})");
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
  // The rule names the fetch alone: it sleeps 20000 ms and then runs the real git. The stash
  // before it has no rule and goes straight to the real git, which is why the report below calls
  // it ok.
  options.environment.emplace_back("FAKE_GIT_RULES", "fetch:sleep=20000,real");

  const ChildResult result =
      run({"pull", branch_, "-C", work_text(), "--timeout", "1", "-v"}, options);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  // This is the entire standard error under -v, in order: the header with the limit, a line for
  // the stash, a line for the cut-off fetch, the total time, and last the failure with the option
  // that raises the limit. No rebase line appears, so the pull stopped at the failed step.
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
  // The rebase did not run, so the working copy still holds the first version although a newer one
  // is on the remote.
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "first\n");
}

// The next pull finds the stopped rebase, saves the work in it and says where it went.
TEST_F(OzkSync, NextPullSaysWhereTheWorkOfAStoppedRebaseWent) {
  SKIP_WITHOUT_GIT();
  make_repos();
  make_conflict();
  // The first pull must stop on the conflict. It also records a retry time, but that does not hold
  // up the second pull, which is run without --if-due and so does not consult the schedule.
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  write_file(work() / "meeting.txt", "written while the rebase was stopped\n");

  const ChildResult again = run({"pull", branch_, "-C", work_text()});

  EXPECT_EQ(again.exit_code, 1) << "the same conflict stops the rebase again";
  // The abort leaves the untracked file, which the pull's own stash then takes: the saved
  // work is one entry further down.
  const std::string saved = git_stdout(work(), {"rev-parse", "stash@{1}"});
  // The report of the saved work goes to standard output even though the pull then fails with exit
  // code 1. Both commands name the entry by its commit, so they keep working when more stashes
  // follow.
  EXPECT_EQ(again.stdout_bytes,
            "a rebase was left in progress: its work was saved as stash@{1} and the rebase "
            "aborted; to see the work: git -C " +
                work_word() + " stash show -p " + saved + "; to restore it: git -C " + work_word() +
                " stash apply " + saved + "\n");
  EXPECT_TRUE(contains(again.stderr_bytes, "ozk-sync: local changes stashed as stash@{0}; "))
      << again.stderr_bytes;
  // The subject tells this entry apart from one made by the pull's ordinary stash, so people can
  // find it in the stash list.
  EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%s", "stash@{1}"}),
            "ozk: work left in a stopped rebase");
  // This path is looked up in the tree of the stash commit itself. git's own --include-untracked
  // puts untracked files in a separate parent commit, where the lookup would not find them, so the
  // save must have added meeting.txt to the index first.
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{1}:meeting.txt"}),
            "written while the rebase was stopped");
}

// A git killed while it held the index lock (kill -9, the OOM killer, a power loss) leaves
// "index.lock": the program names it and the way out, in a stopped rebase and in a plain
// pull alike, and leaves the file to people.
TEST_F(OzkSync, LeftoverIndexLockIsNamedWithTheWayOut) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // git creates this file while it writes the index and refuses to work when it is already there.
  // Its content plays no part, so an empty file is enough to imitate a leftover.
  const fs::path lock = work() / ".git" / "index.lock";
  const std::string named = path_to_text(lock) +
                            " exists: another git may be running in this working copy; if none "
                            "is, remove that file and try again\n";
  // The edit gives the pull's stash something to save, so that it has to write the index and meets
  // the lock.
  write_file(work() / "notes.txt", "edited\n");
  write_file(lock, "");

  const ChildResult plain = run({"pull", branch_, "-C", work_text()});

  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.stderr_bytes, "ozk-sync: stash failed: " + named);
  // The lock has to go before the fixture can use git here again: both the checkout that drops the
  // edit and the commit in make_conflict() write the index.
  fs::remove(lock);
  git_ok(work(), {"checkout", "--", "notes.txt"});
  make_conflict();
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  // The lock is put back once the rebase has stopped. From here on saving the work is what fails,
  // and neither pull nor recover may abort a rebase whose work was not saved.
  write_file(lock, "");

  const ChildResult pulled = run({"pull", branch_, "-C", work_text()});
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
  // Neither command removed the lock or touched the rebase, so after deleting the file by hand the
  // user finds everything as it was.
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
}

// --timeout bounds each of the save's commands too, and the failure says why.
TEST_F(OzkSync, SaveCutOffByTheTimeoutSaysSo) {
  SKIP_WITHOUT_GIT();
  const std::optional<std::string> real = real_git();
  ASSERT_TRUE(real.has_value());
  make_repos();
  make_conflict();
  // The rebase is stopped with the real git. The fake one is used in the second pull alone, so the
  // delay hits the save and not the setup.
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  ChildOptions options;
  options.environment.emplace_back("PATH", path_with_fake_git());
  options.environment.emplace_back("FAKE_GIT_REAL", *real);
  // Saving begins by adding the files to the index. That command would sleep for 60 s and is cut
  // off after the 1 s given with --timeout.
  options.environment.emplace_back("FAKE_GIT_RULES", "add:sleep=60000,real");

  const ChildResult result = run({"pull", branch_, "-C", work_text(), "--timeout", "1"}, options);

  EXPECT_EQ(result.exit_code, 1);
  // Compared exactly: the reason for the failed save follows the same sentence that the leftover
  // index lock produces. As there, the rebase must still be in place afterwards.
  EXPECT_EQ(result.stderr_bytes,
            "ozk-sync: a rebase is in progress and the work in it could not be saved, so it was "
            "not aborted and nothing was pulled (see git -C " +
                work_word() + " status): git did not finish within the time limit\n");
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
}

// `git am` keeps its state where a rebase with --apply does: the user's patches stay.
TEST_F(OzkSync, GitAmInProgressIsLeftAloneByPullAndRecover) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // This commit is not pushed. It exists to be turned into a patch that changes the same line as
  // the local commit below, so that git am stops halfway.
  commit_file(seeder(), "notes.txt", "theirs\n", "theirs");
  const fs::path patch = temp_.path() / "theirs.patch";
  // git_stdout drops the final line feed, so it is added back to give the patch file its proper
  // last line.
  write_file(patch, git_stdout(seeder(), {"format-patch", "-1", "--stdout"}) + "\n");
  commit_file(work(), "notes.txt", "mine\n", "mine");
  // Expected to fail: the patch replaces "first" while the working copy already has "mine". A
  // success would leave no git am in progress to test.
  ASSERT_FALSE(git_output(work(), {"am", path_to_text(patch)}).success());
  // A template for two messages that differ in one word: "{who}" is replaced by "the pull" or by
  // "recover". The lambda edits a copy, so the second call still finds the placeholder; 5 is the
  // length of "{who}".
  const std::string am_line = "a git am is in progress in " + work_text() +
                              ", which {who} leaves alone: finish it with git -C " + work_word() +
                              " am --continue or drop it with git -C " + work_word() +
                              " am --abort";
  const auto for_whom = [&](const std::string& who) {
    std::string line = am_line;
    line.replace(line.find("{who}"), 5, who);
    return line;
  };

  const ChildResult pulled = run({"pull", branch_, "-C", work_text()});
  const ChildResult recovered = run({"recover", "-C", work_text()});

  EXPECT_EQ(pulled.exit_code, 1);
  EXPECT_EQ(pulled.stderr_bytes, "ozk-sync: " + for_whom("the pull") + "; nothing was pulled\n");
  EXPECT_EQ(recovered.exit_code, 1);
  EXPECT_EQ(recovered.stderr_bytes, "ozk-sync: " + for_whom("recover") + "\n");
  // git am keeps the file "applying" in rebase-apply, which a rebase with --apply does not have.
  // It tells the two apart, and its presence here shows that the patch session survived both
  // commands.
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-apply" / "applying"));
}

TEST_F(OzkSync, RecoverClearsARebaseStateWithoutOrigHead) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Writing the one file creates the directory, so git sees a rebase state that holds nothing but
  // head-name. Without the commit to go back to, git rebase --abort cannot work, and recover has
  // to take another way.
  write_file(work() / ".git" / "rebase-merge" / "head-name", "refs/heads/" + branch_ + "\n");

  const ChildResult recovered = run({"recover", "-C", work_text()});

  EXPECT_EQ(recovered.exit_code, 0) << recovered.stderr_bytes;
  EXPECT_EQ(recovered.stdout_bytes, "cleared the rebase state in " + work_text() +
                                        ", which git cannot abort (it has no orig-head), leaving "
                                        "HEAD and the files as they were\n");
  EXPECT_FALSE(fs::exists(work() / ".git" / "rebase-merge"));
  // Clearing the state counts as a recovered rebase just like a proper abort, although HEAD and
  // the files were not moved.
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

// One way to have something other than the pulled branch checked out, with the texts expected for
// it. The texts spell out "main", so they fit a fixture whose branch_ is main. A case serves both
// tests of the suite: `has` and `ways` the refusal, `warning` the run with --onto-current.
struct CheckoutCase {
  const char* name;
  GitArgs checkout;
  const char* warning;  // after "ozk-sync: warning: DIR "
  // After "ozk-sync: cannot pull main: DIR ", up to the commands that do what was meant.
  const char* has;
  // What follows "; to pull ": the commands, DIR standing for the working copy's word.
  const char* ways;
  friend void PrintTo(const CheckoutCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncCheckout : public OzkSync, public testing::WithParamInterface<CheckoutCase> {
 protected:
  [[nodiscard]] std::string with_work_word(std::string text) const {
    // The search resumes behind the inserted path. A path that itself contains "DIR" would
    // otherwise be found again inside its own replacement, and the loop would not end.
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
  git_ok(work(), GetParam().checkout);
  // An untracked file on top of the wrong checkout: it would be stashed if the pull got as far as
  // its first command, so finding it in place later proves an early refusal.
  write_file(work() / "draft.txt", "not committed\n");
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
  const fs::path log = temp_.path() / "git.log";
  ChildOptions options;
  options.environment.emplace_back("PATH", path_with_fake_git());
  options.environment.emplace_back("FAKE_GIT_REAL", path_to_text(*real_git));
  options.environment.emplace_back("FAKE_GIT_LOG", path_to_text(log));

  const ChildResult result = run({"pull", branch_, "-C", work_text()}, options);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: cannot pull main: " + work_text() + " " +
                                     GetParam().has + "; to pull " +
                                     with_work_word(GetParam().ways) + "\n");
  // Where refs are plain files the program can read HEAD without git, so the fake git must not
  // have written a log at all. With another ref storage it has to ask git, and the check does not
  // apply.
  if (refs_are_files(work())) {
    EXPECT_FALSE(fs::exists(log)) << "git ran: " << read_text_normalized(log);
  }
  // Together these show that a refusal has no side effects: HEAD, the tracked file, the untracked
  // file and the shared record are all as before, even though a newer commit was waiting on the
  // remote.
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), head);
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
  // The warning is the whole of standard error, and the exit code is 0: with --onto-current the
  // wrong checkout is remarked on, not treated as a failure.
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: warning: " + work_text() + " " + GetParam().warning +
                                     "; the pull rebases it onto origin/" + branch_ +
                                     " all the same\n");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
}

// `ways` continues the words "; to pull ", so its first word is the branch. For OtherBranch the
// message runs "; to pull draft: ozk-sync pull draft -C ..." and goes on to main. A detached HEAD
// has no branch of its own to pull, so its list starts with main.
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

// A branch name as mistyped, and the branch of origin that should be suggested for it.
struct MistypedCase {
  const char* name;
  const char* asked;
  const char* suggestion;  // nullptr: none is close enough
  friend void PrintTo(const MistypedCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncMistyped : public OzkSync, public testing::WithParamInterface<MistypedCase> {};

// A branch that origin lacks gets the nearest of origin's branches, with the command.
TEST_P(OzkSyncMistyped, FetchOfABranchOriginLacksNamesTheNearestOne) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Gives origin a second branch, so that there is a choice to make; the fetch then makes
  // origin/drafts known to the working copy. The mistyped name is checked out as a local branch
  // because the pull would otherwise be refused before it reached the fetch.
  git_ok(seeder(), {"push", "-q", "origin", "HEAD:drafts"});
  git_ok(work(), {"fetch", "-q", "origin"});
  const std::string asked = GetParam().asked;
  git_ok(work(), {"checkout", "-q", "-b", asked});

  const ChildResult result = run({"pull", asked, "-C", work_text()});

  EXPECT_EQ(result.exit_code, 1);
  const std::string fetch_line = "ozk-sync: fetch failed: git exited unsuccessfully: *" + asked;
  // With nothing close enough, the failure is the one line. The pattern must cover the whole of
  // standard error, so a stray suggestion would fail here.
  if (GetParam().suggestion == nullptr) {
    EXPECT_TRUE(matches(result.stderr_bytes, fetch_line + "\n")) << result.stderr_bytes;
    return;
  }
  const std::string suggestion = GetParam().suggestion;
  EXPECT_TRUE(matches(result.stderr_bytes, fetch_line + "\nozk-sync: origin has no branch " +
                                               asked + "; did you mean " + suggestion +
                                               "? ozk-sync pull " + suggestion + " -C " +
                                               work_word() + "\n"))
      << result.stderr_bytes;
}

// The first three are near misses of different kinds: two letters swapped, one missing at the end,
// and a bare beginning of the name. "nosuch" resembles neither main nor drafts.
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
  // Two local commits: one changes the line that origin changes too, the other adds a file that
  // origin does not have. The notice must name the first file and leave out the second.
  commit_file(work(), "notes.txt", "mine\n", "mine");
  commit_file(work(), "my notes.txt", "kept\n", "mine too");
  // Turned into the full id, because the command in the notice gives both commits in full.
  const std::string upstream = git_stdout(seeder(), {"rev-parse", push_update()});
  const std::string local = git_stdout(work(), {"rev-parse", "HEAD"});

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pull", branch_, "-C", work_text()},
        std::vector<std::string>{"pull", branch_, "-C", work_text(), "-q"}}) {
    // Puts the local commits back, so that the quiet round has the same rebase to do as the first
    // one. The remote-tracking ref is not reset, so the second fetch brings nothing new and the
    // notice has to come from the rebase alone.
    git_ok(work(), {"reset", "-q", "--hard", local});
    ASSERT_EQ(read_text_normalized(work() / "notes.txt"), "mine\n");
    const ChildResult result = run(args);

    EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes, "");
    const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
    // The diff runs from the rebased HEAD to origin's commit, so origin's replaced lines appear as
    // additions; that is why "+second" is expected at the end.
    const std::string command = "diff " + head + " " + upstream + " -- notes.txt";
    const std::string notice =
        "the rebase kept the local lines where origin changed the same lines of notes.txt; what "
        "origin had there: git -C " +
        work_word() + " " + command + "\n";
    // --quiet keeps the whole report of a pull that has something to tell.
    const std::string pulled = "pulled origin/" + branch_ + ": updated *\n";
    EXPECT_TRUE(matches(result.stdout_bytes, pulled + notice)) << result.stdout_bytes;
    EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "mine\n");
    // The command it names shows origin's lines.
    EXPECT_TRUE(
        contains(git_stdout(work(), {"diff", head, upstream, "--", "notes.txt"}), "+second"));
  }
}

TEST_F(OzkSync, RecoverOutsideAWorkingCopySaysSo) {
  // The temporary directory exists but belongs to no repository. That is a failure with exit code
  // 1, unlike a working copy without a rebase, for which recover exits with 0, and unlike a
  // directory that is missing, which is a usage error with 2.
  const ChildResult result = run({"recover", "-C", path_to_text(temp_.path())});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes,
            "ozk-sync: " + path_to_text(temp_.path()) + " is not a git working copy\n");
}

// ---- names and commands in the output -----------------------------------------------------

// What a terminal acts on besides printing: C0 controls other than the line feed, DEL, and
// the C1 controls U+0080-U+009F (C2 80 to C2 9F in UTF-8).
std::size_t raw_control_bytes(std::string_view output) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < output.size(); ++at) {
    // Where char is signed, bytes from 0x80 up would be negative and would pass the test for being
    // below 0x20. The conversion to unsigned char prevents that.
    const auto byte = static_cast<unsigned char>(output[at]);
    // A C1 control takes two bytes and is counted once, at its first byte; the second is above
    // 0x7F and matches no other condition. C2 9B counts as one, while C2 A0, a no-break space, and
    // C3 A9, an accented letter, count as none.
    const bool c1 = byte == 0xC2 && at + 1 < output.size() &&
                    static_cast<unsigned char>(output[at + 1]) >= 0x80 &&
                    static_cast<unsigned char>(output[at + 1]) <= 0x9F;
    count += ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) ? 1 : 0;
  }
  return count;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  // A line feed at the end does not produce an empty last line, but an empty line in the middle is
  // kept: "a\n\nb\n" gives "a", "" and "b". The number of lines can therefore be compared with the
  // number of messages.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The command that a pull's notice of stashed changes gives to restore them: the rest of
// the line, up to a remark in parentheses.
std::string restore_command(const std::string& output) {
  // From "to restore them: git -C /w stash apply abc (the entry then stays ...)" this returns "git
  // -C /w stash apply abc". Output without the phrase throws, which ends the test with the output
  // shown instead of handing an empty command to the shell.
  const std::string from = "to restore them: ";
  const std::size_t begin = output.find(from);
  if (begin == std::string::npos) {
    throw FixtureFailure("no command to restore stashed changes in: " + quote_escaped(output));
  }
  const std::string line =
      output.substr(begin + from.size(), output.find('\n', begin) - begin - from.size());
  return line.substr(0, line.find(" ("));
}

// People copy the command into their shell; on Windows, where no bash runs, the command's
// last word, the entry, is given to git directly.
void run_printed_command(const fs::path& repo, const std::string& command) {
#ifdef _WIN32
  git_ok(repo, {"stash", "apply", command.substr(command.rfind(' ') + 1)});
#else
  // The command carries its own -C, so the directory is not needed here. bash is named outright
  // because the printed command may use the $'...' quoting. The assertions return from this
  // function alone, not from the calling test; the callers check the restored file themselves.
  static_cast<void>(repo);
  const auto bash = run_child("bash", {"-c", command});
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
  // The two escape sequences and the line feed are all legal in a POSIX file name. In C++ a \x
  // escape goes on for as long as hex digits follow, so the characters after each one here, a
  // bracket or a backslash, matter for where it ends.
  const std::string name = "\x1b]0;owned\x07\x1b[2J\nozk-sync: nothing to do";
  make_repos();
  commit_file(seeder(), name, "theirs\n", "hostile name");
  git_ok(seeder(), {"push", "origin", branch_});
  // The working copy takes the file over first, so that both sides start from a common version.
  // The local edit and the remote deletion that follow then make a conflict that "-X theirs" does
  // not settle.
  git_ok(work(), {"pull", "-q", "--ff-only", "origin", branch_});
  commit_file(work(), name, "mine\n", "mine");
  git_ok(seeder(), {"rm", "-q", "--", name});
  commit_file(seeder(), "other.txt", "other\n", "delete it");
  git_ok(seeder(), {"push", "origin", branch_});

  const ChildResult pull = run({"pull", branch_, "-C", work_text()});

  EXPECT_EQ(pull.exit_code, 1);
  EXPECT_EQ(pull.stdout_bytes, "");
  EXPECT_EQ(raw_control_bytes(pull.stderr_bytes), 0U) << quote_escaped(pull.stderr_bytes);
  const std::vector<std::string> lines = lines_of(pull.stderr_bytes);
  // Three messages, three lines. Printed raw, the line feed in the name would add a fourth line,
  // starting with the program's own prefix.
  ASSERT_EQ(lines.size(), 3U) << quote_escaped(pull.stderr_bytes);
  EXPECT_TRUE(starts_with(lines[0], "ozk-sync: rebase failed: "));
  // The name appears in quotes with C escapes, ESC as \033, BEL as \a and the line feed as \n, so
  // what looks like a message stays visibly part of a file name.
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
  // The expected command below is put together by hand around this path. If the path itself needed
  // quoting, the expectation would be wrong and not the program.
  ASSERT_EQ(cli::shell_word(base), base) << "the expected words assume a plain directory";
  // The byte FF occurs nowhere in valid UTF-8. Renaming the clone does no harm to the pull, since
  // its origin is a path to the remote, which stays where it is.
  const fs::path repo = temp_.path() / "notes-\xFF";
  fs::rename(work(), repo);
  write_file(repo / "draft.txt", "not committed\n");

  const ChildResult pull = run({"pull", branch_, "-C", repo.native()});

  EXPECT_EQ(pull.exit_code, 0) << pull.stderr_bytes;
  const std::string command = restore_command(pull.stdout_bytes);
  // The command writes the byte as \xff, the message from recover further down as octal \377. Both
  // are 255; the first form is for bash to turn back into the byte, the second for people to read.
  EXPECT_TRUE(starts_with(command, "git -C $'" + base + "/notes-\\xff' stash apply "));
  ASSERT_FALSE(fs::exists(repo / "draft.txt"));
  // Runs the printed command for real, which a comparison of texts could not replace: the quoted
  // path has to lead bash and git to this very directory.
  run_printed_command(repo, command);
  EXPECT_EQ(read_text_normalized(repo / "draft.txt"), "not committed\n");

  const ChildResult recover = run({"recover", "-C", repo.native()});
  EXPECT_EQ(recover.exit_code, 0) << recover.stderr_bytes;
  EXPECT_EQ(recover.stdout_bytes, "no rebase in progress in \"" + base + "/notes-\\377\"\n");
}
#endif

// Two scheduled runs that both stash: the first one's command, run after the second, still
// restores the first one's changes, not those that are stash@{0} by then.
TEST_F(OzkSync, ACommandPrintedEarlierStillRestoresItsOwnChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  write_file(work() / "draft.txt", "first run\n");
  const ChildResult first = run({"pull", branch_, "-C", work_text(), "--if-due", "-q"});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_bytes;
  // The first run stashed draft.txt away, so this creates the file anew. The second run stashes it
  // as stash@{0} and pushes the first entry to stash@{1}.
  write_file(work() / "draft.txt", "second run\n");
  const ChildResult second = run({"pull", branch_, "-C", work_text(), "--if-due", "-q"});
  ASSERT_EQ(second.exit_code, 0) << second.stderr_bytes;
  // Equal commands would mean that they name the position in the stash list and not the commit.
  EXPECT_NE(restore_command(first.stdout_bytes), restore_command(second.stdout_bytes));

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

  // `then` is what the command adds after the system's error: nothing for pull, "; did not look
  // for a rebase" for recover. The stars cover the wording and the number of the error, which
  // depend on the platform and on how the lock file was blocked.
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
  // Leaves a stopped rebase behind, so that recover has something to miss: with the lock out of
  // reach it must not claim that no rebase is in progress.
  ASSERT_EQ(run({"pull", branch_, "--repo", work_text()}).exit_code, 1);
  ASSERT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
  // The earlier pull may have left its lock file, and a directory of the same name cannot be
  // created over it. As a directory, the path exists but cannot be opened as a lock file.
  fs::remove(work() / ".git" / "ozk-sync.lock");
  fs::create_directory(work() / ".git" / "ozk-sync.lock");

  expect_lock_error(run({"pull", branch_, "--repo", work_text()}), "");
  expect_lock_error(run({"recover", "--repo", work_text()}), "; did not look for a rebase");
  // Neither command went on without the lock: the rebase is still there and the counter of
  // recovered rebases still stands at zero.
  EXPECT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
}

#ifndef _WIN32
// Root's working copy, which the user nobody may read but not write: the lock file cannot
// be created.
TEST_F(OzkSyncLockFailure, ReadOnlyGitDirectoryOfAnotherUser) {
  SKIP_WITHOUT_GIT();
  // Changing to another user takes root, and a root process could write the directory whatever its
  // permissions, so the program cannot simply be run as the test's own user.
  if (::geteuid() != 0 || !find_on_path("setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run the program as the user nobody";
  }
  make_repos();
  // Lets other users enter and list the temporary directory. Without it, nobody might fail on the
  // way to the repository and not at the lock file.
  fs::permissions(temp_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  // The program gets a home directory that its user owns, so that the one thing it cannot write is
  // the .git directory under test.
  const fs::path nobody_home = temp_.path() / "nobody-home";
  fs::create_directory(nobody_home);
  ASSERT_EQ(::chown(nobody_home.c_str(), 65534, 65534), 0);
  // Does not go through run(), since the program has to be started by setpriv: the options that
  // drop user, group and extra groups come first, then the program and its arguments. `args` is
  // taken by value because the prefix is inserted into it.
  const auto as_nobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", OZK_SYNC_PROGRAM});
    ChildOptions options;
    options.environment = {{"OZK_HOME", path_to_text(nobody_home)}, {"HOME", "/nonexistent"}};
    auto result = run_child("setpriv", args, options);
    if (!result) {
      throw FixtureFailure("cannot start setpriv: " + display_text(result.error()));
    }
    return *std::move(result);
  };

  const ChildResult pull = as_nobody({"pull", branch_, "--repo", work_text()});
  expect_lock_error(pull, "");
  // The shared check accepts any system error, so the cause is pinned down here.
  EXPECT_TRUE(contains(pull.stderr_bytes, "Permission denied"));
  expect_lock_error(as_nobody({"recover", "--repo", work_text()}), "; did not look for a rebase");
  // Root can see into the directory, so this is a reliable look: the attempt left no lock file
  // behind that would block root's own pulls later.
  EXPECT_FALSE(fs::exists(work() / ".git" / "ozk-sync.lock"));
}
#endif

// ---- pull --if-due ---------------------------------------------------------------------

struct IfDueCase {
  // A shared record and what a scheduled pull makes of it. An empty `retry_from_now` stores null
  // for the retry time; `not_due_prefix` is read just for the cases that do not pull.
  const char* name;
  const char* state;
  std::optional<std::chrono::seconds> retry_from_now;
  bool pulls;
  const char* not_due_prefix;
  friend void PrintTo(const IfDueCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncIfDue : public OzkSync, public testing::WithParamInterface<IfDueCase> {};

TEST_P(OzkSyncIfDue, PullsOnlyWhenDue) {
  const IfDueCase& c = GetParam();
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  const std::optional<std::string> retry =
      c.retry_from_now ? std::optional(timestamp_from_now(*c.retry_from_now)) : std::nullopt;
  // Builds, for example, {"state": "enabled", "next_retry_after_ts": null}, or the same with the
  // quoted time. The time has to be computed in the test and not in the table, because it is
  // relative to the moment of the run.
  write_settings(std::string(R"({"state": ")") + c.state + R"(", "next_retry_after_ts": )" +
                 (retry ? "\"" + *retry + "\"" : "null") + "}");

  const ChildResult result = run({"pull", branch_, "--repo", work_text(), "--if-due"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), c.pulls ? "second\n" : "first\n");
  if (c.pulls) {
    EXPECT_TRUE(starts_with(result.stdout_bytes, "pulled origin/" + branch_ + ": updated "));
  } else {
    EXPECT_TRUE(starts_with(result.stdout_bytes, c.not_due_prefix));
    // The remote already has a newer commit, so a fetch would have moved origin/ past HEAD. Both
    // still being equal shows that no network step was taken.
    EXPECT_EQ(git_stdout(work(), {"rev-parse", "origin/" + branch_}),
              git_stdout(work(), {"rev-parse", "HEAD"}))
        << "not even a fetch ran";
  }
}

// The last case sets the two conditions against each other: the retry time has passed, but the
// state "failing" keeps the pull off all the same.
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
  const std::string local = cli::local_time_text(*retry_at, std::chrono::hours{2});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  const std::string due = "not due: next attempt after " + local;
  const std::string pull_now = "; 'ozk-sync pull main' without --if-due pulls now\n";
  // The wait is measured when the program runs, a moment after the time was computed. Either the
  // hour still counts as full or part of it is gone, so both "in 1 h" and "in 59 min" are right.
  EXPECT_TRUE(result.stdout_bytes == due + " (in 1 h)" + pull_now ||
              result.stdout_bytes == due + " (in 59 min)" + pull_now)
      << result.stdout_bytes;
}

// ---- the working copy's own record: fetch failures, their schedule, the failing notice --

// Ways for origin to be out of reach, each of which fails the fetch.
enum class LostRemote { MissingPath, Renamed, ClosedPort, Answers404 };

// One way to lose the remote and the start of git's message for it. `shown_reason` stops before
// anything that varies between runs, such as the port of the loopback server.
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
        git_ok(work(), {"remote", "set-url", "origin", path_to_text(temp_.path() / "gone.git")});
        break;
      case LostRemote::Renamed:
        // Moves the remote itself and leaves origin's URL alone, whereas the case above changes
        // the URL and leaves the remote. Either way git finds no repository at the path.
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
  // Skipped before any repository is made. The test is still compiled for this platform, so the
  // other ways of losing the remote run there.
  if (c.remote == LostRemote::Answers404) {
    GTEST_SKIP() << "no loopback HTTP server on this platform";
  }
#endif
  std::string not_found_url;
#ifdef OZK_LOOPBACK_SERVER
  // The object has to live until the last run of this test, since git connects to its port; as a
  // local of the body it does. The empty body and the closed connection leave git with a complete
  // answer to act on.
  const LoopbackServer not_found = LoopbackServer::answering(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  not_found_url = "http://127.0.0.1:" + std::to_string(not_found.port()) + "/notes.git";
#endif
  make_repos();
  lose_remote(c.remote, not_found_url);
  // The same command is run twice, to compare a run that is due with one that has to wait.
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due", "-q"};

  const ChildResult failed = run(scheduled);
  EXPECT_EQ(failed.exit_code, 1) << failed.stderr_bytes;
  EXPECT_TRUE(starts_with(failed.stderr_bytes, "ozk-sync: fetch failed: "));

  // At once again: the schedule waits, without a word under -q, and runs no git.
  const ChildResult waited = run(scheduled);
  EXPECT_EQ(waited.exit_code, 0) << waited.stderr_bytes;
  // Joining the two streams checks both at once: the result is empty just when each of them is.
  EXPECT_EQ(waited.stdout_bytes + waited.stderr_bytes, "");
  const ChildResult told = run({"pull", branch_, "-C", work_text(), "--if-due"});
  EXPECT_TRUE(starts_with(told.stdout_bytes, "not due: next attempt after ")) << told.stdout_bytes;

  const ChildResult status = run({"status", "-C", work_text()});
  EXPECT_TRUE(contains(status.stdout_bytes, "consecutive failures: 0\n"))
      << "the shared record keeps out of it";
  EXPECT_TRUE(contains(status.stdout_bytes, "working copy:         " + work_text() + "\n"));
  EXPECT_TRUE(contains(status.stdout_bytes, "last run:             pull " + branch_ +
                                                ", failed at fetch: " + c.shown_reason))
      << status.stdout_bytes;
  EXPECT_TRUE(contains(status.stdout_bytes, "failures in a row:    1\n"));
  EXPECT_TRUE(contains(status.stdout_bytes, "next retry here:      "));
  EXPECT_FALSE(contains(status.stdout_bytes, "next retry here:      none"));
  // The first wait of the schedule, from the failed run on.
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  // The optionals are dereferenced below, so the test stops here if the record or one of its times
  // is missing.
  ASSERT_TRUE(record && record->last_run_ts && record->next_retry_after_ts);
  // Both times were stored by the same run, so they can be compared exactly, without allowing for
  // the clock. retry_backoff(0) is the first step of the schedule, the one after a single failure.
  EXPECT_EQ(parse_timestamp(*record->next_retry_after_ts),
            parse_timestamp(*record->last_run_ts).value() + retry_backoff(0));
  EXPECT_TRUE(contains(status.stdout_bytes, "last success:         none\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncLostRemote,
    testing::Values(LostRemoteCase{"MissingPath", LostRemote::MissingPath, "fatal: "},
                    LostRemoteCase{"Renamed", LostRemote::Renamed, "fatal: "},
                    LostRemoteCase{"ClosedPort", LostRemote::ClosedPort, "fatal: "},
                    LostRemoteCase{"Answers404", LostRemote::Answers404,
                                   "fatal: repository 'http://127.0.0.1:"}),
    CaseName{});

TEST_F(OzkSync, ResetClearsTheWorkingCopysFailuresAndASuccessClearsThemToo) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Kept so that origin can be made reachable again further down, after the failures have been
  // provoked.
  const std::string url = git_stdout(work(), {"remote", "get-url", "origin"});
  git_ok(work(), {"remote", "set-url", "origin", path_to_text(temp_.path() / "gone.git")});
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due"};
  ASSERT_EQ(run(scheduled).exit_code, 1);
  ASSERT_EQ(load_working_copy_record(work())->consecutive_failures, 1);

  // Started inside the working copy, reset finds it as status does.
  ChildOptions inside;
  // No -C is given, so reset has to find the working copy from the directory it was started in. It
  // then clears that copy's own record as well as the shared one.
  inside.working_directory = work();
  const ChildResult reset = run({"reset"}, inside);
  EXPECT_EQ(reset.exit_code, 0) << reset.stderr_bytes;
  EXPECT_TRUE(contains(reset.stdout_bytes, "cleared the failures of the working copy "));
  EXPECT_EQ(load_working_copy_record(work())->consecutive_failures, 0);
  EXPECT_EQ(load_working_copy_record(work())->next_retry_after_ts, std::nullopt);

  // Exit code 1 is the good sign here: a run that was still waiting would have ended with 0. The
  // fetch was tried again and failed, because origin still points nowhere.
  ASSERT_EQ(run(scheduled).exit_code, 1) << "due again after the reset";
  git_ok(work(), {"remote", "set-url", "origin", url});
  push_update();
  // That failure set a new retry time. This pull has no --if-due, so it goes ahead at once, and
  // its success clears the count and the retry without another reset.
  const ChildResult pulled = run({"pull", branch_, "-C", work_text()});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.stderr_bytes;
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->consecutive_failures, 0);
  EXPECT_EQ(record->result, "ok");
  EXPECT_EQ(record->next_retry_after_ts, std::nullopt);
  // For a run that succeeded both times are the same; after a failure last_run_ts would be the
  // later one.
  EXPECT_EQ(record->last_success_ts, record->last_run_ts);
}

// The shared record's retry time, left by one clone's failed rebase, is no other clone's
// business once that clone keeps its own schedule.
TEST_F(OzkSync, ARebaseFailureInOneCloneLeavesAnotherOnSchedule) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const fs::path other = temp_.path() / "other";
  clone_repo(remote(), other);
  // This successful pull gives the second clone a record of its own, from which its schedule is
  // taken afterwards.
  ASSERT_EQ(run({"pull", branch_, "-C", path_to_text(other), "--if-due"}).exit_code, 0);
  make_conflict();
  ASSERT_EQ(run({"pull", branch_, "-C", work_text(), "--if-due"}).exit_code, 1);
  // Makes sure that the shared record really holds a retry time. Otherwise the other clone would
  // pull in any case and the test would show nothing.
  ASSERT_TRUE(load_sync_settings().next_retry_after_ts.has_value());

  const ChildResult pulled = run({"pull", branch_, "-C", path_to_text(other), "--if-due"});
  EXPECT_EQ(pulled.exit_code, 0) << pulled.stderr_bytes;
  EXPECT_TRUE(starts_with(pulled.stdout_bytes, "pulled origin/" + branch_ + ": updated "))
      << pulled.stdout_bytes;
  EXPECT_TRUE(starts_with(run({"pull", branch_, "-C", work_text(), "--if-due"}).stdout_bytes,
                          "not due: next attempt after "))
      << "the clone that failed waits";
}

TEST_F(OzkSync, ScheduledRunsThatStayOffSaySoOnceADay) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The reason is stored as a short code and shown as a sentence: "remote-404" becomes "the remote
  // repository was not found".
  write_settings(R"({"state": "failing", "last_failure_reason": "remote-404"})");
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due", "-q"};
  const std::string notice = "ozk-sync: scheduled pulls of " + work_text() +
                             " are off: sync state is \"failing\" (last failure: the remote "
                             "repository was not found); 'ozk-sync reset' turns them back on "
                             "(said once a day)\n";

  const ChildResult first = run(scheduled);
  EXPECT_EQ(first.exit_code, 0);
  // Even with -q the notice is printed, and on standard error, while the exit code stays 0: the
  // run did what was asked of it, but somebody should know that the pulls are off.
  EXPECT_EQ(first.stdout_bytes, "");
  EXPECT_EQ(first.stderr_bytes, notice);
  const ChildResult second = run(scheduled);
  EXPECT_EQ(second.stdout_bytes + second.stderr_bytes, "") << "once a day";

  // Moves the time of the last notice 25 hours back instead of waiting, just past the one day that
  // silences it. The rest of the working copy's record stays as the program left it.
  ASSERT_TRUE(update_working_copy_record(work(), [](WorkingCopyRecord& record) {
                record.failing_notice_ts = timestamp_from_now(-std::chrono::hours{25});
              }).has_value());
  EXPECT_EQ(run(scheduled).stderr_bytes, notice) << "a day later";
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "first\n") << "and still no pull";
}

TEST_F(OzkSync, StatusInsideAWorkingCopyComparesItWithOrigin) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  // Fetched with git directly, so the working copy knows origin's new commit although ozk-sync has
  // not run, which is why status reports no last run. With the local commit below, each side has
  // one commit that the other lacks: 1 ahead and 1 behind.
  git_ok(work(), {"fetch", "-q", "origin"});
  commit_file(work(), "mine.txt", "mine\n", "mine");
  ChildOptions inside;
  inside.working_directory = work();

  const ChildResult status = run({"status"}, inside);
  EXPECT_EQ(status.exit_code, 0) << status.stderr_bytes;
  EXPECT_TRUE(contains(status.stdout_bytes, "last run:             none\n"));
  EXPECT_TRUE(contains(status.stdout_bytes,
                       "commits:              1 ahead of, 1 behind origin/" + branch_ + "\n"))
      << status.stdout_bytes;
  // The rebase line closes the report, so nothing may follow it.
  EXPECT_TRUE(status.stdout_bytes.ends_with("rebase in progress:   no\n"));

  const auto json = nlohmann::ordered_json::parse(run({"status", "--json"}, inside).stdout_bytes);
  const auto& working_copy = json.at("working_copy");
  EXPECT_EQ(working_copy.at("path"), work_text());
  EXPECT_EQ(working_copy.at("origin_branch"), "origin/" + branch_);
  EXPECT_EQ(working_copy.at("ahead"), 1);
  EXPECT_EQ(working_copy.at("behind"), 1);
  EXPECT_EQ(working_copy.at("rebase_in_progress"), false);
  EXPECT_EQ(working_copy.at("record").at("consecutive_failures"), 0);
  // The ten members of the shared record, the same ones that the "NoFile" case of the JSON tests
  // lists. A new member of the record has to be counted here as well.
  EXPECT_EQ(json.at("sync").size(), 10);
}

// ---- reset -----------------------------------------------------------------------------

// The members of the record that reset does not own, which it must leave as they are.
constexpr std::string_view kForeignMembers =
    R"("remote_url": "https://example.com/notes.git", "last_prompted_ts": )"
    R"("2026-03-01T10:00:00Z", "remind_after_ts": "2026-03-08T10:00:00Z", "acked_ts": )"
    R"("2026-03-01T10:05:00Z", "recovered_aborts": 2)";

// The same values as kForeignMembers, as a record; the two must be changed together. The failure
// count, the last failure and the retry time keep their defaults, which is what a reset has to
// leave behind.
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

SyncSettings enabled_record() {
  SyncSettings record;
  record.state = SyncState::Enabled;
  return record;
}

// A record before the reset, the options given, and the state and message expected after it.
// `failure_members` is a piece of JSON without braces, which the test joins with kForeignMembers
// to form the "sync" object.
struct ResetCase {
  const char* name;
  std::string failure_members;  // the state and the failure record before the reset
  std::vector<std::string> options;
  SyncState state_after;
  const char* line;
  friend void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncReset : public OzkSync, public testing::WithParamInterface<ResetCase> {};

// Top-level members before and after "sync", which a save must keep in their order.
TEST_P(OzkSyncReset, ClearsTheFailuresAndKeepsTheRest) {
  const ResetCase& c = GetParam();
  // "sync" stands between two other members, and one of those holds a nested list with a fraction,
  // so that a save which reorders, drops or reformats its neighbours is noticed.
  const std::string before = R"({"ui": {"theme": "dark", "sizes": [1, 2.5]}, "sync": {)" +
                             c.failure_members + ", " + std::string(kForeignMembers) +
                             R"(}, "z": null})";
  write_file(home() / "settings.json", before);
  std::vector<std::string> args = {"reset"};
  args.insert(args.end(), c.options.begin(), c.options.end());

  const ChildResult result = run(args);

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, std::string(c.line) + "\n");
  EXPECT_EQ(result.stderr_bytes, "");
  // One comparison covers both halves: the failure fields are back at their defaults and the
  // foreign members are unchanged.
  EXPECT_EQ(load_sync_settings(), with_foreign_members(c.state_after));
  // ordered_json keeps members in the order of the file. The plain json type sorts them by key and
  // would give sync, ui, z whatever the file says, so the check of the order would be worthless.
  const auto old_file = nlohmann::ordered_json::parse(before);
  const auto new_file =
      nlohmann::ordered_json::parse(read_text_normalized(home() / "settings.json"));
  std::vector<std::string> keys;
  for (const auto& member : new_file.items()) {
    keys.push_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ui", "sync", "z"}));
  EXPECT_EQ(new_file["ui"].dump(), old_file["ui"].dump());
  EXPECT_EQ(new_file["z"].dump(), old_file["z"].dump());
}

// A record in full failure, without the outer braces, so that tests can put other members beside
// it or wrap it themselves. The retry time is exactly one day after the last failure.
const std::string kRetryInADay =
    R"("state": "failing", "consecutive_failures": 12, "last_failure_ts": )"
    R"("2026-03-02T14:03:05Z", "last_failure_reason": "remote-404", "next_retry_after_ts": )"
    R"("2026-03-03T14:03:05Z")";

// Without --state, "failing" turns into "enabled", while "enabled" and "declined" stay: a reset
// does not switch sync on for somebody who declined it. With --state the given value wins, even
// "failing", and the failures are cleared all the same.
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

TEST_F(OzkSync, ResetToAnUnknownStateIsAUsageErrorAndChangesNothing) {
  const std::string before = R"({"sync": {)" + kRetryInADay + R"(}, "ui": 1})";
  write_file(home() / "settings.json", before);
  // The names of the states are case-sensitive: "enabled" would be accepted, "Enabled" is not.
  const ChildResult result = run({"reset", "--state", "Enabled"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes,
            std::string("ozk-sync: --state: expected a sync state (enabled, declined, "
                        "remind-later, unset or failing), not 'Enabled'\n") +
                kUsageHint);
  // A usage error is found before the file is touched, so even its formatting is the same.
  EXPECT_EQ(read_text_normalized(home() / "settings.json"), before);
}

TEST_F(OzkSync, ResetOfAnUnusableRecordSaysItStartedFromTheDefault) {
  write_settings(R"({"state": "Enabled", "consecutive_failures": 3})");
  const ChildResult result = run({"reset", "--state", "enabled"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The stored state is not a valid value, so the whole record counts as the default one. That is
  // why the message says "was unset" and the three recorded failures are gone too.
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
  const std::string before = read_text_normalized(home() / "settings.json");
  fs::create_directory(home() / "settings.json.lock");
  const ChildResult result = run({"reset"});
  EXPECT_EQ(result.exit_code, 1);
  // Nothing on standard output: the line that announces the reset must not appear when the record
  // could not be saved.
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_TRUE(starts_with(result.stderr_bytes, "ozk-sync: cannot update " +
                                                   path_to_text(home() / "settings.json") + ": "));
  EXPECT_EQ(read_text_normalized(home() / "settings.json"), before);
}

// The way out of "failing": a scheduled pull that did not run pulls after the reset.
TEST_F(OzkSync, IfDuePullsAgainAfterReset) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_update();
  write_settings("{" + kRetryInADay + "}");
  // The same arguments are used before and after the reset, so the different outcome can come from
  // nothing but the record.
  const std::vector<std::string> scheduled = {"pull", branch_, "-C", work_text(), "--if-due"};

  const ChildResult skipped = run(scheduled);
  EXPECT_EQ(skipped.exit_code, 0) << skipped.stderr_bytes;
  EXPECT_TRUE(starts_with(skipped.stdout_bytes, "not due: sync state is \"failing\""));
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "first\n");

  const ChildResult reset = run({"reset"});
  ASSERT_EQ(reset.exit_code, 0) << reset.stderr_bytes;

  const ChildResult pulled = run(scheduled);
  EXPECT_EQ(pulled.exit_code, 0) << pulled.stderr_bytes;
  EXPECT_TRUE(starts_with(pulled.stdout_bytes, "pulled origin/" + branch_ + ": updated "));
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
  // The record after a successful pull is just the enabled state with defaults for the rest: the
  // twelve failures and the retry time did not come back.
  EXPECT_EQ(load_sync_settings(), enabled_record());
}

// ---- status ----------------------------------------------------------------------------

TEST_F(OzkSync, StatusShowsTheRecordForPeople) {
  write_settings(
      "{\"state\": \"enabled\", \"consecutive_failures\": 3, \"recovered_aborts\": 2, "
      "\"last_failure_ts\": \"2026-03-02T14:03:05Z\", \"last_failure_reason\": \"timeout\", "
      "\"next_retry_after_ts\": \"2026-03-02T15:03:05Z\"}");
  const ChildResult result = run({"status"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The stored times are in UTC and are shown two hours later, with their offset, because run()
  // sets the zone: 14:03:05Z appears as 16:03:05 +02:00. How long ago that was depends on the day
  // of the test, hence the stars. The stored reason "timeout" is shown as a sentence.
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
  // The conflict exists between the commits, but no pull has met it yet, so no rebase is in
  // progress. The pull below changes the answer to yes.
  EXPECT_TRUE(
      run({"status", "-C", work_text()}).stdout_bytes.ends_with("rebase in progress:   no\n"));
  ASSERT_EQ(run({"pull", branch_, "-C", work_text()}).exit_code, 1);
  EXPECT_TRUE(
      run({"status", "-C", work_text()}).stdout_bytes.ends_with("rebase in progress:   yes\n"));
  // Started in the temporary directory and without -C, status has no working copy to describe. The
  // shared record is then all there is, and its last line ends the output.
  EXPECT_TRUE(run({"status"}).stdout_bytes.ends_with("recovered rebases:    0\n"));
}

// Loading gives the default record for one with a wrongly capitalised state; status says so.
TEST_F(OzkSync, StatusWarnsOfARecordThatCannotBeUsed) {
  write_settings(R"({"state": "Enabled", "consecutive_failures": 3})");
  const ChildResult result = run({"status"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_TRUE(starts_with(result.stdout_bytes, "state:                unset\n"));
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: warning: " + path_to_text(home() / "settings.json") +
                                     R"( holds a member "sync" that is not a usable record )"
                                     R"(("state": "Enabled" is not a valid value); status shows )"
                                     "the default record\n");

  // The counterpart with the right spelling: the warning disappears and the stored state is shown.
  write_settings(R"({"state": "enabled"})");
  const ChildResult usable = run({"status"});
  EXPECT_TRUE(starts_with(usable.stdout_bytes, "state:                enabled\n"));
  EXPECT_EQ(usable.stderr_bytes, "");
}

// The content of settings.json, or none for a file that does not exist, and the "sync" member that
// status must print for it, indented by two spaces.
struct JsonCase {
  const char* name;
  std::optional<const char*> file;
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
  // Parsing into ordered_json and writing it out again keeps the order in which the program
  // printed the members, so this compares order as well as values.
  EXPECT_EQ(output.at("sync").dump(2), GetParam().json);
  EXPECT_TRUE(output.at("working_copy").is_null()) << result.stdout_bytes;
}

// Without a file the default record is printed in full, with null for what was never set, so a
// reader of the output finds the same ten members in any case.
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

// ---- sync ------------------------------------------------------------------------------

// The seeder plays the other laptop: it pushes, and after a sync it sees what was pushed.
class OzkSyncSync : public OzkSync {
 protected:
  // Adds a line to the end of notes.txt and does not commit it; taking it up is the job of the
  // sync under test. The file has to end in a line feed already, or the new text would join its
  // last line.
  void append_line(const fs::path& clone, std::string_view line) {
    const std::string before = read_text_normalized(clone / "notes.txt");
    write_file(clone / "notes.txt", before + std::string(line) + "\n");
  }

  // What the seeder commits and pushes, as the other laptop's sync would.
  std::string push_from_seeder(std::string_view content) {
    // Replaces the whole file, so "first\n..." must be passed again where the first line is to
    // survive. The seeder has to be level with the remote, or the push is refused as not a
    // fast-forward.
    const std::string commit = commit_file(seeder(), "notes.txt", content, "from the seeder");
    git_ok(seeder(), {"push", "-q", "origin", branch_});
    return commit;
  }

  [[nodiscard]] std::string remote_tip() const {
    // Asks the bare remote itself. The working copy's origin/ branch merely tells what it last
    // heard.
    return git_stdout(remote(), {"rev-parse", "refs/heads/" + branch_});
  }

  // The whole id of a commit that the fixtures name by its short one.
  [[nodiscard]] std::string full_id(const std::string& commit) const {
    // Looked up in the remote, so it works for commits that have been pushed.
    return git_stdout(remote(), {"rev-parse", commit});
  }

  [[nodiscard]] std::string work_head() const { return git_stdout(work(), {"rev-parse", "HEAD"}); }

  [[nodiscard]] std::string remote_file(std::string_view path) const {
    // The file as committed on the remote, without its final line feed: "a new note\n" comes back
    // as "a new note".
    return git_stdout(remote(), {"show", "refs/heads/" + branch_ + ":" + std::string(path)});
  }

  [[nodiscard]] std::string work_status() const {
    // Empty when nothing is modified, staged or untracked. git prints a change that is not staged
    // as " M notes.txt"; git_stdout trims the leading space too, so tests expect "M notes.txt". A
    // staged change would still differ, as "M  notes.txt" with two spaces.
    return git_stdout(work(), {"status", "--porcelain"});
  }

  [[nodiscard]] ChildResult sync(std::vector<std::string> options = {}) const {
    std::vector<std::string> args = {"sync", branch_, "-C", work_text()};
    args.insert(args.end(), options.begin(), options.end());
    return run(args);
  }
};

TEST_F(OzkSyncSync, WithNothingToDoSaysSo) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const ChildResult result = sync();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, "synced origin/" + branch_ + ": already up to date\n");
  EXPECT_EQ(result.stderr_bytes, "");
  // HEAD has not moved: with nothing to commit, sync makes no empty commit.
  EXPECT_EQ(work_head(), full_id(first_commit_));
}

TEST_F(OzkSyncSync, CommitsAndPushesLocalChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  append_line(work(), "written on the laptop");
  // An untracked file in a new directory, next to an edit of a tracked one: the two files that the
  // message counts.
  write_file(work() / "ideas" / "new.txt", "a new note\n");

  const ChildResult result = sync({"--message", "from the laptop"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  const std::string tip = work_head();
  // sync shortens commit ids to seven characters. Commit and push are reported on a line each, and
  // no line speaks of a pull, since the remote had nothing new.
  EXPECT_EQ(result.stdout_bytes, "committed 2 files as " + tip.substr(0, 7) +
                                     "\npushed to origin/" + branch_ + ": updated " +
                                     first_commit_.substr(0, 7) + ".." + tip.substr(0, 7) + "\n");
  EXPECT_EQ(remote_tip(), tip);
  EXPECT_EQ(remote_file("ideas/new.txt"), "a new note");
  EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%s"}), "from the laptop");
  EXPECT_EQ(work_status(), "");
}

TEST_F(OzkSyncSync, PullsRemoteChanges) {
  SKIP_WITHOUT_GIT();
  make_repos();
  const std::string second = push_update();
  const ChildResult result = sync();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The local branch had no commits of its own, so it just moves forward: the line does not end in
  // "by a merge", and there is no push after it.
  EXPECT_EQ(result.stdout_bytes, "pulled origin/" + branch_ + ": updated " +
                                     first_commit_.substr(0, 7) + ".." + second.substr(0, 7) +
                                     "\n");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "second\n");
  EXPECT_EQ(remote_tip(), full_id(second)) << "nothing to push";
}

// Both laptops appended to the same note: the merge keeps both lines, with no marks.
TEST_F(OzkSyncSync, KeepsTheLinesThatBothSidesAppended) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Both sides add a line directly after "first", at the same place of the file. An ordinary
  // three-way merge reports a conflict there.
  push_from_seeder("first\nfrom the other laptop\n");
  append_line(work(), "from this laptop");

  const ChildResult result = sync();

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The order of the lines is the order of the steps: the local change is committed first, then
  // origin's commit is merged in, then the result is pushed.
  EXPECT_TRUE(matches(result.stdout_bytes, "committed 1 file as *\npulled origin/" + branch_ +
                                               ": updated *..* by a merge\npushed to origin/" +
                                               branch_ + ": updated *..*\n"));
  const std::string notes = remote_file("notes.txt");
  // Checks that both lines are there, but not which of them comes first.
  EXPECT_TRUE(contains(notes, "from this laptop"));
  EXPECT_TRUE(contains(notes, "from the other laptop"));
  EXPECT_FALSE(contains(notes, "<<<<<<<"));
  EXPECT_EQ(work_head(), remote_tip());
  EXPECT_EQ(work_status(), "");
}

// Both laptops changed the one line: the file keeps both versions, committed, and is named.
TEST_F(OzkSyncSync, NamesTheFileWhereBothSidesChangedTheSameLines) {
  SKIP_WITHOUT_GIT();
  make_repos();
  push_from_seeder("theirs\n");
  write_file(work() / "notes.txt", "mine\n");

  const ChildResult result = sync();

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // The text starts with a line feed, so the notice has to begin a line of its own and cannot be
  // the tail of another message.
  EXPECT_TRUE(
      contains(result.stdout_bytes,
               "\nboth sides changed the same lines of notes.txt: the file holds both versions "
               "between the lines <<<<<<< ours and >>>>>>> origin, committed so; edit it to keep "
               "what you want, then sync again\n"));
  const std::string notes = read_text_normalized(work() / "notes.txt");
  // The local version comes first, then the common base, then origin's: "mine", "first", "theirs".
  // With the base shown, a reader can see what each side changed.
  EXPECT_EQ(notes, "<<<<<<< ours\nmine\n||||||| base\nfirst\n=======\ntheirs\n>>>>>>> origin\n");
  // The sync does not stop for the conflict; the marked file is committed and pushed like any
  // other. The line feed is added because remote_file() returns the content without its last one.
  EXPECT_EQ(remote_file("notes.txt") + "\n", notes) << "pushed as it stands";
  EXPECT_EQ(work_status(), "");
}

// -q keeps what went well quiet, but not the files that need settling.
TEST_F(OzkSyncSync, QuietPrintsOnlyWhatNeedsAttention) {
  SKIP_WITHOUT_GIT();
  make_repos();
  append_line(work(), "quietly");
  const ChildResult quiet = sync({"-q"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.stderr_bytes;
  EXPECT_EQ(quiet.stdout_bytes, "");
  EXPECT_EQ(quiet.stderr_bytes, "");
  EXPECT_TRUE(contains(remote_file("notes.txt"), "quietly"));

  // The quiet sync above pushed a commit that the seeder does not have yet. It has to be pulled
  // first, or the seeder's own push would be refused.
  git_ok(seeder(), {"pull", "-q", "origin", branch_});
  push_from_seeder("theirs\n");
  write_file(work() / "notes.txt", "mine\n");
  const ChildResult conflict = sync({"--quiet"});
  EXPECT_EQ(conflict.exit_code, 0) << conflict.stderr_bytes;
  EXPECT_TRUE(contains(conflict.stdout_bytes, "both sides changed the same lines of notes.txt"));
}

TEST_F(OzkSyncSync, VerboseListsTheGitCommands) {
  SKIP_WITHOUT_GIT();
  make_repos();
  append_line(work(), "told in detail");
  const ChildResult result = sync({"-v"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // Without --timeout the limit is 30 s for each step, and the header says so.
  EXPECT_TRUE(starts_with(result.stderr_bytes, "ozk-sync: syncing " + work_text() +
                                                   " with origin/" + branch_ +
                                                   ", each step within 30 s\n"));
  EXPECT_TRUE(contains(result.stderr_bytes, " fetch origin +refs/heads/" + branch_ +
                                                ":refs/remotes/origin/" + branch_ + ": ok ("));
  EXPECT_TRUE(contains(result.stderr_bytes, " push origin "));
  // Cuts out the last message, from the final "ozk-sync: " to the end, and matches it as a whole:
  // the total time has to be the closing line.
  EXPECT_TRUE(matches(result.stderr_bytes.substr(result.stderr_bytes.rfind("ozk-sync: ")),
                      "ozk-sync: the sync took * s\n"));
  EXPECT_TRUE(starts_with(result.stdout_bytes, "committed 1 file as "));
}

// A checkout that sync must refuse, with its part of the message. pull has --onto-current for such
// a case; the message expected from sync names switching the branch as the way on.
struct WrongCheckoutCase {
  const char* name;
  GitArgs checkout;
  const char* has;  // after "cannot sync main: DIR "
  friend void PrintTo(const WrongCheckoutCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncSyncCheckout : public OzkSyncSync,
                            public testing::WithParamInterface<WrongCheckoutCase> {};

// Unlike pull, sync would commit to and push what is checked out: it refuses.
TEST_P(OzkSyncSyncCheckout, RefusesWhatIsNotTheSyncedBranch) {
  SKIP_WITHOUT_GIT();
  make_repos();
  git_ok(work(), GetParam().checkout);
  // A change that would end up in the wrong place if sync went ahead. Afterwards it must still be
  // uncommitted, and the remote must be where it was.
  append_line(work(), "not on main");

  const ChildResult result = sync();

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: cannot sync main: " + work_text() + " " +
                                     GetParam().has +
                                     "; sync works only on the branch checked out: git -C " +
                                     work_word() + " switch main, then sync again\n");
  EXPECT_EQ(work_status(), "M notes.txt") << "nothing committed";
  EXPECT_EQ(remote_tip(), full_id(first_commit_));
}

INSTANTIATE_TEST_SUITE_P(Cases, OzkSyncSyncCheckout,
                         testing::Values(WrongCheckoutCase{"OtherBranch",
                                                           {"checkout", "-q", "-b", "draft"},
                                                           "has branch draft checked out"},
                                         WrongCheckoutCase{"DetachedHead",
                                                           {"checkout", "-q", "--detach"},
                                                           "has a detached HEAD"}),
                         CaseName{});

// A shared record and the start of the answer to a scheduled sync. "{retry}" in the record stands
// for a time one hour after the test's start, which the table cannot know.
struct SyncIfDueCase {
  const char* name;
  const char* sync_member;
  const char* not_due_prefix;  // nullptr: due, so it syncs
  friend void PrintTo(const SyncIfDueCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncSyncIfDue : public OzkSyncSync, public testing::WithParamInterface<SyncIfDueCase> {};

// The schedule of pull: nothing is committed, fetched or pushed while not due.
TEST_P(OzkSyncSyncIfDue, SyncsOnlyWhenDue) {
  SKIP_WITHOUT_GIT();
  make_repos();
  std::string member = GetParam().sync_member;
  // Replaces the placeholder where there is one; 7 is the length of "{retry}". The other cases
  // pass through unchanged.
  if (const auto at = member.find("{retry}"); at != std::string::npos) {
    member.replace(at, 7, timestamp_from_now(std::chrono::hours{1}));
  }
  write_settings(member);
  append_line(work(), "scheduled");

  const ChildResult result = sync({"--if-due"});

  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  // A case without a prefix is one that is due: the local change is committed, and both sides end
  // at the same commit.
  if (GetParam().not_due_prefix == nullptr) {
    EXPECT_TRUE(starts_with(result.stdout_bytes, "committed 1 file as "));
    EXPECT_EQ(work_head(), remote_tip());
    return;
  }
  EXPECT_TRUE(starts_with(result.stdout_bytes, GetParam().not_due_prefix));
  // The hint names sync and not pull, although the schedule is the same for both, so that the
  // command can be used as printed.
  EXPECT_TRUE(result.stdout_bytes.ends_with("; 'ozk-sync sync " + branch_ +
                                            "' without --if-due syncs now\n"))
      << result.stdout_bytes;
  EXPECT_EQ(work_status(), "M notes.txt");
  EXPECT_EQ(remote_tip(), full_id(first_commit_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncSyncIfDue,
    testing::Values(SyncIfDueCase{"NoRetryRecorded", R"({"state": "enabled"})", nullptr},
                    SyncIfDueCase{"RetryAhead", R"({"next_retry_after_ts": "{retry}"})",
                                  "not due: next attempt after "},
                    SyncIfDueCase{
                        "Failing", R"({"state": "failing"})",
                        "not due: sync state is \"failing\" (last failure: none); scheduled syncs "
                        "stay off until 'ozk-sync reset' turns them back on"}),
    CaseName{});

// A remote that refuses the push: the step and git's reason are named, the failure recorded,
// and the commit stays for the next sync, which pushes it once the remote takes it.
TEST_F(OzkSyncSync, RefusedPushFailsWithItsCauseAndTheNextSyncPushes) {
  SKIP_WITHOUT_GIT();
#ifdef _WIN32
  GTEST_SKIP() << "the remote's hook needs the executable bit, which Windows files lack";
#endif
  make_repos();
  // git runs this hook in the remote before it updates any ref. A non-zero exit refuses the whole
  // push, and what the hook writes to standard error comes back to the client in lines that start
  // with "remote:".
  const fs::path hook = remote() / "hooks" / "pre-receive";
  write_file(hook, "#!/bin/sh\necho 'closed for the night' >&2\nexit 1\n");
  // Adds the executable bit, without which git ignores the hook and the push would go through.
  fs::permissions(hook, fs::perms::owner_all);
  append_line(work(), "kept locally");

  const ChildResult refused = sync();

  EXPECT_EQ(refused.exit_code, 1);
  // The commit is reported although the sync fails later: it was made before the push and is kept.
  EXPECT_TRUE(starts_with(refused.stdout_bytes, "committed 1 file as "));
  EXPECT_TRUE(matches(refused.stderr_bytes,
                      "ozk-sync: push failed: a hook of the server refused the push; next attempt "
                      "after * (in *)\nozk-sync:   remote: closed for the night\nozk-sync:   ! "
                      "[remote rejected] * -> * (pre-receive hook declined)\n"))
      << refused.stderr_bytes;
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
  EXPECT_EQ(remote_tip(), full_id(first_commit_));

  fs::remove(hook);
  // No change was made in between, so the output starts with the push: what is sent is the commit
  // left from the refused attempt. Without --if-due the recorded retry time does not hold it back.
  const ChildResult pushed = sync();
  EXPECT_EQ(pushed.exit_code, 0) << pushed.stderr_bytes;
  EXPECT_TRUE(starts_with(pushed.stdout_bytes, "pushed to origin/" + branch_ + ": updated "));
  EXPECT_EQ(work_head(), remote_tip());
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0U) << "a success clears the record";
}

// Without user.name and user.email (and git told not to guess them) nothing is committed,
// and the line says how to set them.
TEST_F(OzkSyncSync, WithoutAGitIdentityNothingIsCommitted) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // The clone has an identity of its own, set in its configuration. It must be removed there
  // first, since it would win over the settings passed in the environment below.
  git_ok(work(), {"config", "--unset", "user.name"});
  git_ok(work(), {"config", "--unset", "user.email"});
  append_line(work(), "by nobody");
  ChildOptions options;
  // Shuts out the other sources of an identity: the user's configuration is replaced by a file
  // that does not exist and the system-wide one is left out. The COUNT, KEY_0 and VALUE_0
  // variables set user.useConfigOnly, which stops git from making up a name from the login and the
  // host.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"GIT_CONFIG_GLOBAL", path_to_text(temp_.path() / "no-global-config")},
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"GIT_CONFIG_COUNT", "1"},
           {"GIT_CONFIG_KEY_0", "user.useConfigOnly"},
           {"GIT_CONFIG_VALUE_0", "true"}}) {
    options.environment.emplace_back(name, value);
  }

  // Uses run() directly, because the sync() helper has no way to pass an environment.
  const ChildResult result = run({"sync", branch_, "-C", work_text()}, options);

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_EQ(result.stderr_bytes,
            "ozk-sync: cannot commit: git has no identity to commit with; set one with git -C " +
                work_word() + " config user.name " + cli::shell_word("Your Name") + " and git -C " +
                work_word() +
                " config user.email you@example.com (--global instead of -C for every "
                "repository)\n");
  EXPECT_EQ(work_head(), full_id(first_commit_));
  EXPECT_EQ(remote_tip(), full_id(first_commit_));
}

TEST_F(OzkSyncSync, MissingRemoteFailsInTheFetchAfterTheCommit) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // origin's URL now leads nowhere. The commit comes before the fetch, so the local change is
  // recorded even though the remote cannot be reached.
  fs::rename(remote(), temp_.path() / "moved.git");
  append_line(work(), "written offline");

  const ChildResult result = sync();

  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(starts_with(result.stdout_bytes, "committed 1 file as "));
  EXPECT_TRUE(starts_with(result.stderr_bytes,
                          "ozk-sync: fetch failed: the server has no such repository; "))
      << result.stderr_bytes;
  EXPECT_EQ(work_status(), "") << "the local change is committed all the same";
}

// A sync keeps the working copy's record as a pull does: its failed fetch is counted there,
// and the schedule that pulls and syncs share waits for it.
TEST_F(OzkSyncSync, FailedFetchIsCountedInTheWorkingCopysRecordAndWaitedFor) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // Unreachable (port 1 is served nowhere these tests run): a remote that says it has no such
  // repository keeps scheduled syncs off instead.
  git_ok(work(), {"remote", "set-url", "origin", "http://127.0.0.1:1/notes.git"});
  // Two forms of one command: the quiet one shows what a scheduled job would print, the other what
  // the program says when asked why it does nothing.
  const std::vector<std::string> scheduled = {"sync", branch_, "-C", work_text(), "--if-due"};
  std::vector<std::string> quiet = scheduled;
  quiet.emplace_back("-q");

  const ChildResult failed = run(quiet);
  EXPECT_EQ(failed.exit_code, 1) << failed.stderr_bytes;
  EXPECT_TRUE(starts_with(failed.stderr_bytes, "ozk-sync: fetch failed: ")) << failed.stderr_bytes;
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  ASSERT_TRUE(record && record->last_run_ts && record->next_retry_after_ts);
  // The record names the command and the step that failed, so status can say "sync main, failed at
  // fetch".
  EXPECT_EQ(record->command, "sync");
  EXPECT_EQ(record->failed_step, "fetch");
  EXPECT_EQ(record->consecutive_failures, 1U);
  EXPECT_EQ(parse_timestamp(*record->next_retry_after_ts),
            parse_timestamp(*record->last_run_ts).value() + retry_backoff(0));

  // At once again: the schedule waits, without a word under -q, and runs no git.
  const ChildResult waited = run(quiet);
  EXPECT_EQ(waited.exit_code, 0) << waited.stderr_bytes;
  EXPECT_EQ(waited.stdout_bytes + waited.stderr_bytes, "");
  // The skipped run is not entered as a run; otherwise each look at the schedule would hide when
  // the last real attempt took place.
  EXPECT_EQ(load_working_copy_record(work())->last_run_ts, record->last_run_ts);
  const ChildResult told = run(scheduled);
  EXPECT_TRUE(starts_with(told.stdout_bytes, "not due: next attempt after ")) << told.stdout_bytes;
  EXPECT_TRUE(
      told.stdout_bytes.ends_with("; 'ozk-sync sync " + branch_ + "' without --if-due syncs now\n"))
      << told.stdout_bytes;
  // The record belongs to the working copy and not to one command: a failed sync makes pull wait
  // as well.
  const ChildResult pull = run({"pull", branch_, "-C", work_text(), "--if-due"});
  EXPECT_TRUE(starts_with(pull.stdout_bytes, "not due: next attempt after "))
      << "pulls keep the same schedule: " << pull.stdout_bytes;

  const ChildResult status = run({"status", "-C", work_text()});
  EXPECT_TRUE(contains(status.stdout_bytes,
                       "last run:             sync " + branch_ + ", failed at fetch: fatal: "))
      << status.stdout_bytes;
  EXPECT_TRUE(contains(status.stdout_bytes, "failures in a row:    1\n")) << status.stdout_bytes;

  git_ok(work(), {"remote", "set-url", "origin", path_to_text(remote())});
  // Run without --if-due, so it does not wait for the retry time that is still pending. Its
  // success then removes that time and sets the count back to zero.
  const ChildResult synced = sync();
  EXPECT_EQ(synced.exit_code, 0) << synced.stderr_bytes;
  const std::optional<WorkingCopyRecord> cleared = load_working_copy_record(work());
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->command, "sync");
  EXPECT_EQ(cleared->result, "ok");
  EXPECT_EQ(cleared->consecutive_failures, 0U);
  EXPECT_EQ(cleared->next_retry_after_ts, std::nullopt);
  EXPECT_EQ(cleared->last_success_ts, cleared->last_run_ts);
}

// While sync is "failing", a scheduled sync says so on standard error once a day, naming
// the syncs that stay off.
TEST_F(OzkSyncSync, ScheduledSyncsThatStayOffSaySoOnceADay) {
  SKIP_WITHOUT_GIT();
  make_repos();
  // No reason is recorded here, so the notice says "last failure: none".
  write_settings(R"({"state": "failing"})");
  const std::vector<std::string> scheduled = {"sync", branch_, "-C", work_text(), "--if-due", "-q"};

  const ChildResult first = run(scheduled);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.stdout_bytes, "");
  EXPECT_EQ(first.stderr_bytes, "ozk-sync: scheduled syncs of " + work_text() +
                                    " are off: sync state is \"failing\" (last failure: none); "
                                    "'ozk-sync reset' turns them back on (said once a day)\n");
  const ChildResult second = run(scheduled);
  EXPECT_EQ(second.stdout_bytes + second.stderr_bytes, "") << "once a day";
}

// ---- usage, help, version, fatal stops -------------------------------------------------

struct UsageCase {
  // Arguments that cannot be accepted and how the message begins after "ozk-sync: ". Where the
  // expected text ends in a line feed the whole line is fixed; elsewhere just its start is, which
  // leaves the rest of the wording open.
  const char* name;
  std::vector<std::string> args;
  const char* message;
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncUsage : public OzkSync, public testing::WithParamInterface<UsageCase> {};

TEST_P(OzkSyncUsage, IsAnErrorWithStatus2) {
  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args) {
    // The table is built before the fixture's temporary directory exists, so a case marks the
    // place with "{missing}" and the path is filled in here. Nothing creates that path, which is
    // the point of those cases.
    if (arg == "{missing}") {
      arg = path_to_text(temp_.path() / "missing");
    }
  }
  const ChildResult result = run(args);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stdout_bytes, "");
  EXPECT_TRUE(starts_with(result.stderr_bytes, std::string("ozk-sync: ") + GetParam().message));
  EXPECT_TRUE(contains(result.stderr_bytes, kUsageHint));
  // The command line is rejected before anything is stored: even the home directory's settings
  // file does not come into being.
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

// The time limit is tested at both edges: 0 is too small, and 86401 is one above the largest value
// allowed, 86400. "-dash" is taken for an option until "--" precedes it; after that it is read as
// a branch name and refused as one. Errors about -C speak of --repo, the long form of the same
// option.
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncUsage,
    testing::Values(
        UsageCase{"NoCommand", {}, "a command is required"},
        UsageCase{"UnknownCommand",
                  {"push"},
                  "unknown command 'push' (the commands are sync, pull, status, recover and "
                  "reset)\n"},
        UsageCase{
            "MistypedCommand", {"pul", "main"}, "unknown command 'pul'; did you mean 'pull'?\n"},
        UsageCase{
            "SwappedLetters", {"stauts"}, "unknown command 'stauts'; did you mean 'status'?\n"},
        UsageCase{"UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate'\n"},
        UsageCase{"UnknownOptionOfPull",
                  {"pull", "main", "--frob", "x"},
                  "unknown option '--frob' for pull\n"},
        UsageCase{"PullWithoutBranch", {"pull"}, "BRANCH is required"},
        UsageCase{"PullWithTwoBranches", {"pull", "a", "b"}, "unexpected argument for pull: b\n"},
        UsageCase{"ExtraArgumentsInTheOrderGiven",
                  {"pull", "main", "one", "two", "three"},
                  "unexpected arguments for pull: one two three\n"},
        UsageCase{"EmptyBranch", {"pull", ""}, "not a valid branch name: ''\n"},
        UsageCase{"BranchLikeAnOption",
                  {"pull", "-dash"},
                  "unknown option '-dash' for pull\nBranch names cannot start with '-'. "
                  "Arguments after '--' are never options.\n"},
        UsageCase{"DashBranchAfterSeparator",
                  {"pull", "--", "-dash"},
                  "not a valid branch name: '-dash'\n"},
        UsageCase{"RepoMissing", {"pull", "main", "--repo", "{missing}"}, "--repo: "},
        UsageCase{"DashCMissing", {"recover", "-C", "{missing}"}, "--repo: "},
        UsageCase{"RepoWithoutValue", {"recover", "--repo"}, "--repo: "},
        UsageCase{"StatusIfDue", {"status", "--if-due"}, "unknown option '--if-due' for status\n"},
        UsageCase{"TimeoutZero",
                  {"pull", "main", "--timeout", "0"},
                  "--timeout: expected a number of seconds greater than 0 and at most 86400, "
                  "not '0'\n"},
        UsageCase{"TimeoutNegative", {"pull", "main", "--timeout", "-5"}, "--timeout: "},
        UsageCase{"TimeoutWord", {"pull", "main", "--timeout", "soon"}, "--timeout: "},
        UsageCase{"TimeoutTooLong", {"pull", "main", "--timeout", "86401"}, "--timeout: "},
        UsageCase{"TimeoutWithoutValue", {"pull", "main", "--timeout"}, "--timeout: "},
        UsageCase{"ResetWithoutAState", {"reset", "--state"}, "--state: "},
        UsageCase{"ResetWithAnArgument", {"reset", "now"}, "unexpected argument for reset: now\n"},
        UsageCase{"QuietAndVerbose",
                  {"pull", "main", "-q", "-v"},
                  "--quiet and --verbose exclude each other\n"},
        UsageCase{
            "MistypedSync", {"snyc", "main"}, "unknown command 'snyc'; did you mean 'sync'?\n"},
        UsageCase{"SyncWithoutBranch", {"sync"}, "BRANCH is required"},
        UsageCase{"SyncBranchLikeAnOption",
                  {"sync", "-dash"},
                  "unknown option '-dash' for sync\nBranch names cannot start with '-'. "
                  "Arguments after '--' are never options.\n"},
        UsageCase{"SyncInvalidBranch", {"sync", "a..b"}, "not a valid branch name: 'a..b'\n"},
        UsageCase{"SyncEmptyMessage",
                  {"sync", "main", "--message", ""},
                  "--message: the commit message cannot be empty\n"},
        UsageCase{"SyncMessageWithoutText", {"sync", "main", "-m"}, "--message: "},
        UsageCase{"SyncTimeoutZero", {"sync", "main", "--timeout", "0"}, "--timeout: "},
        UsageCase{"SyncQuietAndVerbose",
                  {"sync", "main", "--quiet", "--verbose"},
                  "--quiet and --verbose exclude each other\n"},
        UsageCase{"MessageForPull",
                  {"pull", "main", "--message", "x"},
                  "unknown option '--message' for pull\n"}),
    CaseName{});

TEST_F(OzkSync, HelpAndVersionGoToStandardOutput) {
  const ChildResult version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The adjacent literals are joined by the compiler, so OZK_SYNC_VERSION has to be a string
  // literal that the build defines.
  EXPECT_EQ(version.stdout_bytes, "ozk-sync " OZK_SYNC_VERSION "\n");

  const ChildResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.stdout_bytes, "Usage: ozk-sync [OPTIONS] COMMAND"));

  const ChildResult pull_help = run({"pull", "--help"});
  EXPECT_EQ(pull_help.exit_code, 0);
  // Help for a command wins over its missing branch: without --help the same call is a usage
  // error.
  EXPECT_TRUE(contains(pull_help.stdout_bytes, "--if-due"));
}

// What happens to local changes and to lines that both sides changed.
TEST_F(OzkSync, SyncHelpTellsWhatBecomesOfLocalChangesAndConflicts) {
  const ChildResult help = run({"sync", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.stdout_bytes, "Usage: ozk-sync sync [OPTIONS] BRANCH"));
  EXPECT_TRUE(contains(help.stdout_bytes, "-m,--message TEXT"));
  EXPECT_TRUE(contains(help.stdout_bytes, "Local changes (edits, deletions, new files that"));
  EXPECT_TRUE(contains(help.stdout_bytes, "'<<<<<<< ours'"));
  EXPECT_TRUE(contains(help.stdout_bytes, "BRANCH must be checked out"));
  // The general help has to list the command on a line of its own, with its description in a
  // column to the right.
  EXPECT_TRUE(contains(run({"--help"}).stdout_bytes, "\n  sync   "));
}

TEST_F(OzkSync, HelpTellsExitStatusesHomeAndLocalChanges) {
  const std::string help = run({"--help"}).stdout_bytes;
  EXPECT_TRUE(contains(help, "Exit status:\n  0  done"));
  EXPECT_TRUE(contains(help, "\n  2  usage error"));
  EXPECT_TRUE(contains(help, "OZK_HOME"));
  EXPECT_TRUE(contains(help, "settings.json"));
  EXPECT_TRUE(contains(help, "'git -C DIR stash apply COMMIT'"));
  EXPECT_TRUE(contains(help, "130"));
#ifdef _WIN32
  // The default home directory differs by platform, and the help is expected to name the one that
  // applies where the program runs.
  EXPECT_TRUE(contains(help, "%LOCALAPPDATA%\\ozk"));
#else
  EXPECT_TRUE(contains(help, "~/.local/share/ozk"));
#endif
}

TEST_F(OzkSync, HelpFitsEightyColumns) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"sync", "--help"},
        std::vector<std::string>{"pull", "--help"}, std::vector<std::string>{"status", "--help"},
        std::vector<std::string>{"recover", "--help"},
        std::vector<std::string>{"reset", "--help"}}) {
    const std::string help = run(args).stdout_bytes;
    std::size_t start = 0;
    while (start < help.size()) {
      // The last line may lack a line feed. find() then returns npos, and the smaller value, the
      // size of the text, marks the end. Lengths are counted in bytes, so a line of 80 passes and
      // one of 81 does not.
      const std::size_t end = std::min(help.find('\n', start), help.size());
      EXPECT_LE(end - start, 80U) << args.front() << ": " << help.substr(start, end - start);
      start = end + 1;
    }
  }
}

// The parameter is the argument list itself. It has no name member, so CaseName is not used and
// GoogleTest numbers the cases.
class OzkSyncFatalHome : public OzkSync,
                         public testing::WithParamInterface<std::vector<std::string>> {};

// OZK_HOME below a plain file: the home directory can be neither used nor created. The
// message is a sentence that names the directory and the variable, not a debug rendering.
TEST_P(OzkSyncFatalHome, PrintsTheMessageAndExitsWith2) {
  write_file(temp_.path() / "plain", "");
  // Hides the fixture's home() in this body. The path goes through a plain file, so looking it up
  // fails with "Not a directory" whatever the permissions are, even for root.
  const fs::path home = temp_.path() / "plain" / "home";
  ChildOptions options;
  // Given to the child alone; the test's own process keeps the home directory that the fixture
  // set.
  options.environment.emplace_back("OZK_HOME", path_to_text(home));
  const ChildResult result = run(GetParam(), options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stdout_bytes, "");
#ifdef __linux__
  // On Linux the system's wording is known and the line is compared in full; elsewhere a pattern
  // leaves the reason open.
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: cannot use the home directory " + quote_path(home) +
                                     " (OZK_HOME): Not a directory\n");
#else
  EXPECT_TRUE(
      matches(result.stderr_bytes, "ozk-sync: cannot use the home directory * (OZK_HOME): *\n"));
#endif
  EXPECT_EQ(result.stderr_bytes.find("Os {"), std::string::npos) << result.stderr_bytes;
}

// Commands that read settings in different ways, among them the scheduled ones, which have to look
// at the record before they do anything else. None of them may take an unusable home directory for
// an empty one.
INSTANTIATE_TEST_SUITE_P(Commands, OzkSyncFatalHome,
                         testing::Values(std::vector<std::string>{"status"},
                                         std::vector<std::string>{"status", "--json"},
                                         std::vector<std::string>{"pull", "main", "--if-due"},
                                         std::vector<std::string>{"sync", "main", "--if-due"}));

}  // namespace
}  // namespace ozk::test
