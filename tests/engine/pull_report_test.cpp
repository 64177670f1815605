// pull_branch_with_report against real repositories: what each situation leaves in the
// report, checked against what git itself says afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings.hpp"
#include "common/store/file_lock.hpp"
#include "common/sync.hpp"
#include "current_git.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;
using test::git_stdout;

// Keeps the order of report.commands, with one entry for each command, so a test can compare the
// whole sequence or look at its first or last step.
std::vector<PullStep> steps_of(const PullReport& report) {
  std::vector<PullStep> steps;
  steps.reserve(report.commands.size());
  for (const GitCommandRecord& command : report.commands) {
    steps.push_back(command.step);
  }
  return steps;
}

// Sets up three repositories under one temporary directory: a remote and two clones of it. The
// pulls under test run in work; seed stands for someone else, whose pushes make origin newer.
class PullReportTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    // The branch name comes from the helper, so tests use branch_ and do not assume a name.
    branch_ = test::make_remote_and_clones(remote(), seed(), work(), "first\n").branch;
  }

  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path seed() const { return temp_.path() / "seed"; }
  [[nodiscard]] fs::path work() const { return temp_.path() / "work"; }

  // Leaves origin one commit ahead of what work has seen; work learns of it at its next fetch. The
  // push is a plain one, which succeeds because no test pushes from anywhere but seed.
  void push_from_seed(std::string_view file, std::string_view content) {
    commit_file(seed(), file, content, "newer");
    git_ok(seed(), {"push", "-q", "origin", branch_});
  }

  // The remote deletes notes.txt, which a local commit edits: "-X theirs" cannot settle it.
  void make_conflict() {
    commit_file(work(), "notes.txt", "mine\n", "mine");
    // The deletion is only staged here. The commit of other.txt below carries it along, so one
    // upstream commit both deletes notes.txt and adds other.txt.
    git_ok(seed(), {"rm", "-q", "notes.txt"});
    commit_file(seed(), "other.txt", "other\n", "delete notes");
    git_ok(seed(), {"push", "-q", "origin", branch_});
  }

  // With --verify, a name that does not resolve to one object is an error in git, where plain
  // rev-parse could echo the name.
  [[nodiscard]] std::string rev(const std::string& name) const {
    return git_stdout(work(), {"rev-parse", "--verify", name});
  }

  std::string branch_;

 private:
  // The lock comes first so that it is released last, after the home override has been undone and
  // the directory removed. All three members exist before SetUp runs its first git command.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir temp_;
  test::HomeOverride home_{temp_.path()};
};

TEST_F(PullReportTest, UpToDate) {
  const std::string head = rev("HEAD");
  const PullReport report = pull_branch_with_report(branch_, work());

  EXPECT_FALSE(report.failure.has_value());
  EXPECT_FALSE(report.recovery.found);
  EXPECT_EQ(report.checked_out_branch, branch_);
  EXPECT_EQ(report.head_before, head);
  EXPECT_EQ(report.head_after, head);
  // The stash step runs even in a clean tree. Git then succeeds without making an entry, so the
  // command is recorded without an error while stashed stays empty.
  EXPECT_FALSE(report.stashed.has_value());
  EXPECT_TRUE(report.outcome_recorded);
  EXPECT_EQ(report.record, SyncSettings{});
  EXPECT_FALSE(report.record_error.has_value());
  EXPECT_EQ(steps_of(report), (std::vector{PullStep::Stash, PullStep::Fetch, PullStep::Rebase}));
  ASSERT_EQ(report.commands.size(), 3U);
  EXPECT_EQ(report.commands[0].args,
            (std::vector<std::string>{"-C", work().string(), "stash", "--include-untracked"}));
  EXPECT_FALSE(report.commands[0].error.has_value());
}

TEST_F(PullReportTest, NewCommitAndLocalChanges) {
  const std::string before = rev("HEAD");
  push_from_seed("notes.txt", "second\n");
  // The draft is untracked, so it reaches the stash through --include-untracked; a plain stash
  // would leave it in the tree.
  test::overwrite_file(work() / "draft.txt", "not committed\n");

  const PullReport report = pull_branch_with_report(branch_, work());

  EXPECT_FALSE(report.failure.has_value());
  EXPECT_EQ(report.head_before, before);
  // With no local commits to replay, the rebase just moves the branch to origin's tip, which is
  // seed's HEAD.
  EXPECT_EQ(report.head_after, git_stdout(seed(), {"rev-parse", "HEAD"}));
  ASSERT_TRUE(report.stashed.has_value());
  EXPECT_EQ(report.stashed->name, "stash@{0}");
  EXPECT_EQ(report.stashed->commit, rev("stash@{0}"));
}

TEST_F(PullReportTest, FetchOfABranchTheRemoteLacks) {
  // The branch exists locally and is checked out, so the fetch is the first step that can notice
  // that origin has none of that name.
  git_ok(work(), {"checkout", "-q", "-b", "nosuch"});
  const PullReport report = pull_branch_with_report("nosuch", work());

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Fetch);
  EXPECT_TRUE(report.failure->error.is<Nonzero>()) << report.failure->error;
  EXPECT_EQ(report.result(), std::unexpected(report.failure->error));
  EXPECT_FALSE(report.outcome_recorded) << "a failed fetch records nothing";
  EXPECT_FALSE(report.record.has_value());
  EXPECT_EQ(steps_of(report), (std::vector{PullStep::Stash, PullStep::Fetch}));
}

TEST_F(PullReportTest, RebaseStoppedOnAConflict) {
  make_conflict();
  const PullReport report = pull_branch_with_report(branch_, work());

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Rebase);
  EXPECT_TRUE(report.rebase_in_progress);
  EXPECT_EQ(report.conflicted_files, std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(report.outcome_recorded);
  ASSERT_TRUE(report.record.has_value());
  EXPECT_EQ(report.record->consecutive_failures, 1U);
  EXPECT_EQ(*report.record, load_sync_settings()) << "the record as saved";
  EXPECT_EQ(steps_of(report).back(), PullStep::Conflicts);
  // pull_branch runs the same commands but the last, and returns the same error.
  git_ok(work(), {"rebase", "--abort"});
  // The abort above puts back the local commit and clears the stopped rebase. This pull therefore
  // meets the same conflict from the start, not the recovery of a stuck rebase.
  EXPECT_EQ(pull_branch(branch_, work()), std::unexpected(report.failure->error));
}

// The first pull leaves a rebase stopped on top of origin's commit, which is why other.txt is
// there to edit. The second pull must find that state and save the staged edit before it aborts.
TEST_F(PullReportTest, StuckRebaseIsSavedAbortedAndNamed) {
  make_conflict();
  ASSERT_FALSE(pull_branch(branch_, work()).has_value());
  test::overwrite_file(work() / "other.txt", "edited while stopped\n");
  git_ok(work(), {"add", "other.txt"});

  const PullReport report = pull_branch_with_report(branch_, work());

  EXPECT_TRUE(report.recovery.found);
  EXPECT_TRUE(report.recovery.aborted);
  EXPECT_TRUE(report.recovery.cleared);
  EXPECT_FALSE(report.recovery.preserve_failed);
  ASSERT_TRUE(report.recovery.preserved.has_value());
  EXPECT_EQ(report.recovery.preserved->commit, rev(report.recovery.preserved->name))
      << "the name is the entry's when the pull returned";
  // Reads the file out of the saved stash commit, so the edit itself is shown to have survived.
  // git_stdout drops the final line break, hence the text without one.
  EXPECT_EQ(git_stdout(work(), {"show", report.recovery.preserved->name + ":other.txt"}),
            "edited while stopped");
  // Saving has to come before the abort, which resets tracked files and would discard the staged
  // edit.
  EXPECT_EQ(steps_of(report).front(), PullStep::Preserve);
}

// The pull still succeeds without a checked-out branch; the report says so with std::nullopt.
TEST_F(PullReportTest, DetachedHeadIsNoBranch) {
  git_ok(work(), {"checkout", "-q", "--detach"});
  const PullReport report = pull_branch_with_report(branch_, work());
  EXPECT_FALSE(report.failure.has_value());
  EXPECT_EQ(report.checked_out_branch, std::nullopt);
  EXPECT_TRUE(inspect_working_copy(work()).detached);
}

// Git allows no colon in a branch name, and in a fetch refspec a colon separates source from
// destination. The name is refused before any command is run, and the refusal is not counted as a
// failed pull.
TEST_F(PullReportTest, RefusedBranchNameRunsNothing) {
  const PullReport report = pull_branch_with_report("a:b", work());
  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Arguments);
  EXPECT_TRUE(report.commands.empty());
  EXPECT_FALSE(report.outcome_recorded);
}

TEST_F(PullReportTest, WorkingCopyStateFromTheGitDirectory) {
  WorkingCopyState state = inspect_working_copy(work());
  EXPECT_TRUE(state.is_working_copy);
  EXPECT_EQ(state.branch, branch_);
  EXPECT_FALSE(state.detached);
  EXPECT_FALSE(state.rebase_in_progress);

  make_conflict();
  ASSERT_FALSE(pull_branch(branch_, work()).has_value());
  state = inspect_working_copy(work());
  EXPECT_TRUE(state.rebase_in_progress);
  // Git detaches HEAD while it rebases, so reading HEAD alone would give no branch. The state
  // reports the branch being rebased and does not call the copy detached.
  EXPECT_EQ(state.branch, branch_) << "the branch that the rebase works on";
  EXPECT_FALSE(state.detached);

  // The parent directory holds the repositories but is not one itself.
  EXPECT_FALSE(inspect_working_copy(seed().parent_path()).is_working_copy);
}

// From a directory inside the working copy a pull finds the same git directory as from its
// top: it recovers the stopped rebase, and names both stash entries.
TEST_F(PullReportTest, FromASubdirectoryAsFromTheTop) {
  fs::create_directories(work() / "sub");
  // This commit is older than the conflicting one, so it has already been replayed when the rebase
  // stops. That keeps sub in the tree for the draft and for the second pull.
  commit_file(work(), "sub/keep.txt", "kept\n", "a tracked subdirectory");
  make_conflict();
  const fs::path sub = work() / "sub";
  ASSERT_FALSE(pull_branch(branch_, sub).has_value());
  test::overwrite_file(sub / "draft.txt", "written while stopped\n");
  const WorkingCopyState stopped = inspect_working_copy(sub);
  EXPECT_TRUE(stopped.is_working_copy);
  EXPECT_TRUE(stopped.rebase_in_progress);
  EXPECT_EQ(stopped.branch, branch_);

  const PullReport report = pull_branch_with_report(branch_, sub);

  EXPECT_TRUE(report.recovery.found);
  EXPECT_TRUE(report.recovery.cleared);
  ASSERT_TRUE(report.recovery.preserved.has_value());
  // The recovery saves its entry first, as stash@{0}. The ordinary stash of the draft then goes on
  // top and moves it to stash@{1}, so the report must give the name as it stands at the end.
  EXPECT_EQ(report.recovery.preserved->name, "stash@{1}");
  EXPECT_EQ(report.recovery.preserved->commit, rev("stash@{1}"));
  ASSERT_TRUE(report.stashed.has_value()) << "the draft, which the abort leaves";
  EXPECT_EQ(report.stashed->commit, rev("stash@{0}"));
  EXPECT_EQ(report.checked_out_branch, branch_);
  EXPECT_EQ(report.head_after, rev("HEAD"));
  EXPECT_TRUE(report.rebase_in_progress) << "the same conflict stops the rebase again";
  EXPECT_TRUE(inspect_working_copy(sub).rebase_in_progress);
  // The second pull stopped on the same conflict, which leaves a rebase for a direct call to
  // clear, again from the subdirectory.
  const RecoveryReport recovered = recover_stuck_rebase(sub);
  EXPECT_TRUE(recovered.found);
  EXPECT_TRUE(recovered.cleared);
  EXPECT_FALSE(inspect_working_copy(sub).rebase_in_progress);
}

// A pull from the top holds the lock that a pull from a subdirectory waits for.
TEST_F(PullReportTest, PullFromASubdirectoryWaitsForThePullFromTheTop) {
  fs::create_directories(work() / "sub");
  commit_file(work(), "sub/keep.txt", "kept\n", "a tracked subdirectory");
  using namespace std::chrono_literals;
  // Keeps the test short: the second pull gives up after 50 ms.
  const PullLimits short_wait{.lock_wait = 50ms};
  // The optional lets the test release the lock halfway with reset(). A wait of 0 s is enough
  // because no other pull is running yet.
  std::optional<detail::FileLock> pull_from_the_top =
      detail::FileLock::acquire(work() / ".git/ozk-sync.lock", 0s).value();

  const PullReport waited = pull_branch_with_report(branch_, work() / "sub", short_wait);

  ASSERT_TRUE(waited.failure.has_value());
  EXPECT_EQ(waited.failure->step, PullStep::Lock);
  EXPECT_TRUE(waited.commands.empty());
  pull_from_the_top.reset();
  // The same call succeeds once the lock is free, so the lock alone had stopped it.
  EXPECT_FALSE(pull_branch_with_report(branch_, work() / "sub", short_wait).failure.has_value());
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Local commits and newer commits upstream, over a base that both have; "-X theirs" then
// settles every hunk that both changed in favour of the local lines.
struct OverwriteCase {
  const char* name;
  Files base;      // committed upstream and pulled before the case begins
  Files local;     // committed in the working copy, one commit each
  Files upstream;  // pushed to origin, one commit each
  std::vector<std::string> overwritten;
  // False where one side has no new commits: no lines can have been dropped then, and the extra
  // git command is left out.
  bool looked = true;  // whether the pull asked git at all
  friend void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.name; }
};

class OverwrittenFiles : public PullReportTest,
                         public testing::WithParamInterface<OverwriteCase> {};

TEST_P(OverwrittenFiles, AreTheOnesWhereOriginsLinesWereDropped) {
  const OverwriteCase& c = GetParam();
  for (const auto& [file, content] : c.base)
    push_from_seed(file, content);
  // Brings the base into work before it has commits of its own, so a fast-forward is possible and
  // both sides start from the same commit.
  git_ok(work(), {"pull", "-q", "--ff-only", "origin", branch_});
  for (const auto& [file, content] : c.local)
    commit_file(work(), file, content, "mine");
  for (const auto& [file, content] : c.upstream)
    push_from_seed(file, content);

  const PullReport report = pull_branch_with_report(branch_, work());

  ASSERT_FALSE(report.failure.has_value()) << report.failure->error;
  EXPECT_EQ(report.overwritten_files, c.overwritten);
  const std::vector<PullStep> steps = steps_of(report);
  EXPECT_EQ(std::ranges::count(steps, PullStep::Overwritten), c.looked ? 1 : 0);
  if (c.looked) {
    // The tip that the files were compared with is the one just fetched, equal to seed's HEAD
    // after its last push.
    EXPECT_EQ(report.upstream_tip, git_stdout(seed(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(steps.back(), PullStep::Overwritten);
  }
  for (const auto& [file, content] : c.local) {
    // Content is compared only for files listed as overwritten. A file merged from both sides
    // equals neither: lines "A" to "f" locally and "a" to "F" upstream give "A" to "F".
    if (std::ranges::find(c.overwritten, file) != c.overwritten.end()) {
      EXPECT_EQ(test::read_text_normalized(work() / file), content) << "the local lines stay";
    }
  }
}

// In a rebase "theirs" means the commit being replayed, so local lines win. In SameLinesOfOneFile
// both sides change "first": "mine" stays, "second" is dropped, and notes.txt is listed. In
// OtherLinesOfOneFile the first and last lines change, the unchanged ones between keep the hunks
// apart, and nothing is listed. The name "b c.txt" must come back as one entry despite its blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverwrittenFiles,
    testing::Values(
        OverwriteCase{"SameLinesOfOneFile",
                      {},
                      {{"notes.txt", "mine\n"}},
                      {{"notes.txt", "second\n"}},
                      {"notes.txt"}},
        OverwriteCase{"OtherFiles", {}, {{"mine.txt", "mine\n"}}, {{"notes.txt", "second\n"}}, {}},
        OverwriteCase{"OtherLinesOfOneFile",
                      {{"list.txt", "a\nb\nc\nd\ne\nf\n"}},
                      {{"list.txt", "A\nb\nc\nd\ne\nf\n"}},
                      {{"list.txt", "a\nb\nc\nd\ne\nF\n"}},
                      {}},
        OverwriteCase{"OneOfTwoChangedFiles",
                      {},
                      {{"notes.txt", "mine\n"}, {"mine.txt", "mine\n"}},
                      {{"notes.txt", "second\n"}, {"theirs.txt", "theirs\n"}},
                      {"notes.txt"}},
        OverwriteCase{"SeveralFilesAndCommits",
                      {{"b c.txt", "base\n"}},
                      {{"notes.txt", "mine\n"}, {"b c.txt", "local\n"}},
                      {{"b c.txt", "upstream\n"}, {"notes.txt", "second\n"}},
                      {"b c.txt", "notes.txt"}},
        OverwriteCase{"NoLocalCommits", {}, {}, {{"notes.txt", "second\n"}}, {}, false},
        OverwriteCase{"NothingNewUpstream", {}, {{"notes.txt", "mine\n"}}, {}, {}, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// HEAD as git resolves it: through a chain of symbolic refs, and stored as a symbolic link.
struct HeadCase {
  const char* name;
  std::vector<test::GitArgs> setup;  // run in the working copy, after a branch "side" exists
  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

class CheckedOutBranch : public PullReportTest, public testing::WithParamInterface<HeadCase> {};

TEST_P(CheckedOutBranch, IsTheOneGitNames) {
#ifdef _WIN32
  // The prefix covers both symbolic-link cases; alias_of_a_branch still runs on Windows.
  if (std::string_view(GetParam().name).starts_with("symbolic_link"))
    GTEST_SKIP() << "git for Windows writes no symbolic-link refs (NO_SYMLINK_HEAD), and the "
                    "mingw-w64 C++ runtime reads none of those that the host's git writes";
#endif
  git_ok(work(), {"branch", "side"});
  for (const test::GitArgs& args : GetParam().setup)
    git_ok(work(), args);
  // The expected name comes from git after the setup, not from the table, so the test holds the
  // code to git's own reading of HEAD.
  const std::string named = git_stdout(work(), {"branch", "--show-current"});
  const std::string head = rev("HEAD");

  const WorkingCopyState state = inspect_working_copy(work());
  EXPECT_EQ(state.branch, named);
  EXPECT_FALSE(state.detached);
  const PullReport report = pull_branch_with_report(branch_, work());
  // The pull is asked for branch_ while another branch is checked out; the report has to name the
  // one checked out.
  EXPECT_EQ(report.checked_out_branch, named);
  EXPECT_EQ(report.head_before, head);
}

// With core.preferSymlinkRefs git writes HEAD as a link to the branch's ref file instead of a
// "ref:" line. pack-refs then moves the ref into packed-refs and removes that file, so the link
// dangles: opening HEAD through it fails, although its target still names the branch.
INSTANTIATE_TEST_SUITE_P(
    Heads, CheckedOutBranch,
    testing::Values(HeadCase{"alias_of_a_branch",
                             {{"symbolic-ref", "refs/heads/alias", "refs/heads/side"},
                              {"checkout", "-q", "alias"}}},
                    HeadCase{"symbolic_link_head",
                             {{"-c", "core.preferSymlinkRefs=true", "checkout", "-q", "side"}}},
                    HeadCase{"symbolic_link_head_to_a_packed_branch",
                             {{"-c", "core.preferSymlinkRefs=true", "checkout", "-q", "side"},
                              {"pack-refs", "--all"}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Repositories whose refs only git reads: the report is as true as in a files repository.
class ReftableRepository : public PullReportTest {
 protected:
  // PATH and the ref format must be set before the base SetUp creates the repositories, because
  // git chooses the format at creation.
  void SetUp() override {
    const std::optional<std::filesystem::path> prefix = test::current_git_prefix();
    if (!prefix)
      GTEST_SKIP() << "no git 2.45 or later: set OZK_CURRENT_GIT_PREFIX, or build one into "
                      "~/.cache/ozk/git-2.47.3";
    on_path_.emplace(*prefix);
    ref_format_.emplace("GIT_DEFAULT_REF_FORMAT", "reftable");
    PullReportTest::SetUp();
    // Confirms that the format took effect; with ordinary ref files the test below would pass
    // without covering reftable at all.
    ASSERT_FALSE(test::refs_are_files(work()));
  }

 private:
  // Optional because the values are known only in SetUp. Members of the derived class are
  // destroyed before those of the base, so PATH and the variable are restored while the base still
  // holds its serial lock.
  std::optional<test::ScopedGitOnPath> on_path_;
  std::optional<test::ScopedEnv> ref_format_;
};

// Runs a plain pull and then a recovery in the same repository. The first pull brings work level
// with origin, so make_conflict starts from a shared commit again.
TEST_F(ReftableRepository, ReportNamesHeadsStashAndSavedWork) {
  const std::string before = rev("HEAD");
  push_from_seed("notes.txt", "second\n");
  test::overwrite_file(work() / "draft.txt", "not committed\n");
  EXPECT_EQ(inspect_working_copy(work()).branch, branch_);

  const PullReport pulled = pull_branch_with_report(branch_, work());

  EXPECT_FALSE(pulled.failure.has_value());
  EXPECT_EQ(pulled.checked_out_branch, branch_);
  EXPECT_EQ(pulled.head_before, before);
  EXPECT_EQ(pulled.head_after, git_stdout(seed(), {"rev-parse", "HEAD"}));
  ASSERT_TRUE(pulled.stashed.has_value());
  EXPECT_EQ(pulled.stashed->commit, rev("stash@{0}"));

  make_conflict();
  ASSERT_FALSE(pull_branch(branch_, work()).has_value());
  const WorkingCopyState stopped = inspect_working_copy(work());
  EXPECT_TRUE(stopped.rebase_in_progress);
  EXPECT_EQ(stopped.branch, branch_);
  test::overwrite_file(work() / "other.txt", "edited while stopped\n");
  git_ok(work(), {"add", "other.txt"});

  const PullReport recovered = pull_branch_with_report(branch_, work());

  EXPECT_TRUE(recovered.recovery.cleared);
  ASSERT_TRUE(recovered.recovery.preserved.has_value());
  EXPECT_EQ(recovered.recovery.preserved->commit, rev(recovered.recovery.preserved->name));
}

}  // namespace
}  // namespace ozk
