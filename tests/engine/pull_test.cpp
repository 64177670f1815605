// pull_branch and stuck-rebase recovery against real repositories: a bare remote, a seeding
// clone that pushes newer commits, and the working copy under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "common/working_copy_record.hpp"
#include "fake_git_env.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::commit_file;
using test::git_ok;
using test::git_output;
using test::git_stdout;
using test::read_text_normalized;

// A fresh directory holding the home directory (OZK_HOME) and the repositories of one test.
class PullTest : public testing::Test {
 public:
  PullTest();
  ~PullTest() override;
  PullTest(const PullTest&) = delete;
  PullTest& operator=(const PullTest&) = delete;

 protected:
  [[nodiscard]] const fs::path& root() const { return workspace_.root(); }
  [[nodiscard]] fs::path remote() const { return root() / "remote.git"; }
  [[nodiscard]] fs::path seed() const { return root() / "seed"; }
  [[nodiscard]] fs::path work() const { return root() / "work"; }
  [[nodiscard]] const std::string& branch() const { return branch_; }

  // A newer commit on the remote's branch, pushed from the seeding clone.
  void push_from_seed(std::string_view file, std::string_view content) {
    commit_file(seed(), file, content, "newer");
    git_ok(seed(), {"push", "origin", branch_});
  }

  // The existence of settings.json is how the tests tell a pull that recorded something from one
  // that didn't. A successful pull writes the file as well as a failed rebase does, so a false
  // answer means that the run ended before anything was worth recording, as after a failed fetch.
  [[nodiscard]] bool settings_written() const {
    return fs::exists(workspace_.home() / "settings.json");
  }

  // recovered_aborts is left out on purpose of these four checks: a pull that first aborted a
  // stuck rebase and then completed has a count of 1 there and still a clean failure record, so
  // the tests compare that counter separately.
  static void expect_clean_failure_record(const SyncSettings& settings) {
    EXPECT_EQ(settings.consecutive_failures, 0U);
    EXPECT_EQ(settings.last_failure_reason, std::nullopt);
    EXPECT_EQ(settings.last_failure_ts, std::nullopt);
    EXPECT_EQ(settings.next_retry_after_ts, std::nullopt);
  }

  // The fake git first on PATH with `rules`, logging to log(); see test::FakeGitEnv.
  void use_fake_git(std::string_view rules);
  // Takes the fake git away again, so that the checks after it run against the real one. Tests
  // that never call this keep the fake until the fixture is destroyed.
  void drop_fake_git();
  [[nodiscard]] fs::path log() const { return root() / "git.log"; }
  // Makes the bare directory only, with no orig-head in it. leave_stopped_rebase_by_hand adds that
  // file where a test needs the save and the abort to go their normal way.
  void leave_rebase_marker() const { fs::create_directories(work() / ".git/rebase-merge"); }

  // The default serves the fixtures made by hand, which have no repository to ask.
  // PullBranch::SetUp replaces it with the branch name that the freshly made repositories really
  // use, so tests go through branch() and don't spell out "main".
  std::string branch_ = "main";

 private:
  test::TestWorkspace workspace_;
  // Declared after workspace_ and therefore destroyed before it: the fake environment, whose log
  // lies in the workspace, is gone by the time the workspace itself is torn down.
  std::unique_ptr<test::FakeGitEnv> fake_;
};

// A bare remote, a seeding clone that has pushed one commit, and the working copy cloned
// from the remote, all made by the real git.
class PullBranch : public PullTest {
 protected:
  // GTEST_SKIP returns from this function alone. A derived SetUp that calls this one goes on
  // running afterwards, so it has to ask IsSkipped() before it touches repositories that were
  // never made.
  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    branch_ = test::make_remote_and_clones(remote(), seed(), work(), "one\n").branch;
  }
};

// A working copy that is only a directory with a ".git" directory, made by hand, for the
// tests that start no real git: they run also where there is none (Windows under Wine).
class WorkingCopyByHand : public PullTest {
 protected:
  void SetUp() override { test::make_git_directory(work() / ".git"); }

  // A rebase marker with the commit that the abort would return to, and an index.
  void leave_stopped_rebase_by_hand() const {
    // The directory comes first because orig-head is written into it. With orig-head present the
    // recovery takes the abort; a state without that file is handled by quitting the rebase
    // instead, as the StateWithoutOrigHead tests show.
    leave_rebase_marker();
    test::overwrite_file(work() / ".git/rebase-merge/orig-head", std::string(kOrigHead) + "\n");
    test::overwrite_file(work() / ".git/index", kIndexBytes);
  }

  // Neither this id nor kTree names an object in any repository. They work only because the fake
  // git answers every question about them, so tests that use them must install rules such as
  // nothing_to_save_rules first or expect git not to run at all.
  static constexpr std::string_view kOrigHead = "0123456789abcdef0123456789abcdef01234567";
  static constexpr std::string_view kTree = "89abcdef0123456789abcdef0123456789abcdef";
  // Not a readable index, just bytes to compare: a test that finds them unchanged afterwards knows
  // that nothing rewrote the working copy's index.
  static constexpr std::string_view kIndexBytes = "DIRC index as the rebase left it";
  // Fake git rules for the save's steps that find the working tree equal to orig-head's.
  static std::string nothing_to_save_rules() {
    // One tree id answers three questions. Both write-tree calls of the save, for the index and
    // for the working tree, print it, and so does the rev-parse of orig-head's tree. As all three
    // are equal there is nothing to store, and the save ends without commit-tree or stash, for
    // which there is no rule here.
    const std::string tree(kTree);
    return "diff-files:exit=0;add:exit=0;write-tree:stdout=" + tree + ";rev-parse:stdout=" + tree;
  }
};

TEST_F(PullBranch, WorksWithoutUpstreamTracking) {
  // Without an upstream a bare `git pull` stops and asks which branch to use. The pull has to name
  // the remote and the branch itself, which own_commands() further down spells out.
  git_ok(work(), {"branch", "--unset-upstream"});
  push_from_seed("notes.txt", "two\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "two\n");
  EXPECT_TRUE(settings_written());
  expect_clean_failure_record(load_sync_settings());
}

TEST_F(PullBranch, LocalChangesEndUpInTheStash) {
  // Three kinds of local work at once: a commit, which the rebase must replay, and an edited
  // tracked file and an untracked file, which must go to the stash before the rebase can start on
  // a clean tree.
  commit_file(work(), "local.txt", "mine\n", "local commit");
  test::overwrite_file(work() / "notes.txt", "edited\n");
  test::overwrite_file(work() / "untracked.txt", "new\n");
  push_from_seed("notes.txt", "two\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "two\n");
  EXPECT_EQ(read_text_normalized(work() / "local.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(work() / "untracked.txt"));
  // One commit ahead means that the local commit was replayed on top of the remote's. A merge
  // would give 2, the local commit and the merge commit.
  EXPECT_EQ(git_stdout(work(), {"rev-list", "--count", "origin/" + branch() + "..HEAD"}), "1");
  EXPECT_EQ(git_stdout(work(), {"stash", "list", "--format=%gd"}), "stash@{0}");
  // git_stdout drops the final line end, so the file written as "edited\n" is compared as "edited"
  // here and in the other checks that use it. Where the exact bytes matter, the tests use
  // stdout_bytes or file_bytes.
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{0}:notes.txt"}), "edited");
  // The stash's third parent holds the untracked files.
  EXPECT_EQ(git_stdout(work(), {"show", "stash@{0}^3:untracked.txt"}), "new");
}

TEST_F(PullBranch, NothingToStashPullsNormally) {
  push_from_seed("notes.txt", "two\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "two\n");
  EXPECT_EQ(git_stdout(work(), {"stash", "list"}), "");
}

// The fetch is the step that fails here, and git's own message must reach the caller, which is why
// the branch name is looked for in stderr_text. A failed fetch writes no settings; only from the
// rebase on are failures recorded there.
TEST_F(PullBranch, MissingRemoteBranchReturnsTheFetchErrorAndRecordsNothing) {
  const auto pulled = pull_branch("no-such-branch", work());

  ASSERT_FALSE(pulled.has_value());
  const auto* nonzero = pulled.error().get_if<Nonzero>();
  ASSERT_NE(nonzero, nullptr) << pulled.error();
  EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos) << nonzero->stderr_text;
  EXPECT_FALSE(settings_written());
}

TEST_F(PullBranch, SingleBranchClonePullsAnotherBranch) {
  git_ok(seed(), {"switch", "-c", "topic"});
  commit_file(seed(), "topic.txt", "topic\n", "on topic");
  git_ok(seed(), {"push", "origin", "topic"});
  const fs::path single = root() / "single";
  // A single-branch clone is configured to fetch that one branch, so a plain `git fetch origin`
  // would never create refs/remotes/origin/topic. The pull succeeds only if its fetch names both
  // the source and the tracking ref. As the clone has no commit of its own, the rebase then lands
  // exactly on the seed's HEAD.
  git_ok(root(), {"clone", "--single-branch", "--branch", branch(), path_to_text(remote()),
                  path_to_text(single)});

  const auto pulled = pull_branch("topic", single);

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(single / "topic.txt"), "topic\n");
  EXPECT_EQ(git_stdout(single, {"rev-parse", "HEAD"}), git_stdout(seed(), {"rev-parse", "HEAD"}));
}

TEST_F(PullBranch, NarrowedFetchConfigurationStillUpdatesTheBranch) {
  // With this mapping, fetching the branch by name alone would put the new commit in FETCH_HEAD
  // and leave refs/remotes/origin/<branch> at the old one. The rebase would then find nothing new
  // and notes.txt would stay "one".
  git_ok(work(), {"config", "remote.origin.fetch", "+refs/heads/unrelated:refs/remotes/origin/x"});
  push_from_seed("notes.txt", "two\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "two\n");
}

TEST_F(PullBranch, OptionLikeBranchNameRunsNothing) {
  const fs::path marker = root() / "ran";
  // A name that begins with dashes is read by git as an option if it arrives as an argument of its
  // own. The marker file exists only if the command inside the name was run, so its absence,
  // together with InvalidInput, shows that the name was turned down beforehand.
  const std::string branch = "--upload-pack=touch '" + path_to_text(marker) + "'; git-upload-pack";

  const auto pulled = pull_branch(branch, work());

  ASSERT_FALSE(pulled.has_value());
  const auto* io = pulled.error().get_if<Io>();
  ASSERT_NE(io, nullptr) << pulled.error();
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(settings_written());
}

// "origin/<branch>" alone names the local branch refs/heads/origin/<branch> first.
TEST_F(PullBranch, LocalBranchNamedLikeTheRemoteTrackingOneDoesNotHideUpstream) {
  // This local branch stays at the first commit. A rebase onto the short name would resolve to it,
  // find nothing to do and report success with notes.txt still at "one\n", so the content and HEAD
  // are both checked and not just the result.
  git_ok(work(), {"branch", "origin/" + branch()});
  push_from_seed("notes.txt", "two\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "two\n");
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), git_stdout(seed(), {"rev-parse", "HEAD"}));
}

// A name that is not valid UTF-8 next to the working copy that its lossy text names: the
// pull must reach the first and leave the second alone.
TEST_F(PullBranch, PathThatIsNotUnicodeReachesGitUnchanged) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16: a name of arbitrary bytes cannot be made";
#else
  // The byte E9 alone is not valid UTF-8, and a lossy conversion replaces it with U+FFFD, whose
  // UTF-8 bytes are EF BF BD. The path "caf\xE9" converted that way would therefore name exactly
  // this directory, and the edits made in it below would end up in its stash.
  const fs::path twin = root() / "caf\xEF\xBF\xBD";
  test::clone_repo(remote(), twin);
  test::overwrite_file(twin / "notes.txt", "twin's edit\n");
  test::overwrite_file(twin / "untracked.txt", "twin's file\n");
  // The fixtures refuse such a path, so the working copy is made under a plain name.
  const fs::path bytes_name = root() / "caf\xE9";
  fs::rename(work(), bytes_name);
  push_from_seed("notes.txt", "two\n");

  const auto pulled = pull_branch(branch(), bytes_name);

  // The plain name comes back before the first assertion, because the helpers that the checks use
  // can't be given the other one.
  fs::rename(bytes_name, work());
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "two\n");
  EXPECT_EQ(git_stdout(twin, {"stash", "list"}), "");
  EXPECT_EQ(read_text_normalized(twin / "notes.txt"), "twin's edit\n");
  EXPECT_EQ(read_text_normalized(twin / "untracked.txt"), "twin's file\n");
#endif
}

TEST_F(PullBranch, BranchNameWithASlash) {
  git_ok(seed(), {"switch", "-c", "feature/x"});
  commit_file(seed(), "feature.txt", "x\n", "on feature/x");
  git_ok(seed(), {"push", "origin", "feature/x"});

  const auto pulled = pull_branch("feature/x", work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "feature.txt"), "x\n");
  // The working copy was cloned before feature/x existed, so its tracking ref is created by this
  // very pull. The slash must survive in the refspec on both sides for the ref to have this name.
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "origin/feature/x"}),
            git_stdout(seed(), {"rev-parse", "HEAD"}));
}

TEST_F(PullBranch, SaveThatFailsLeavesThePullsOwnResult) {
  const fs::path plain_file = root() / "home-is-a-file";
  // With a plain file where the home directory should be, nothing can be written below it and
  // saving the settings must fail. The pull itself has succeeded by then, and a failure of the
  // bookkeeping may not replace its result.
  test::overwrite_file(plain_file, "");
  const test::HomeOverride unwritable_home(plain_file);
  push_from_seed("notes.txt", "two\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "two\n");
}

// A rebase of the working copy's local commit onto the newer remote commit, both editing
// the same line, stopped by its conflict.
struct StuckCase {
  const char* name;
  const char* backend;  // option of git rebase
  const char* marker;   // what it leaves in the git directory
  // GoogleTest finds PrintTo through the argument's namespace and uses it to print the parameter,
  // here and in the other case structs. Without it a failing test would show the struct as raw
  // bytes.
  friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class StuckRebase : public PullBranch, public testing::WithParamInterface<StuckCase> {
 protected:
  // Call push_from_seed with another version of notes.txt first: without a newer remote commit the
  // rebase has no conflict to stop at. The git directory is a separate argument because a linked
  // worktree keeps its rebase state under the main repository's .git/worktrees, not below its own
  // directory. The backend is chosen by the parameter, since the two leave different markers.
  void leave_conflicted_rebase(const fs::path& copy, const fs::path& git_dir) {
    commit_file(copy, "notes.txt", "local\n", "local edit");
    git_ok(copy, {"fetch", "origin"});
    const auto rebase = git_output(copy, {"rebase", GetParam().backend, "origin/" + branch()});
    ASSERT_FALSE(rebase.success()) << "the rebase was expected to stop at its conflict";
    ASSERT_TRUE(fs::exists(git_dir / GetParam().marker));
  }
};

TEST_P(StuckRebase, NextPullAbortsCountsAndCompletes) {
  push_from_seed("notes.txt", "remote\n");
  leave_conflicted_rebase(work(), work() / ".git");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_FALSE(fs::exists(work() / ".git" / GetParam().marker));
  // -X theirs settles the conflict for the replayed local commit.
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "local\n");
  // The parent of HEAD is the seed's newest commit, so the pull went all the way after the abort:
  // it fetched, and replayed the one local commit on top.
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD~1"}), git_stdout(seed(), {"rev-parse", "HEAD"}));
  // The conflicted file as the abort found it, its markers included.
  EXPECT_NE(git_stdout(work(), {"show", "stash@{0}:notes.txt"}).find("<<<<<<<"), std::string::npos);
  const SyncSettings settings = load_sync_settings();
  // The abort is counted although the pull ended well; the failure fields stay empty because only
  // the final outcome feeds them.
  EXPECT_EQ(settings.recovered_aborts, 1U);
  expect_clean_failure_record(settings);
}

TEST_P(StuckRebase, LinkedWorktreeIsFoundThroughItsGitFile) {
  const fs::path linked = root() / "linked";
  git_ok(work(), {"worktree", "add", "-b", "linked", path_to_text(linked)});
  push_from_seed("notes.txt", "remote\n");
  leave_conflicted_rebase(linked, work() / ".git/worktrees/linked");
  // In a linked worktree ".git" is a file that points to the real git directory. A check for a
  // rebase-merge directory right below ".git" could never succeed here, so the recovery has to
  // follow that file. The predicate is tried on both sides of the pull, true before and false
  // after it.
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  EXPECT_TRUE(gitdir_file_has_rebase(linked));

  const auto pulled = pull_branch(branch(), linked);

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_FALSE(gitdir_file_has_rebase(linked));
  EXPECT_EQ(read_text_normalized(linked / "notes.txt"), "local\n");
  EXPECT_NE(git_stdout(linked, {"show", "stash@{0}:notes.txt"}).find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

INSTANTIATE_TEST_SUITE_P(Backends, StuckRebase,
                         testing::Values(StuckCase{"merge", "--merge", "rebase-merge"},
                                         StuckCase{"apply", "--apply", "rebase-apply"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- Work left in a stopped rebase -----------------------------------------------------------

constexpr std::string_view kSavedWorkMessage = "ozk: work left in a stopped rebase";

// A final line end makes no extra empty line: "a\nb\n" gives "a" and "b", and "a\n\nb" gives "a",
// "" and "b". A last line without one is kept too, as substr(0, npos) takes all that is left.
// Empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// Reads without translating line ends, unlike read_text_normalized. A file that can't be opened
// reads as an empty string, so callers that must tell a missing file from an empty one check for
// it first, as in_work_tree does.
std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The working copy's local commit edits todo.md, which the remote deletes: a modify/delete
// conflict that -X theirs cannot settle, so the pull's rebase stops and stays stopped.
class StoppedRebase : public PullBranch {
 protected:
  void SetUp() override {
    PullBranch::SetUp();
    if (IsSkipped())
      return;
    push_from_seed("todo.md", "todo\n");
    git_ok(work(), {"fetch", "origin"});
    git_ok(work(), {"merge", "--ff-only", "origin/" + branch()});
    git_ok(seed(), {"rm", "-q", "todo.md"});
    git_ok(seed(), {"commit", "-q", "-m", "drop todo"});
    git_ok(seed(), {"push", "origin", branch()});
    commit_file(work(), "todo.md", "todo\nlocal\n", "edit todo");
    ASSERT_FALSE(pull_branch(branch(), work()).has_value());
    ASSERT_TRUE(rebase_in_progress());
  }

  // Only the merge backend's directory is looked at. That is enough here, as the stopped rebase
  // was started by the pull itself with -X, an option that git handles in that backend.
  [[nodiscard]] bool rebase_in_progress() const { return fs::exists(work() / ".git/rebase-merge"); }

  // The stash entries that hold work saved from a stopped rebase, as stash@{n}, newest
  // first. The pull's own stash may add entries of its own: the abort leaves untracked files.
  [[nodiscard]] std::vector<std::string> saved_entries() const {
    // Each line reads like "stash@{0} ozk: work left in a stopped rebase". It is split at the
    // first blank only, as the message has blanks of its own, and the rest must match in full,
    // which leaves out the entries that a plain `git stash` titles "WIP on ...".
    std::vector<std::string> entries;
    for (const std::string& line :
         lines_of(git_stdout(work(), {"stash", "list", "--format=%gd %gs"}))) {
      const std::size_t blank = line.find(' ');
      if (line.substr(blank + 1) == kSavedWorkMessage)
        entries.push_back(line.substr(0, blank));
    }
    return entries;
  }

  // Returns the bytes with their final line end. If the entry lacks the file, git's error text
  // comes back in its place: it can't equal the expected content, so the comparison fails and
  // shows the reason.
  [[nodiscard]] std::string saved_file(const std::string& entry, const std::string& file) const {
    const auto shown = git_output(work(), {"show", entry + ":" + file});
    return shown.success() ? shown.stdout_bytes : "(missing: " + shown.stderr_bytes + ")";
  }
};

// What the user (or the tool writing its notes) does while the rebase is stopped.
void edit_stage_and_leave_untracked(const fs::path& work) {
  // Leaves one file in each state that the save must tell apart: notes.txt is tracked and edited
  // but not staged, meeting.txt is new and staged, untracked.txt is unknown to the index.
  test::overwrite_file(work / "notes.txt", "one\nappended\n");
  test::overwrite_file(work / "meeting.txt", "agenda\n");
  git_ok(work, {"add", "meeting.txt"});
  test::overwrite_file(work / "untracked.txt", "loose\n");
}

void commit_on_the_stopped_rebase(const fs::path& work) {
  test::overwrite_file(work / "notes.txt", "one\ncommitted\n");
  test::overwrite_file(work / "commit.txt", "in a commit\n");
  git_ok(work, {"add", "notes.txt", "commit.txt", "todo.md"});
  git_ok(work, {"commit", "-q", "-m", "made while the rebase was stopped"});
}

struct LeftWorkCase {
  const char* name;
  void (*leave_work)(const fs::path& work);
  std::vector<std::pair<std::string, std::string>> files;  // the work, as it stood
  std::string changed_files;  // what git stash show names: what differs from orig-head
  friend void PrintTo(const LeftWorkCase& c, std::ostream* os) { *os << c.name; }
};

// At a modify/delete conflict git leaves the modified version in the working tree, which is the
// local commit's and so orig-head's.
const std::pair<std::string, std::string> kConflictedTodo = {"todo.md", "todo\nlocal\n"};

class LeftWork : public StoppedRebase, public testing::WithParamInterface<LeftWorkCase> {};

TEST_P(LeftWork, NextPullPutsItInTheStashBeforeTheAbort) {
  // Expected course: the pull saves the work against orig-head, aborts, fetches and stops at the
  // same conflict again. Its own result is ignored because it fails by design. The checks then
  // read the stash entry first and afterwards apply it, which shows that the entry is usable and
  // not just present.
  GetParam().leave_work(work());

  // The conflict is still upstream: this pull stops again, after the abort.
  static_cast<void>(pull_branch(branch(), work()));

  const std::vector<std::string> entries = saved_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
  for (const auto& [file, content] : GetParam().files)
    EXPECT_EQ(saved_file(entries[0], file), content) << file;
  // The untracked file is listed as well, because the save puts it into the entry's main commit. A
  // plain `git stash` keeps such files in a third parent, which this command does not show by
  // default.
  EXPECT_EQ(git_stdout(work(), {"stash", "show", "--name-only", entries[0]}),
            GetParam().changed_files);

  git_ok(work(), {"rebase", "--abort"});
  git_ok(work(), {"stash", "apply", entries[0]});
  for (const auto& [file, content] : GetParam().files)
    EXPECT_EQ(file_bytes(work() / file), content) << file;
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftWork,
                         testing::Values(LeftWorkCase{"edited_staged_untracked",
                                                      edit_stage_and_leave_untracked,
                                                      {{"notes.txt", "one\nappended\n"},
                                                       {"meeting.txt", "agenda\n"},
                                                       {"untracked.txt", "loose\n"},
                                                       kConflictedTodo},
                                                      "meeting.txt\nnotes.txt\nuntracked.txt"},
                                         LeftWorkCase{"commit_on_the_stopped_rebase",
                                                      commit_on_the_stopped_rebase,
                                                      {{"notes.txt", "one\ncommitted\n"},
                                                       {"commit.txt", "in a commit\n"},
                                                       kConflictedTodo},
                                                      "commit.txt\nnotes.txt"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// What the index and the working tree hold of one path: nullopt where it is absent.
struct PathState {
  // nullopt and an empty string mean different things here: the first says that the path does not
  // exist on that side, the second would be a file without content.
  std::string path;
  std::optional<std::string> staged;
  std::optional<std::string> work;
};

struct StagedWorkCase {
  const char* name;
  void (*leave_work)(const fs::path& work);
  std::vector<PathState> paths;
  friend void PrintTo(const StagedWorkCase& c, std::ostream* os) { *os << c.name; }
};

// Leaves three versions of one file: "one" in the commit, "staged" in the index and "edited after
// staging" on disk. The middle one exists only in the index, so a save of the working tree alone
// would lose it.
void stage_then_edit(const fs::path& work) {
  test::overwrite_file(work / "notes.txt", "staged\n");
  git_ok(work, {"add", "notes.txt"});
  test::overwrite_file(work / "notes.txt", "edited after staging\n");
}

// After this the content "draft\n" is held by the index alone; neither a commit nor the working
// tree has the file.
void stage_then_delete(const fs::path& work) {
  test::overwrite_file(work / "draft.txt", "draft\n");
  git_ok(work, {"add", "draft.txt"});
  fs::remove(work / "draft.txt");
}

void stage_new_file(const fs::path& work) {
  test::overwrite_file(work / "new.txt", "new\n");
  git_ok(work, {"add", "new.txt"});
}

void delete_and_stage(const fs::path& work) {
  git_ok(work, {"rm", "-q", "notes.txt"});
}

void leave_untracked(const fs::path& work) {
  test::overwrite_file(work / "loose.txt", "loose\n");
}

// The modify/delete conflict of todo.md, worked on but not resolved.
void edit_conflicted(const fs::path& work) {
  test::overwrite_file(work / "todo.md", "todo\nresolving\n");
}

void delete_conflicted(const fs::path& work) {
  fs::remove(work / "todo.md");
}

class StagedWork : public StoppedRebase, public testing::WithParamInterface<StagedWorkCase> {
 protected:
  // ":path" names the entry that is staged normally. Git fails both for a path that is not in the
  // index and for one that is still in conflict, and both become nullopt.
  [[nodiscard]] std::optional<std::string> staged(const std::string& path) const {
    const auto shown = git_output(work(), {"show", ":" + path});
    return shown.success() ? std::optional(shown.stdout_bytes) : std::nullopt;
  }
  [[nodiscard]] std::optional<std::string> in_work_tree(const std::string& path) const {
    return fs::exists(work() / path) ? std::optional(file_bytes(work() / path)) : std::nullopt;
  }
};

// Same course as in LeftWork, but applied with --index, which restores the index from the entry's
// second parent next to the working tree. Each path is compared on both sides, so a save that
// merged the staged and the edited version into one would fail.
TEST_P(StagedWork, ComesBackStagedAndInTheWorkingTreeWithApplyIndex) {
  GetParam().leave_work(work());

  static_cast<void>(pull_branch(branch(), work()));

  const std::vector<std::string> entries = saved_entries();
  ASSERT_EQ(entries.size(), 1U);
  git_ok(work(), {"rebase", "--abort"});
  git_ok(work(), {"stash", "apply", "--index", entries[0]});
  for (const PathState& path : GetParam().paths) {
    EXPECT_EQ(staged(path.path), path.staged) << path.path;
    EXPECT_EQ(in_work_tree(path.path), path.work) << path.path;
  }
}

// An empty pair of braces inside a path stands for nullopt. So "draft.txt" is expected staged as
// "draft\n" and absent from disk, and the deleted "notes.txt" absent from both.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagedWork,
    testing::Values(
        StagedWorkCase{"staged_then_edited",
                       stage_then_edit,
                       {{"notes.txt", "staged\n", "edited after staging\n"}}},
        StagedWorkCase{"staged_then_deleted", stage_then_delete, {{"draft.txt", "draft\n", {}}}},
        StagedWorkCase{"new_file_staged", stage_new_file, {{"new.txt", "new\n", "new\n"}}},
        StagedWorkCase{"deleted_and_staged", delete_and_stage, {{"notes.txt", {}, {}}}},
        // In the work commit, where `git stash show` shows it: --index stages it, a plain
        // apply leaves it untracked.
        StagedWorkCase{"untracked", leave_untracked, {{"loose.txt", "loose\n", "loose\n"}}},
        // A conflicted path has no staged version: the entry stages it as it stood.
        StagedWorkCase{"conflicted_and_edited",
                       edit_conflicted,
                       {{"todo.md", "todo\nresolving\n", "todo\nresolving\n"}}},
        StagedWorkCase{"conflicted_and_deleted", delete_conflicted, {{"todo.md", {}, {}}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The save's git commands run under the pull's step limit: an abort limit far longer than
// the slow command would let it finish.
TEST_F(StoppedRebase, SaveIsBoundByTheStepLimitAndTellsWhyItFailed) {
  edit_stage_and_leave_untracked(work());
  // The save's `add` waits 60 s and then does its real work. Under the 1 s step limit it is cut
  // off; under the 120 s abort limit it would finish after a minute, preserve_failed would be
  // false and the abort would go ahead. The two limits are set this far apart so that only the
  // right one gives the expected report.
  use_fake_git("add:sleep=60000,real");

  const RecoveryReport report = recover_stuck_rebase(work(), PullLimits{.step = 1s, .abort = 120s});
  drop_fake_git();

  EXPECT_TRUE(report.preserve_failed);
  EXPECT_EQ(report.preserve_error, GitError(Timeout{}));
  EXPECT_FALSE(report.aborted);
  EXPECT_TRUE(rebase_in_progress());
  EXPECT_EQ(saved_entries(), std::vector<std::string>{});
}

// A git killed while it held the index lock leaves "index.lock" behind, which makes every
// git that writes the index fail.
TEST_F(StoppedRebase, LeftoverIndexLockStopsThePullAndIsNamed) {
  edit_stage_and_leave_untracked(work());
  const fs::path lock = work() / ".git/index.lock";
  test::overwrite_file(lock, "");
  // Taken after the edits and before the pull, so that the comparison at the end covers everything
  // that the pull and the separate recovery do to the index.
  const std::string index_before = file_bytes(work() / ".git/index");

  const PullReport pulled = pull_branch_with_report(branch(), work());
  const RecoveryReport recovered = recover_stuck_rebase(work());

  ASSERT_TRUE(pulled.failure.has_value());
  EXPECT_EQ(pulled.failure->step, PullStep::Preserve);
  EXPECT_EQ(pulled.failure->index_lock, lock);
  EXPECT_EQ(pulled.recovery.index_lock, lock);
  EXPECT_TRUE(pulled.recovery.preserve_error.has_value());
  // A save that failed has to stop the pull for good: going on to the stash or the fetch would
  // mean working over a rebase whose contents are not stored anywhere. Both entry points, the pull
  // and the recovery alone, must name the lock file's path.
  EXPECT_TRUE(std::ranges::none_of(pulled.commands, [](const GitCommandRecord& command) {
    return command.step == PullStep::Fetch || command.step == PullStep::Stash;
  }));
  EXPECT_EQ(recovered.index_lock, lock);
  EXPECT_TRUE(recovered.preserve_failed);
  EXPECT_TRUE(fs::exists(lock)) << "only people can tell that no git holds it";
  EXPECT_TRUE(rebase_in_progress());
  EXPECT_EQ(file_bytes(work() / ".git/index"), index_before);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
}

TEST_F(PullBranch, LeftoverIndexLockStopsThePullAtTheStash) {
  // No rebase is stopped here, so the first command that needs the index is the pull's own stash.
  // When that fails the edit to notes.txt is still unsaved, and the pull must end before the fetch
  // and the rebase. Nothing goes into settings.json, as the failure came before the rebase.
  test::overwrite_file(work() / "notes.txt", "edited\n");
  const fs::path lock = work() / ".git/index.lock";
  test::overwrite_file(lock, "");
  push_from_seed("notes.txt", "two\n");

  const PullReport pulled = pull_branch_with_report(branch(), work());

  ASSERT_TRUE(pulled.failure.has_value());
  EXPECT_EQ(pulled.failure->step, PullStep::Stash);
  EXPECT_EQ(pulled.failure->index_lock, lock);
  EXPECT_TRUE(std::ranges::none_of(pulled.commands, [](const GitCommandRecord& command) {
    return command.step == PullStep::Fetch || command.step == PullStep::Rebase;
  }));
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "edited\n");
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(settings_written());
}

// Every git command that a pull runs, each within its limit, and the two settings updates
// fit in the wait of a second pull: here the longest pull, which saves a stopped rebase's
// work, aborts it and stops at the same conflict again.
TEST_F(StoppedRebase, DerivedLockWaitCoversEveryCommandOfAPull) {
  edit_stage_and_leave_untracked(work());
  // Two different values, so that a command charged with the wrong limit changes the sum. Both
  // must also be long enough for the real git commands, because a timeout would cut the pull short
  // and the count of commands would no longer be that of the longest course.
  const PullLimits limits{.step = 7s, .abort = 3s};

  const PullReport pulled = pull_branch_with_report(branch(), work(), limits);

  ASSERT_TRUE(pulled.rebase_in_progress);
  std::chrono::nanoseconds longest = 2 * kSettingsLockWait;
  int saves = 0;
  // Adds up the worst case from what was really run: 3 s for an abort, 7 s for any other command,
  // on top of the two waits for the settings. With ten ordinary commands and one abort that would
  // be 73 s plus those waits. A new git command in the pull raises the sum, so pull_lock_wait and
  // kMaxSaveCommands have to keep up with it.
  for (const GitCommandRecord& command : pulled.commands) {
    longest += command.step == PullStep::Abort ? limits.abort : limits.step;
    saves += command.step == PullStep::Preserve ? 1 : 0;
  }
  EXPECT_LE(longest, pull_lock_wait(limits));
  EXPECT_LE(saves, detail::kMaxSaveCommands);
}

TEST_F(StoppedRebase, PullSucceedsOnceTheConflictIsGoneUpstream) {
  edit_stage_and_leave_untracked(work());
  push_from_seed("todo.md", "todo\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_FALSE(rebase_in_progress());
  EXPECT_EQ(file_bytes(work() / "todo.md"), "todo\nlocal\n");
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD~1"}), git_stdout(seed(), {"rev-parse", "HEAD"}));
  const std::vector<std::string> entries = saved_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(saved_file(entries[0], "notes.txt"), "one\nappended\n");
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.recovered_aborts, 1U);
  // SetUp's pull ended in a failed rebase, so this also checks that a later success leaves no
  // trace of it in the failure fields, while the count of aborts stays.
  expect_clean_failure_record(settings);
}

TEST_F(StoppedRebase, NothingToSaveAddsNoStashEntry) {
  // Stopped at the modify/delete conflict, the working tree is orig-head's tree.
  static_cast<void>(pull_branch(branch(), work()));

  // The whole list is checked, not just the saved entries. After the abort the working tree is
  // clean at orig-head, so the pull's ordinary stash has nothing to store either.
  EXPECT_EQ(git_stdout(work(), {"stash", "list"}), "");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

TEST_F(StoppedRebase, StoppingAgainAtTheSameConflictAddsNoSecondEntry) {
  // A newer remote commit: the rebase then stops with it in the working tree, which the
  // abort discards and the first pull below saves.
  push_from_seed("remote.txt", "remote\n");
  // This pull finds the tree equal to orig-head's, saves nothing and aborts (count 1), then stops
  // again with remote.txt in the tree. In the loop, the first pull saves that tree and aborts (2);
  // the second finds the same work, adds nothing and aborts (3).
  static_cast<void>(pull_branch(branch(), work()));
  ASSERT_EQ(saved_entries(), std::vector<std::string>{});

  for (int pull = 0; pull < 2; ++pull)
    static_cast<void>(pull_branch(branch(), work()));

  EXPECT_EQ(git_stdout(work(), {"stash", "list", "--format=%gs"}), kSavedWorkMessage);
  EXPECT_EQ(saved_file("stash@{0}", "remote.txt"), "remote\n");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 3U);
  EXPECT_TRUE(rebase_in_progress());
}

// The same working tree with other files staged is other work: the index would be lost.
TEST_F(StoppedRebase, StagingAloneMakesANewEntryAndNoChangeNone) {
  // Three recoveries follow. The first saves with "one" in the index; then the file is staged, and
  // the second saves again although the working tree is the same; the third finds both unchanged
  // and adds nothing, which makes two entries.
  test::overwrite_file(work() / "notes.txt", "one\nappended\n");
  // An abort that fails leaves the stopped rebase for the next save to look at.
  use_fake_git("rebase:exit=1");

  static_cast<void>(recover_stuck_rebase(work()));
  git_ok(work(), {"add", "notes.txt"});
  static_cast<void>(recover_stuck_rebase(work()));
  static_cast<void>(recover_stuck_rebase(work()));
  drop_fake_git();

  const std::vector<std::string> entries = saved_entries();
  ASSERT_EQ(entries.size(), 2U);
  // The second parent of a stash entry is its index. Entries come newest first, so entry 0 has the
  // staged text and entry 1 the index from before `git add`.
  EXPECT_EQ(git_stdout(work(), {"show", entries[0] + "^2:notes.txt"}), "one\nappended");
  EXPECT_EQ(git_stdout(work(), {"show", entries[1] + "^2:notes.txt"}), "one");
}

TEST_F(StoppedRebase, UserWithoutIdentityStillGetsTheEntry) {
  // Takes away every place from which git reads an identity: the global file, the system file and
  // the repository's own settings. user.useConfigOnly then forbids it to make one up from the
  // login and host name. The `git var` call proves the premise, since identity variables in the
  // test's environment would let it succeed.
  const fs::path empty_config = root() / "empty-gitconfig";
  test::overwrite_file(empty_config, "");
  const test::ScopedEnv global("GIT_CONFIG_GLOBAL", path_to_text(empty_config));
  const test::ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
  git_ok(work(), {"config", "--unset", "user.name"});
  git_ok(work(), {"config", "--unset", "user.email"});
  git_ok(work(), {"config", "user.useConfigOnly", "true"});
  ASSERT_FALSE(git_output(work(), {"var", "GIT_COMMITTER_IDENT"}).success());
  edit_stage_and_leave_untracked(work());

  static_cast<void>(pull_branch(branch(), work()));

  const std::vector<std::string> entries = saved_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(saved_file(entries[0], "notes.txt"), "one\nappended\n");
}

// ---- With the fake git first on PATH -------------------------------------------------------

// Backslashes before the characters that the fake git's rules use as separators.
std::string rule_text(std::string_view text) {
  // Example: "a: b,c\n" becomes a\: b\,c\n, where the final \n is a backslash and the letter n. A
  // line end is turned into those two characters in its own branch, so its backslash is not
  // escaped a second time.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == ',' || c == ';' || c == ':')
      out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// The invocations that the fake git logged, one line each.
std::vector<std::string> logged_lines(const fs::path& log) {
  // A log that does not exist gives an empty list, the same as an empty one. Tests that claim that
  // no git ran at all check for the file itself instead.
  std::vector<std::string> lines;
  std::ifstream in(log, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Must produce the same text as the fake git's log: each argument quoted, one blank in between,
// for example "rebase" "--abort". The blank depends on the line being empty, which works for an
// empty first argument too, because its quotes make the line non-empty.
std::string logged(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args)
    line += (line.empty() ? "" : " ") + quote_escaped(arg);
  return line;
}

PullTest::PullTest() = default;
PullTest::~PullTest() = default;

void PullTest::use_fake_git(std::string_view rules) {
  // Drop the current fake before asking for other rules: the assignment builds the new environment
  // first and destroys the old one only afterwards.
  fake_ = std::make_unique<test::FakeGitEnv>(test::real_git(), log(), rules);
}

void PullTest::drop_fake_git() {
  fake_.reset();
}

class PullWithFakeGit : public PullBranch {
 protected:
  // A pull's own commands, stash, fetch and rebase, as the fake git logs them.
  [[nodiscard]] std::vector<std::string> own_commands() const {
    // The order is that of the pull: local changes are put away before the fetch, and the rebase
    // needs the fetched ref. The leading + lets the tracking ref move even if the remote branch
    // was rewritten, and the full ref name keeps a local branch called origin/<branch> out of it.
    // In a rebase, "theirs" is the commit being replayed, that is, the local one.
    const std::string repo = path_to_text(work());
    return {logged({"-C", repo, "stash", "--include-untracked"}),
            logged({"-C", repo, "fetch", "origin",
                    "+refs/heads/" + branch() + ":refs/remotes/origin/" + branch()}),
            logged({"-C", repo, "rebase", "-X", "theirs", "refs/remotes/origin/" + branch()})};
  }
};

TEST_F(PullWithFakeGit, PullRunsStashFetchAndRebaseNamingRemoteAndBranch) {
  if (!test::refs_are_files(work()))
    GTEST_SKIP() << "refs not in files: the pull asks git for HEAD and refs/stash as well";
  use_fake_git("");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(logged_lines(log()), own_commands());
}

// Where "-X theirs" drops origin's lines the report's pull asks git which files; the minimal
// pull asks nothing.
TEST_F(PullWithFakeGit, PullThatOverwritesOriginsLinesRunsOnlyItsOwnCommands) {
  if (!test::refs_are_files(work()))
    GTEST_SKIP() << "refs not in files: the pull asks git for HEAD and refs/stash as well";
  // Both sides change the same line of notes.txt, so that the rebase has a conflict for -X theirs
  // to settle: "mine" wins and the remote's "two" disappears from the result. Only this makes the
  // list of commands below meaningful, as without an overwritten line there would be nothing to
  // ask git about.
  commit_file(work(), "notes.txt", "mine\n", "mine");
  commit_file(seed(), "notes.txt", "two\n", "second");
  git_ok(seed(), {"push", "origin", branch_});
  use_fake_git("");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_EQ(logged_lines(log()), own_commands());
  EXPECT_EQ(test::read_text_normalized(work() / "notes.txt"), "mine\n");
}

struct BadNameCase {
  const char* name;
  std::string branch;
  friend void PrintTo(const BadNameCase& c, std::ostream* os) { *os << c.name; }
};

class BadBranchName : public PullWithFakeGit, public testing::WithParamInterface<BadNameCase> {};

// With a stuck rebase and local changes, which a pull that went ahead would abort and stash.
TEST_P(BadBranchName, IsRefusedBeforeAnyGitCommand) {
  // The working copy is prepared so that each later step would leave a visible trace: a stash
  // would remove the untracked file, a recovery the marker, and any git command at all would
  // create the log.
  test::overwrite_file(work() / "untracked.txt", "mine\n");
  leave_rebase_marker();
  use_fake_git("");

  const auto pulled = pull_branch(GetParam().branch, work());

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(
      pulled.error(),
      GitError(Io{IoError::other(IoErrorKind::InvalidInput,
                                 "not a valid branch name: " + quote_escaped(GetParam().branch))}));
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_FALSE(settings_written());
  EXPECT_TRUE(fs::exists(work() / "untracked.txt"));
  EXPECT_TRUE(fs::exists(work() / ".git/rebase-merge"));
}

// Each name is invalid by git's own rules for refs and would mean something else inside a refspec
// or a revision: * is a pattern, .. a range, and the colon of "a:b" would split source from
// destination at the wrong place.
INSTANTIATE_TEST_SUITE_P(Cases, BadBranchName,
                         testing::Values(BadNameCase{"glob", "*"}, BadNameCase{"dots", ".."},
                                         BadNameCase{"empty", ""}, BadNameCase{"line_end", "\n"},
                                         BadNameCase{"colon", "a:b"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

using AbortWithFakeGit = WorkingCopyByHand;

#ifdef _WIN32
// Through UTF-8 the surrogate would arrive as U+FFFD: another path.
TEST_F(AbortWithFakeGit, PathWithALoneSurrogateRunsNoGit) {
  use_fake_git("");
  const fs::path unpassable = root() / std::wstring{L'w', wchar_t{0xD800}};

  const auto pulled = pull_branch(branch(), unpassable);

  ASSERT_FALSE(pulled.has_value());
  const auto* io = pulled.error().get_if<Io>();
  ASSERT_NE(io, nullptr) << pulled.error();
  EXPECT_EQ(io->error.kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_FALSE(settings_written());
}
#endif

TEST_F(AbortWithFakeGit, CleanWorkingCopyRunsNoGitAndLeavesTheSettingsAlone) {
  use_fake_git("");
  // The home directory does not even exist, so the check at the end catches a write as well as a
  // mere creation of the directory while reading the settings.
  const fs::path untouched_home = root() / "untouched-home";
  const test::HomeOverride home(untouched_home);

  EXPECT_FALSE(abort_stuck_rebase(work()));
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_FALSE(fs::exists(untouched_home));
}

TEST_F(AbortWithFakeGit, AbortThatHangsIsCutOffAndCounted) {
  use_fake_git(nothing_to_save_rules() + ";rebase:sleep=60000");
  leave_stopped_rebase_by_hand();

  // Far below the abort's hang; the save's steps have the default step limit.
  const auto started = std::chrono::steady_clock::now();
  // True although the abort was cut off: the answer says that an abort was started, not that it
  // worked, and the attempt is counted below. The bound of 40 s lies between the 3 s limit and the
  // hang of 60 s, which leaves slow machines plenty of room.
  EXPECT_TRUE(abort_stuck_rebase(work(), 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);

  const std::string repo = path_to_text(work());
  // The save asks in this order: which paths are in conflict, which tree the index makes, which
  // tree it makes once everything in the working tree is added, and which tree orig-head has. Only
  // then comes the abort. An `add` before the first write-tree would hide the difference between
  // staged and edited work.
  const std::vector<std::string> expected = {
      logged({"-C", repo, "diff-files", "--name-only", "--diff-filter=U", "-z"}),
      logged({"-C", repo, "write-tree"}),
      logged({"-C", repo, "add", "-A"}),
      logged({"-C", repo, "write-tree"}),
      logged({"-C", repo, "rev-parse", "--verify", "--quiet", std::string(kOrigHead) + "^{tree}"}),
      logged({"-C", repo, "rebase", "--abort"})};
  EXPECT_EQ(logged_lines(log()), expected);
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
  expect_clean_failure_record(load_sync_settings());
}

TEST(PullLockWait, GrowsWithTheStepAndYieldsToAGivenWait) {
  const PullLimits defaults;
  EXPECT_GT(pull_lock_wait(PullLimits{.step = 60s}), pull_lock_wait(defaults));
  EXPECT_GT(pull_lock_wait(PullLimits{.abort = 60s}), pull_lock_wait(defaults));
  EXPECT_GE(pull_lock_wait(defaults), defaults.abort + 4 * defaults.step + 2 * kSettingsLockWait);
  // A given lock_wait is returned as it is; the 60 s step adds nothing to it.
  EXPECT_EQ(pull_lock_wait(PullLimits{.step = 60s, .lock_wait = 2s}), 2s);
}

// A rebase state without orig-head, as a crash while the rebase started leaves it: git can
// neither abort it nor start another rebase.
struct StateWithoutOrigHeadCase {
  const char* name;
  const char* marker;
  friend void PrintTo(const StateWithoutOrigHeadCase& c, std::ostream* os) { *os << c.name; }
};

class StateWithoutOrigHead : public PullBranch,
                             public testing::WithParamInterface<StateWithoutOrigHeadCase> {
 protected:
  void SetUp() override {
    PullBranch::SetUp();
    if (IsSkipped())
      return;
    // The index says "staged" and the disk "edited", so that the test can tell whether each
    // survives separately. The state directory then gets head-name but no orig-head.
    test::overwrite_file(work() / "notes.txt", "staged\n");
    git_ok(work(), {"add", "notes.txt"});
    test::overwrite_file(work() / "notes.txt", "edited\n");
    const fs::path state = work() / ".git" / GetParam().marker;
    fs::create_directories(state);
    test::overwrite_file(state / "head-name", "refs/heads/" + branch() + "\n");
  }
  [[nodiscard]] bool state_left() const { return fs::exists(work() / ".git" / GetParam().marker); }
};

TEST_P(StateWithoutOrigHead, IsSavedAgainstHeadAndQuitLeavingEverythingElse) {
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});

  const RecoveryReport report = recover_stuck_rebase(work());

  // Quitting drops the rebase's state and leaves HEAD, the index and the working tree alone,
  // unlike an abort, which resets them. It still sets aborted and is counted as a recovered abort.
  EXPECT_TRUE(report.quit);
  EXPECT_TRUE(report.aborted);
  EXPECT_TRUE(report.cleared);
  EXPECT_FALSE(state_left());
  ASSERT_TRUE(report.preserved.has_value());
  // With no orig-head to compare with, HEAD serves as the base: it is the first parent of the
  // saved commit, and the second holds the index. The lines after these check that the originals
  // are also still in place.
  EXPECT_EQ(git_stdout(work(), {"rev-parse", report.preserved->commit + "^1"}), head);
  EXPECT_EQ(git_stdout(work(), {"show", report.preserved->commit + "^2:notes.txt"}), "staged");
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_stdout(work(), {"show", ":notes.txt"}), "staged");
  EXPECT_EQ(file_bytes(work() / "notes.txt"), "edited\n");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

TEST_P(StateWithoutOrigHead, NextPullClearsItAndGoesOn) {
  push_from_seed("other.txt", "other\n");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_FALSE(state_left());
  EXPECT_EQ(read_text_normalized(work() / "other.txt"), "other\n");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
}

INSTANTIATE_TEST_SUITE_P(Backends, StateWithoutOrigHead,
                         testing::Values(StateWithoutOrigHeadCase{"merge", "rebase-merge"},
                                         StateWithoutOrigHeadCase{"apply", "rebase-apply"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// `git am` of a patch that does not apply stops with its state in rebase-apply, marked by
// "applying": the user's own patches, which neither a pull nor recover may drop.
class AmInProgress : public PullBranch {
 protected:
  void SetUp() override {
    PullBranch::SetUp();
    if (IsSkipped())
      return;
    commit_file(seed(), "notes.txt", "theirs\n", "theirs");
    const fs::path patch = root() / "theirs.patch";
    // git_stdout has cut off the last line end of the patch, which is put back here. The patch
    // turns "one" into "theirs", and the working copy is at "mine" by the time `git am` runs, so
    // it can't apply.
    test::overwrite_file(patch, git_stdout(seed(), {"format-patch", "-1", "--stdout"}) + "\n");
    commit_file(work(), "notes.txt", "mine\n", "mine");
    ASSERT_FALSE(git_output(work(), {"am", path_to_text(patch)}).success());
    ASSERT_TRUE(fs::exists(work() / ".git/rebase-apply/applying"));
  }
};

TEST_F(AmInProgress, IsLeftAloneAndStopsThePull) {
  const PullReport pulled = pull_branch_with_report(branch(), work());
  const RecoveryReport recovered = recover_stuck_rebase(work());

  EXPECT_TRUE(pulled.recovery.am_in_progress);
  ASSERT_TRUE(pulled.failure.has_value());
  EXPECT_EQ(pulled.failure->step, PullStep::Abort);
  // The `git am` state is recognised from its files before a single git command is started, and
  // the pull ends there with Abort as the failing step. Stashing first would already change what
  // the user is working on.
  EXPECT_EQ(pulled.commands.size(), 0U);
  EXPECT_TRUE(recovered.am_in_progress);
  EXPECT_FALSE(recovered.aborted);
  EXPECT_FALSE(abort_stuck_rebase(work()));
  EXPECT_TRUE(fs::exists(work() / ".git/rebase-apply/applying"));
  EXPECT_EQ(git_stdout(work(), {"stash", "list"}), "");
  EXPECT_FALSE(settings_written());
}

TEST_F(AbortWithFakeGit, RecoveredAbortsSaturate) {
  use_fake_git(nothing_to_save_rules() + ";rebase:exit=0");
  leave_stopped_rebase_by_hand();
  SyncSettings settings;
  // The counter starts at the largest 32-bit value, 4294967295, where one more would wrap to 0.
  // Comparing the whole settings afterwards also shows that a recovery touches no other field.
  settings.recovered_aborts = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(save_sync_settings(settings).has_value());

  EXPECT_TRUE(abort_stuck_rebase(work()));
  EXPECT_EQ(load_sync_settings(), settings);
}

TEST_F(PullWithFakeGit, RebaseThatTimesOutIsRecordedAndReturned) {
  use_fake_git("rebase:sleep=60000");

  // The stash and the fetch run real git under the same limit: a guard, not a race.
  const auto pulled = pull_branch(branch(), work(), PullLimits{.step = 10s, .abort = 1s});

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), GitError(Timeout{}));
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.consecutive_failures, 1U);
  EXPECT_EQ(settings.last_failure_reason, "timeout");
  ASSERT_TRUE(settings.last_failure_ts.has_value());
  // The first failure asks for a wait of 60 s, counted from the recorded time of the failure and
  // not from the time of this check.
  EXPECT_EQ(settings.next_retry_after_ts, add_seconds_to_timestamp(*settings.last_failure_ts, 60s));
}

TEST_F(PullWithFakeGit, FetchThatTimesOutIsReturnedAndNotRecorded) {
  // The stash before it runs in the real git and must finish within the same 1 s. The counterpart
  // to the rebase's timeout: the same error, but from the fetch, and so without an entry in
  // settings.json.
  use_fake_git("fetch:sleep=60000");

  const auto pulled = pull_branch(branch(), work(), PullLimits{.step = 1s, .abort = 1s});

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), GitError(Timeout{}));
  EXPECT_FALSE(settings_written());
}

// The parameter is the git subcommand that fails, which is also how a rule of the fake git begins.
// The subcommands without a rule go through to the real git, so each case fails at one particular
// step, with the earlier ones really done.
class FailingSave : public StoppedRebase, public testing::WithParamInterface<const char*> {};

TEST_P(FailingSave, LeavesTheStoppedRebaseAsItWasAndCountsNothing) {
  edit_stage_and_leave_untracked(work());
  const std::string index_before = file_bytes(work() / ".git/index");
  // The names in .git are compared as well as the index itself, so that a temporary file left
  // behind by a save that broke off in the middle would be noticed.
  const std::vector<std::string> names_before = test::entry_names(work() / ".git");
  use_fake_git(std::string(GetParam()) + ":stderr=failed\\n,exit=1");

  const RecoveryReport report = recover_stuck_rebase(work());
  drop_fake_git();

  EXPECT_FALSE(report.aborted) << "what abort_stuck_rebase answers";
  EXPECT_EQ(report.preserve_error, GitError(Nonzero{"failed\n"}));
  EXPECT_EQ(report.index_lock, std::nullopt);

  EXPECT_TRUE(rebase_in_progress());
  EXPECT_EQ(file_bytes(work() / ".git/index"), index_before);
  EXPECT_EQ(test::entry_names(work() / ".git"), names_before);
  EXPECT_EQ(file_bytes(work() / "notes.txt"), "one\nappended\n");
  EXPECT_EQ(file_bytes(work() / "meeting.txt"), "agenda\n");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
  EXPECT_EQ(saved_entries(), std::vector<std::string>{});
  // The quotes are part of the logged argument, so only the subcommand itself matches and not a
  // path that contains the word. A save that failed must not be followed by an abort, which would
  // throw the work away.
  for (const std::string& line : logged_lines(log()))
    EXPECT_EQ(line.find("\"rebase\""), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingSave,
                         testing::Values("diff-files", "add", "write-tree", "rev-parse",
                                         "commit-tree", "stash"),
                         [](const auto& test_case) {
                           std::string name = test_case.param;
                           // GoogleTest allows only letters, digits and underscores in the names
                           // of cases, so "commit-tree" is listed as "commit_tree".
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

struct FailedRebaseCase {
  const char* name;
  std::string stderr_text;
  std::string reason;
  SyncState state;
  std::uint32_t consecutive_failures;
  friend void PrintTo(const FailedRebaseCase& c, std::ostream* os) { *os << c.name; }
};

class FailedRebase : public PullWithFakeGit,
                     public testing::WithParamInterface<FailedRebaseCase> {};

TEST_P(FailedRebase, IsRecordedAndReturnedUnchanged) {
  // The text has colons and line ends, which mean something in a rule, so it goes through
  // rule_text first.
  use_fake_git("rebase:stderr=" + rule_text(GetParam().stderr_text) + ",exit=1");

  const auto pulled = pull_branch(branch(), work());

  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error(), GitError(Nonzero{GetParam().stderr_text}));
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.last_failure_reason, GetParam().reason);
  EXPECT_EQ(settings.state, GetParam().state);
  EXPECT_EQ(settings.consecutive_failures, GetParam().consecutive_failures);
  // A time for the next try is set only when the failure was counted. A conflict counts 1 and gets
  // one; a repository that does not exist counts 0 and gets none, but its state becomes Failing.
  EXPECT_EQ(settings.next_retry_after_ts.has_value(), GetParam().consecutive_failures > 0);
}

// The recorded reason is not the error itself. For the conflict it is "nonzero: " and git's text
// without the final line end, while the returned error keeps that line end; the missing repository
// is reduced to "remote-404".
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRebase,
    testing::Values(
        FailedRebaseCase{"conflict", "error: could not apply 1a2b3c4... edit\nhint: resolve\n",
                         "nonzero: error: could not apply 1a2b3c4... edit\nhint: resolve",
                         SyncState::Unset, 1},
        FailedRebaseCase{"missing_remote",
                         "remote: Repository not found.\nfatal: repository not found\n",
                         "remote-404", SyncState::Failing, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class PullWithoutGit : public WorkingCopyByHand {
 protected:
  void SetUp() override {
    WorkingCopyByHand::SetUp();
    fs::create_directories(root() / "empty-bin");
    // Kept in an optional because the directory has to exist before PATH can point to it, which is
    // only true once SetUp runs. From here on no git can be started by name until the fixture is
    // destroyed and PATH is restored.
    no_git_.emplace("PATH", path_to_text(root() / "empty-bin"));
    fs::create_directories(work() / ".git/rebase-merge");
  }

 private:
  std::optional<test::ScopedEnv> no_git_;
};

TEST_F(PullWithoutGit, SaveFailingToStartLeavesTheRebaseUncountedAtEveryPull) {
  leave_stopped_rebase_by_hand();
  // The second pull must find exactly what the first one found: a rebase whose work could not be
  // saved stays in place, and the same error comes back, SpawnFailed and not a complaint about the
  // rebase.
  for (int pull = 0; pull < 2; ++pull) {
    const auto pulled = pull_branch(branch(), work());
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error(), GitError(SpawnFailed{}));
  }
  // Neither an abort nor the fetch ran, so nothing was counted or recorded in settings.json;
  // only the pulls' lock file, its holder and the working copy's record of the failed save
  // are new. The save never reached origin, so no failure is counted and no retry waits for it.
  EXPECT_FALSE(settings_written());
  EXPECT_EQ(test::entry_names(work() / ".git"),
            (std::vector<std::string>{"HEAD", "index", "objects", "ozk-sync.holder",
                                      "ozk-sync.json", "ozk-sync.lock", "rebase-merge", "refs"}));
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->failed_step, "preserve");
  EXPECT_EQ(record->consecutive_failures, 0U);
  EXPECT_EQ(record->next_retry_after_ts, std::nullopt);
  EXPECT_EQ(file_bytes(work() / ".git/index"), kIndexBytes);
}

}  // namespace
}  // namespace ozk
