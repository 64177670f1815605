// sync_branch against real repositories: a bare remote, a second clone that plays the other
// machine, and the working copy under test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "common/working_copy_record.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;
using test::git_output;
using test::git_stdout;
using test::read_text_normalized;

// An empty part counts as contained, since find then returns 0.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A macro: GTEST_SKIP leaves the test body, which a function it is called from cannot do.
#ifdef _WIN32
#define SKIP_WITHOUT_EXECUTABLE_HOOKS() \
  GTEST_SKIP() << "a hook written here cannot be made executable for the host's git"
#else
// Expands to a statement without effect, so that the macro can be used with a semicolon on every
// platform.
#define SKIP_WITHOUT_EXECUTABLE_HOOKS() static_cast<void>(0)
#endif

// Sets up a bare remote and two clones of it. A test edits work(), often after pushing a change
// from other(), runs sync() and then asks git itself, through the helpers below, what was
// committed and pushed. The checks therefore do not rest on the report alone.
class SyncBranch : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    // The branch name is taken from what was set up, not assumed, and the tests use it wherever
    // they name the branch.
    branch_ = test::make_remote_and_clones(remote(), other(), work(), "one\ntwo\n").branch;
  }

  [[nodiscard]] const fs::path& root() const { return workspace_.root(); }
  [[nodiscard]] fs::path remote() const { return root() / "remote.git"; }
  [[nodiscard]] fs::path other() const { return root() / "other"; }
  [[nodiscard]] fs::path work() const { return root() / "work"; }
  [[nodiscard]] const std::string& branch() const { return branch_; }

  // Fills in just what the caller left empty. The fixed host and time make commit subjects and
  // conflict labels predictable: both contain "laptop-a 2026-03-02T14:03:05Z" and can be compared
  // as literal text.
  SyncReport sync(const fs::path& dir, SyncOptions options = {}) {
    options.host_name = options.host_name.value_or("laptop-a");
    options.time = options.time.value_or("2026-03-02T14:03:05Z");
    return sync_branch(branch_, dir, options);
  }

  // The other machine's change, committed and pushed with git alone.
  void push_from_other(std::string_view file, std::string_view content) {
    // Needed for files in a new folder, such as "ideas/today.txt".
    fs::create_directories((other() / file).parent_path());
    commit_file(other(), file, content, "from the other machine");
    git_ok(other(), {"push", "origin", branch_});
  }

  // Reads the ref in the remote itself. A clone's origin/ ref shows what that clone last saw and
  // could be behind.
  [[nodiscard]] std::string remote_tip() const {
    return git_stdout(remote(), {"rev-parse", "refs/heads/" + branch_});
  }
  [[nodiscard]] static std::string head(const fs::path& dir) {
    return git_stdout(dir, {"rev-parse", "HEAD"});
  }
  // Reads the file from the commit, not from the working tree, so an edit left uncommitted cannot
  // pass for a committed one. Line ends are normalized because git may be set to convert them.
  [[nodiscard]] static std::string committed(const fs::path& dir, std::string_view file) {
    return test::normalize_line_ends(
        git_output(dir, {"show", "HEAD:" + std::string(file)}).stdout_bytes);
  }
  // Lists the files inside new directories one by one, so an empty result also means that no
  // untracked file is left. Ignored files do not appear.
  [[nodiscard]] static std::string status(const fs::path& dir) {
    return git_stdout(dir, {"status", "--porcelain", "--untracked-files=all"});
  }

  // The end every successful sync must reach: the remote's tip checked out, nothing left
  // uncommitted, no merge or rebase in progress.
  void expect_settled(const fs::path& dir, const SyncReport& report) const {
    // A failed ASSERT leaves this function but not the test that called it, whose own checks still
    // run.
    ASSERT_TRUE(report.result().has_value()) << report.result().error();
    // Equality with the remote's tip covers both directions: origin's commits have arrived here
    // and the local ones have been pushed.
    EXPECT_EQ(head(dir), remote_tip());
    EXPECT_EQ(report.head_after, head(dir));
    EXPECT_EQ(status(dir), "");
    EXPECT_FALSE(fs::exists(dir / ".git/MERGE_HEAD"));
    EXPECT_FALSE(fs::exists(dir / ".git/rebase-merge"));
  }

  // Joins neighbouring commands of the same step into one entry: Commit, Commit, Fetch becomes
  // Commit, Fetch. A step that comes back after another one is listed again, so a second round
  // stays visible.
  [[nodiscard]] static std::vector<PullStep> steps_run(const SyncReport& report) {
    std::vector<PullStep> steps;
    for (const GitCommandRecord& command : report.commands) {
      if (steps.empty() || steps.back() != command.step)
        steps.push_back(command.step);
    }
    return steps;
  }

  // Both machines start their own change from the same commit.
  void diverge(std::string_view file, std::string_view here, std::string_view there) {
    // The push comes first, but the working copy does not fetch it here, so its edit still starts
    // from the old commit. That edit is left uncommitted, for the sync to commit.
    push_from_other(file, there);
    fs::create_directories((work() / file).parent_path());
    test::overwrite_file(work() / file, here);
  }

  // `hooks`: the repository's hooks directory.
  // A shell script; the caller skips on Windows, where the file cannot be made executable
  // for the git that the suite reaches through its forwarder.
  static void make_hook(const fs::path& hooks, std::string_view name, std::string_view script) {
    const fs::path hook = hooks / name;
    fs::create_directories(hook.parent_path());
    test::overwrite_file(hook, script);
    // git runs a hook on POSIX only if the file is executable; a hook without that right is
    // skipped, and the push or commit would go through.
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  }

  // The other machine pushes while the working copy's push is under way (from its pre-push
  // hook), so that origin has moved when the push arrives.
  enum class Overtake { Once, Always };
  void overtake_on_push(Overtake when) const {
    // For Once, the first run leaves a file beside the hook, named after it with ".done" added,
    // and later runs find it and exit with 0, which lets the push go on. For Always the text is
    // empty, so no attempt gets past the other machine.
    const std::string once =
        when == Overtake::Once ? "[ -e \"$0.done\" ] && exit 0\n: > \"$0.done\"\n" : "";
    // git gives a hook variables such as GIT_DIR that point to the repository being pushed. Unless
    // they are unset, the git commands after the cd would act on that repository and not on
    // other(). Appending a line gives "commit -a" something to commit on each run.
    make_hook(work() / ".git/hooks", "pre-push",
              "#!/bin/sh\nunset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX\n" + once + "cd '" +
                  path_to_text(other()) +
                  "' && echo overtaken >> notes.txt && git commit -qam overtake && "
                  "git push -q origin HEAD:refs/heads/" +
                  branch_ + "\n");
  }

  // A placeholder until SetUp stores the real name.
  std::string branch_ = "main";

 private:
  test::TestWorkspace workspace_;
};

TEST_F(SyncBranch, NothingToDoCommitsAndPushesNothing) {
  const std::string before = head(work());

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  EXPECT_EQ(head(work()), before);
  EXPECT_EQ(report.committed, std::nullopt);
  EXPECT_EQ(report.pushed, std::nullopt);
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].kind, Integration::UpToDate);
  EXPECT_EQ(report.rounds, 1U);
  // The commit step runs git even when there is nothing to commit, and the conflicts step follows
  // the fetch even when nothing was merged. No push step appears, since no commit is waiting for
  // origin.
  EXPECT_EQ(steps_run(report),
            (std::vector{PullStep::Commit, PullStep::Fetch, PullStep::Conflicts}));
  EXPECT_TRUE(report.outcome_recorded);
  ASSERT_TRUE(report.record.has_value());
  EXPECT_EQ(report.record->consecutive_failures, 0U);
}

TEST_F(SyncBranch, LocalChangesAreCommittedAsOneAndPushed) {
  test::overwrite_file(work() / "notes.txt", "one\ntwo\nthree\n");
  test::overwrite_file(work() / "new.txt", "new\n");
  // The rule is itself new and uncommitted, yet it already applies: git reads .gitignore from the
  // working tree, so scratch.tmp stays out of the commit.
  test::overwrite_file(work() / ".gitignore", "*.tmp\n");
  test::overwrite_file(work() / "scratch.tmp", "ignored\n");
  // Stages a deletion while the file stays on disk with its edit. The sync has to commit what the
  // disk holds, not the staged deletion.
  git_ok(work(), {"rm", "-q", "--cached", "notes.txt"});
  const std::string before = head(work());

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  ASSERT_TRUE(report.committed.has_value());
  EXPECT_EQ(report.committed->files, 3U);  // notes.txt, new.txt, .gitignore
  EXPECT_EQ(report.committed->commit, head(work()));
  EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%s"}),
            "ozk sync: laptop-a 2026-03-02T14:03:05Z");
  // The old head is the direct parent, so all the changes went into a single commit.
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD^"}), before);
  EXPECT_EQ(committed(work(), "notes.txt"), "one\ntwo\nthree\n");
  EXPECT_EQ(committed(work(), "new.txt"), "new\n");
  EXPECT_TRUE(fs::exists(work() / "scratch.tmp"));
  // "cat-file -e" fails when the path is not in the commit, which is how absence is tested here
  // and below.
  EXPECT_FALSE(git_output(work(), {"cat-file", "-e", "HEAD:scratch.tmp"}).success());
  // The remote's earlier tip equals the old local head, because both clones began at the same
  // commit.
  EXPECT_EQ(report.pushed, (PushReport{.from = before, .to = head(work())}));
}

TEST_F(SyncBranch, ARenameStagedByHandCountsBothItsPaths) {
  git_ok(work(), {"mv", "notes.txt", "renamed.txt"});

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  ASSERT_TRUE(report.committed.has_value());
  // The old path is gone and the new one added, so this is two files and not one rename.
  EXPECT_EQ(report.committed->files, 2U);
  EXPECT_EQ(committed(work(), "renamed.txt"), "one\ntwo\n");
}

TEST_F(SyncBranch, DeletionsAndTheCallersMessageAreCommitted) {
  fs::remove(work() / "notes.txt");

  // The fixture still supplies a host and a time, but with a message given the subject is that
  // message alone, without either of them.
  const SyncReport report = sync(
      work(), SyncOptions{.message = "tidy up", .host_name = std::nullopt, .time = std::nullopt});

  expect_settled(work(), report);
  EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%s"}), "tidy up");
  // Asks the remote, so this shows that the deletion was pushed and not just committed here.
  EXPECT_FALSE(git_output(remote(), {"cat-file", "-e", branch() + ":notes.txt"}).success());
}

TEST_F(SyncBranch, RemoteChangesOnlyFastForward) {
  const std::string before = head(work());
  push_from_other("notes.txt", "one\ntwo\nthere\n");

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  EXPECT_EQ(report.committed, std::nullopt);
  EXPECT_EQ(report.pushed, std::nullopt);
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].kind, Integration::FastForward);
  EXPECT_EQ(report.integrations[0].from, before);
  EXPECT_EQ(report.integrations[0].to, remote_tip());
  // Counts merges over the whole history: none means that the branch simply moved forward.
  EXPECT_EQ(git_stdout(work(), {"rev-list", "--count", "--merges", "HEAD"}), "0");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "one\ntwo\nthere\n");
}

TEST_F(SyncBranch, TheFirstSyncOfANewRepositoryCreatesTheBranch) {
  const fs::path empty = root() / "empty.git";
  const fs::path fresh = root() / "fresh";
  test::init_bare_repo(empty);
  test::clone_repo(empty, fresh);
  test::overwrite_file(fresh / "first.txt", "first\n");
  // The clone of an empty repository has no commit yet, so this is the name of a branch still to
  // be born.
  const std::string fresh_branch = test::current_branch(fresh);

  // Called directly, because the fixture's sync() passes the branch of the other repositories.
  const SyncReport report = sync_branch(fresh_branch, fresh);

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  ASSERT_TRUE(report.committed.has_value());
  EXPECT_EQ(git_stdout(empty, {"rev-parse", "refs/heads/" + fresh_branch}), head(fresh));
}

TEST_F(SyncBranch, LinesAppendedOnBothSidesAreAllKept) {
  // Both sides add lines after "two", at the same place, where a plain git merge would report a
  // conflict. The sync keeps them all without markers, first the local "here 1" and "here 2", then
  // origin's "there 1", and so both_changed stays empty.
  diverge("notes.txt", "one\ntwo\nhere 1\nhere 2\n", "one\ntwo\nthere 1\n");

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].kind, Integration::Merged);
  EXPECT_TRUE(report.integrations[0].both_changed.empty());
  EXPECT_EQ(committed(work(), "notes.txt"), "one\ntwo\nhere 1\nhere 2\nthere 1\n");
  // The one merge commit joins the local commit with origin's.
  EXPECT_EQ(git_stdout(work(), {"rev-list", "--count", "--merges", "HEAD"}), "1");
  ASSERT_TRUE(report.pushed.has_value());
  EXPECT_EQ(report.pushed->to, remote_tip());
}

// git runs at the top of the working tree, and the settled files are written there, however
// the working copy is named: from a subdirectory, or by a path relative to the current
// directory.
TEST_F(SyncBranch, AppendedLinesAreKeptWhateverDirectoryNamesTheWorkingCopy) {
  fs::create_directories(work() / "sub");
  test::overwrite_file(work() / "sub" / "keep.txt", "kept\n");
  // Commits and pushes the subdirectory first, so that the turns below start from a clean working
  // copy.
  ASSERT_TRUE(sync(work()).result().has_value());
  // The other clone has to catch up before it pushes again, or the remote would reject its push as
  // not a fast-forward.
  git_ok(other(), {"pull", "-q", "--ff-only", "origin", branch_});
  // The current directory belongs to the whole process, so the destructor puts it back even if an
  // assertion ends the test early. The old path is stored before the constructor's body changes
  // directory, and restoring with an error code keeps the destructor from throwing.
  struct InDirectory {
    fs::path saved = fs::current_path();
    explicit InDirectory(const fs::path& dir) { fs::current_path(dir); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory() {
      std::error_code ec;
      fs::current_path(saved, ec);
    }
  } in_parent(work().parent_path());
  struct Way {
    std::string name;
    fs::path dir;
  };
  // The relative ways resolve against the parent of the working copy, which the guard above made
  // the current directory. With work() at root/work they are "work" and "work/sub".
  const std::vector<Way> ways = {{"subdirectory", work() / "sub"},
                                 {"relative path", work().filename()},
                                 {"relative subdirectory", work().filename() / "sub"}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Read anew on each turn, since the file already holds the lines of the turns before. The
    // way's name in the added lines tells the turns apart.
    const std::string base = committed(work(), "notes.txt");
    diverge("notes.txt", base + "here: " + way.name + "\n", base + "there: " + way.name + "\n");

    const SyncReport report = sync(way.dir);

    EXPECT_TRUE(report.result().has_value()) << report.result().error();
    const std::string tip = committed(work(), "notes.txt");
    EXPECT_NE(tip.find("here: " + way.name + "\n"), std::string::npos) << tip;
    EXPECT_NE(tip.find("there: " + way.name + "\n"), std::string::npos) << tip;
    // The text of both sides could also be present inside a conflict, so the absence of a marker
    // is checked separately.
    EXPECT_EQ(tip.find("<<<<<<<"), std::string::npos) << tip;
    git_ok(other(), {"pull", "-q", "--ff-only", "origin", branch_});
  }
}

TEST_F(SyncBranch, TheSameLinesChangedOnBothSidesKeepBothVersionsBetweenMarkers) {
  diverge("notes.txt", "one\nTWO here\n", "one\nTWO there\n");

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  ASSERT_EQ(report.integrations.size(), 1U);
  // The copy's name is empty because both versions stand in the file itself.
  EXPECT_EQ(report.integrations[0].both_changed,
            (std::vector{BothKept{.path = "notes.txt", .origin_copy = ""}}));
  // The shared line "one" stays outside the markers. Inside come the local version under the host
  // and time, the common base "two", and origin's version.
  EXPECT_EQ(committed(work(), "notes.txt"),
            "one\n<<<<<<< laptop-a 2026-03-02T14:03:05Z\nTWO here\n||||||| base\ntwo\n=======\nTWO "
            "there\n>>>>>>> origin\n");
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), committed(work(), "notes.txt"));
}

TEST_F(SyncBranch, NewFilesOfTheSameNameOnBothSidesAreAConflictOfBothSides) {
  diverge("ideas/today.txt", "mine\n", "theirs\n");

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].both_changed,
            (std::vector{BothKept{.path = "ideas/today.txt", .origin_copy = ""}}));
  // The file has no common earlier version, so the base section is empty: its marker is followed
  // directly by the line of equals signs.
  EXPECT_EQ(committed(work(), "ideas/today.txt"),
            "<<<<<<< laptop-a 2026-03-02T14:03:05Z\nmine\n||||||| base\n=======\ntheirs\n>>>>>>> "
            "origin\n");
}

TEST_F(SyncBranch, BinaryFilesChangedOnBothSidesKeepOriginsCopyBeside) {
  // The length is passed so that the zero byte belongs to the content: "base" and the zero make 5
  // bytes, "there" and the zero make 6. Such a byte is what makes git treat a file as binary,
  // which cannot hold conflict markers.
  push_from_other("photos/photo.png", std::string("base\0", 5));
  ASSERT_TRUE(sync(work()).result().has_value());
  // Takes the first name that origin's copy would get, so the copy has to move on to
  // "photo.from-origin-2.png" and must not overwrite this file.
  test::overwrite_file(work() / "photos/photo.from-origin.png", "taken\n");
  diverge("photos/photo.png", std::string("here\0", 5), std::string("there\0", 6));

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].both_changed,
            (std::vector{BothKept{.path = "photos/photo.png",
                                  .origin_copy = "photos/photo.from-origin-2.png"}}));
  // The local version keeps the original path; origin's version goes to the new one.
  EXPECT_EQ(committed(work(), "photos/photo.png"), std::string("here\0", 5));
  EXPECT_EQ(committed(work(), "photos/photo.from-origin-2.png"), std::string("there\0", 6));
}

// A file changed on one side and deleted on the other stays, with its changes, whichever
// side deleted it.
TEST_F(SyncBranch, AChangedFileOutlivesItsDeletionOnTheOtherSide) {
  struct Case {
    bool deleted_here;
  };
  for (const Case c : {Case{.deleted_here = true}, Case{.deleted_here = false}}) {
    SCOPED_TRACE(c.deleted_here ? "deleted here" : "deleted there");
    // Each turn has a file of its own, so the result of the first cannot affect the second.
    const std::string file = c.deleted_here ? "a.txt" : "b.txt";
    push_from_other(file, "first\n");
    // Brings the file into the working copy first, so that both sides start from the same version
    // and the removal is a real deletion.
    ASSERT_TRUE(sync(work()).result().has_value());
    if (c.deleted_here) {
      push_from_other(file, "first\nchanged there\n");
      fs::remove(work() / file);
    } else {
      git_ok(other(), {"rm", "-q", file});
      git_ok(other(), {"commit", "-qm", "delete"});
      git_ok(other(), {"push", "-q", "origin", branch()});
      test::overwrite_file(work() / file, "first\nchanged here\n");
    }

    const SyncReport report = sync(work());

    expect_settled(work(), report);
    ASSERT_EQ(report.integrations.size(), 1U);
    // Reported the same way for both directions, whichever machine removed the file.
    EXPECT_EQ(report.integrations[0].kept_over_deletion, std::vector{file});
    EXPECT_EQ(committed(work(), file),
              c.deleted_here ? "first\nchanged there\n" : "first\nchanged here\n");
    // Fetches the result of the sync, so that the other clone can push again in the next turn.
    git_ok(other(), {"pull", "-q", "origin", branch()});
  }
}

TEST_F(SyncBranch, APushThatOriginOvertookOnceSucceedsInTheNextRound) {
  SKIP_WITHOUT_EXECUTABLE_HOOKS();
  overtake_on_push(Overtake::Once);
  test::overwrite_file(work() / "mine.txt", "mine\n");

  const SyncReport report = sync(work());

  expect_settled(work(), report);
  // The first round's push arrives after origin has moved and is rejected. The second round
  // fetches and merges the new commit, then pushes, and the hook lets this attempt through.
  EXPECT_EQ(report.rounds, 2U);
  ASSERT_EQ(report.integrations.size(), 2U);
  EXPECT_EQ(report.integrations[1].kind, Integration::Merged);
  // The line occurs once, which shows that the hook made its change in the first round alone.
  EXPECT_EQ(committed(work(), "notes.txt"), "one\ntwo\novertaken\n");
  EXPECT_EQ(committed(work(), "mine.txt"), "mine\n");
}

TEST_F(SyncBranch, APushThatOriginAlwaysOvertakesFailsAfterTheLastRound) {
  SKIP_WITHOUT_EXECUTABLE_HOOKS();
  overtake_on_push(Overtake::Always);
  test::overwrite_file(work() / "mine.txt", "mine\n");
  SyncOptions options;
  // Three rounds give three integrations and three rejected pushes, with a wait before the second
  // and the third, hence two waits.
  options.push_rounds = 3;

  const SyncReport report = sync(work(), options);

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Push);
  EXPECT_EQ(report.rounds, 3U);
  EXPECT_EQ(report.integrations.size(), 3U);
  EXPECT_EQ(report.round_waits.size(), 2U) << "a wait before each round after the first";
  EXPECT_EQ(report.pushed, std::nullopt);
  const auto* nonzero = report.failure->error.get_if<Nonzero>();
  ASSERT_NE(nonzero, nullptr);
  EXPECT_TRUE(contains(nonzero->stderr_text, "rejected")) << nonzero->stderr_text;
  // The local commit was made before the pushes and stays, so no edit is left hanging when the
  // sync gives up.
  EXPECT_EQ(status(work()), "");
  ASSERT_TRUE(report.record.has_value());
  // Three rejected pushes within one sync count as one failure: the count goes up by runs, not by
  // rounds.
  EXPECT_EQ(report.record->consecutive_failures, 1U)
      << "last failure: " << report.record->last_failure_reason.value_or("none") << "\n"
      << nonzero->stderr_text;
}

TEST_F(SyncBranch, APushRefusedForAnotherReasonIsNotRetried) {
  SKIP_WITHOUT_EXECUTABLE_HOOKS();
  // This hook belongs to the receiving side. In a bare repository the hooks directory lies at the
  // top, not under .git, and exit code 1 refuses the whole push.
  make_hook(remote() / "hooks", "pre-receive", "#!/bin/sh\necho 'no pushes today' >&2\nexit 1\n");
  test::overwrite_file(work() / "mine.txt", "mine\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Push);
  // Another round helps when origin has moved. A refusal by the remote's own rule would simply be
  // repeated, so the sync stops after the first.
  EXPECT_EQ(report.rounds, 1U);
  EXPECT_TRUE(contains(debug_string(report.failure->error), "no pushes today"));
  // A push reaches origin: the working copy's schedule backs off as after a failed fetch.
  const std::optional<WorkingCopyRecord> record = load_working_copy_record(work());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->command, "sync");
  EXPECT_EQ(record->failed_step, "push");
  EXPECT_EQ(record->consecutive_failures, 1U);
  EXPECT_TRUE(record->next_retry_after_ts.has_value());
}

// A working copy on another branch or a detached HEAD is refused before any git command, and
// its files stay as they were.
TEST_F(SyncBranch, AWorkingCopyWithoutTheBranchCheckedOutIsRefused) {
  // The new branch starts at the same commit, so checking it out changes no file and what is
  // tested is the branch alone.
  git_ok(work(), {"branch", "side"});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"another branch", {"checkout", "-q", "side"}},
      {"detached HEAD", {"checkout", "-q", "--detach"}},
  };
  for (const auto& [name, checkout] : cases) {
    SCOPED_TRACE(name);
    git_ok(work(), checkout);
    test::overwrite_file(work() / "draft.txt", "draft\n");

    const SyncReport report = sync(work());

    ASSERT_TRUE(report.failure.has_value());
    EXPECT_EQ(report.failure->step, PullStep::Arguments);
    EXPECT_TRUE(report.commands.empty());
    EXPECT_TRUE(contains(debug_string(report.failure->error), branch()))
        << debug_string(report.failure->error);
    // The draft is still untracked: the refused sync neither staged nor committed it.
    EXPECT_EQ(status(work()), "?? draft.txt");
  }
  // A sync refused for its arguments says nothing about origin, so the shared settings file is not
  // even created.
  EXPECT_FALSE(fs::exists(root() / "home/settings.json"));
}

TEST_F(SyncBranch, AnInvalidBranchNameIsRefusedBeforeGit) {
  // A name that begins with a dash could be taken by git for an option.
  const SyncReport report = sync_branch("-bad", work());

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Arguments);
  EXPECT_TRUE(report.commands.empty());
}

// No identity wherever git looks: the clone's own removed, no global or system file (named
// by GIT_* variables, which also reach the git that the Windows suite runs), none in the
// environment, and no guessing from the host.
struct NoIdentity {
  // Members are initialized before this body, so the variables are already changed when these
  // commands run. "git config --unset" fails on a key that is not set, so the clone must have both
  // its name and its email. Commits needed for a test's setup in this clone have to be made before
  // this object exists.
  explicit NoIdentity(const fs::path& repo) {
    git_ok(repo, {"config", "--unset", "user.name"});
    git_ok(repo, {"config", "--unset", "user.email"});
    // Stops git from making up an identity from the user and host names, which on some machines
    // would let the commit succeed.
    git_ok(repo, {"config", "user.useConfigOnly", "true"});
  }
  test::ScopedEnv no_global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test::ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv author_name{"GIT_AUTHOR_NAME", std::nullopt};
  test::ScopedEnv author_email{"GIT_AUTHOR_EMAIL", std::nullopt};
  test::ScopedEnv committer_name{"GIT_COMMITTER_NAME", std::nullopt};
  test::ScopedEnv committer_email{"GIT_COMMITTER_EMAIL", std::nullopt};
  test::ScopedEnv email{"EMAIL", std::nullopt};
};

// Used for both places where a sync needs an identity, the commit and the merge. The failure must
// name the identity step, and its text must contain the commands that set a name and an email.
void expect_identity_hint(const SyncReport& report) {
  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Identity);
  const auto* nonzero = report.failure->error.get_if<Nonzero>();
  ASSERT_NE(nonzero, nullptr);
  EXPECT_TRUE(contains(nonzero->stderr_text, "git config --global user.name \"Your Name\""))
      << nonzero->stderr_text;
  EXPECT_TRUE(contains(nonzero->stderr_text, "git config --global user.email"))
      << nonzero->stderr_text;
}

TEST_F(SyncBranch, WithoutAnIdentityNothingIsCommittedAndTheErrorSaysHowToSetOne) {
  const NoIdentity no_identity(work());
  test::overwrite_file(work() / "draft.txt", "draft\n");
  const std::string before = head(work());

  const SyncReport report = sync(work());

  expect_identity_hint(report);
  EXPECT_EQ(head(work()), before);
  // The edit survives the failed sync as it was, so setting an identity and syncing again is
  // enough.
  EXPECT_EQ(read_text_normalized(work() / "draft.txt"), "draft\n");
}

TEST_F(SyncBranch, WithoutAnIdentityNoMergeIsMadeAndTheErrorSaysHowToSetOne) {
  // Committed beforehand, so the sync finds nothing to commit and first needs an identity for the
  // merge commit.
  commit_file(work(), "mine.txt", "mine\n", "committed by hand");
  push_from_other("theirs.txt", "theirs\n");
  // Made after the commits above, which need the identity that this takes away.
  const NoIdentity no_identity(work());
  const std::string before = head(work());

  const SyncReport report = sync(work());

  expect_identity_hint(report);
  EXPECT_EQ(head(work()), before);
  // The failure comes without a half-made merge left behind, and the check of the status below
  // shows that no file of origin's was left either.
  EXPECT_FALSE(fs::exists(work() / ".git/MERGE_HEAD"));
  EXPECT_EQ(status(work()), "");
}

TEST_F(SyncBranch, ARefusingPreCommitHookIsReportedWithItsOutput) {
  SKIP_WITHOUT_EXECUTABLE_HOOKS();
  // The hook prints to its standard output, yet the text is expected in stderr_text: git passes a
  // pre-commit hook's output on to its own standard error.
  make_hook(work() / ".git/hooks", "pre-commit",
            "#!/bin/sh\necho 'notes must be spell-checked'\nexit 1\n");
  test::overwrite_file(work() / "draft.txt", "draft\n");
  const std::string before = head(work());

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Commit);
  const auto* nonzero = report.failure->error.get_if<Nonzero>();
  ASSERT_NE(nonzero, nullptr);
  EXPECT_TRUE(contains(nonzero->stderr_text, "notes must be spell-checked"))
      << nonzero->stderr_text;
  EXPECT_EQ(head(work()), before);
  // The sync ends at the refused commit and does not go on to fetch.
  EXPECT_FALSE(std::ranges::any_of(report.commands, [](const GitCommandRecord& command) {
    return command.step == PullStep::Fetch;
  }));
}

// The pull's own rebase, which its mark proves: the pull rebases a local deletion onto
// origin's change of the same note, which "-X theirs" does not settle.
TEST_F(SyncBranch, AStoppedRebaseOfThePullIsRecoveredFirst) {
  push_from_other("notes.txt", "one\nthere\n");
  git_ok(work(), {"rm", "-q", "notes.txt"});
  git_ok(work(), {"commit", "-qm", "local deletion"});
  const PullReport pulled = pull_branch_with_report(branch(), work());
  // The setup must really stop inside a rebase, or there would be nothing for the sync to recover.
  ASSERT_TRUE(pulled.rebase_in_progress) << pulled.result().error();
  // An edit made while the rebase is stopped. The recovery has to save it before it clears the
  // rebase.
  test::overwrite_file(work() / "notes.txt", "one\nhalf-resolved\n");

  const SyncReport report = sync(work());

  EXPECT_TRUE(report.recovery.found);
  EXPECT_TRUE(report.recovery.cleared);
  ASSERT_TRUE(report.recovery.preserved.has_value());
  expect_settled(work(), report);
  // Origin's changed note outlives the local deletion, and the half-resolved text does not get
  // into the branch.
  EXPECT_EQ(committed(work(), "notes.txt"), "one\nthere\n");
  // The saved commit has the form of a stash, so "stash show" can print it by its id.
  EXPECT_TRUE(
      contains(git_stdout(work(), {"stash", "show", "-p", report.recovery.preserved->commit}),
               "half-resolved"));
  EXPECT_FALSE(fs::exists(work() / ".git/ozk-pull-rebasing"));
}

// A merge of the sync's own, which its marker proves.
TEST_F(SyncBranch, AStoppedMergeIsSavedAbortedAndMergedAgain) {
  diverge("notes.txt", "one\nTWO here\n", "one\nTWO there\n");
  // Committed first, so that the merge below starts and stops at a conflict. With the edit
  // uncommitted git would refuse to start it.
  git_ok(work(), {"commit", "-qam", "local"});
  git_ok(work(), {"fetch", "-q", "origin"});
  // The marker holds two commit ids on one line: the HEAD that the merge started from and the
  // origin commit being merged. It has to match the real state for the sync to take the merge as
  // its own.
  test::overwrite_file(
      work() / ".git/ozk-sync-merging",
      head(work()) + " " + git_stdout(work(), {"rev-parse", "origin/" + branch()}) + "\n");
  // A plain merge stops at the conflict, which is the state that an interrupted sync leaves. If it
  // succeeded, the test would prove nothing.
  ASSERT_FALSE(git_output(work(), {"merge", "--no-edit", "origin/" + branch()}).success());
  test::overwrite_file(work() / "edited-meanwhile.txt", "meanwhile\n");

  const SyncReport report = sync(work());

  EXPECT_TRUE(report.merge_found);
  ASSERT_TRUE(report.merge_preserved.has_value());
  expect_settled(work(), report);
  EXPECT_TRUE(contains(committed(work(), "notes.txt"), "TWO there"));
  EXPECT_TRUE(contains(committed(work(), "notes.txt"), "TWO here"));
  // The first parent of the saved commit is the HEAD it was made on, so the difference is what was
  // saved. The new file is among it although it had never been added to git.
  EXPECT_TRUE(
      contains(git_stdout(work(), {"diff", "--name-only", report.merge_preserved->commit + "^1",
                                   report.merge_preserved->commit}),
               "edited-meanwhile.txt"));
}

// git writes a merge's files before MERGE_HEAD or the moved HEAD: a sync killed in between
// leaves a note cut short and a new one half-written, with nothing else to show it. The next
// sync must not commit that as edits: it puts back what the merge writes and merges again,
// while an edit the person made meanwhile to a file the merge does not write stays and is
// committed.
TEST_F(SyncBranch, AMergeEndedWhileGitWroteItsFilesIsUndoneNotCommitted) {
  // Both sides add a line to notes.txt, so the merge has to write it. kept.txt is changed on this
  // side alone and new.txt comes from origin, which gives one file of each kind.
  commit_file(work(), "notes.txt", "one\ntwo\nhere\n", "local");
  commit_file(work(), "kept.txt", "kept line\n", "local");
  push_from_other("notes.txt", "one\ntwo\nthere\n");
  push_from_other("new.txt", "new line one\nnew line two\n");
  git_ok(work(), {"fetch", "-q", "origin"});
  const std::string local = head(work());
  const std::string tip = git_stdout(work(), {"rev-parse", "origin/" + branch()});
  // The first id is the current HEAD, which says that this merge has not been completed.
  test::overwrite_file(work() / ".git/ozk-sync-merging", local + " " + tip + "\n");
  // Stands for a file that git was still writing. Committed as an edit, it would delete the lines
  // "two" and "here".
  test::overwrite_file(work() / "notes.txt", "one\n");
  // A real edit to a file that the merge does not touch. It has to survive the undoing of the
  // others.
  test::overwrite_file(work() / "kept.txt", "kept line\nedited meanwhile\n");
  // Not tracked on this side, so putting the tracked files back would not remove it; left there,
  // it would be taken for a new local file.
  test::overwrite_file(work() / "new.txt", "new li");

  const SyncReport report = sync(work());

  EXPECT_TRUE(report.merge_found);
  // What the merge's files hold is git's own half-done work: nothing of the person's to save.
  EXPECT_FALSE(report.merge_preserved.has_value());
  EXPECT_EQ(git_stdout(work(), {"stash", "list"}), "");
  expect_settled(work(), report);
  // The complete result of a fresh merge: the local line first, then origin's, with nothing
  // missing from the cut.
  EXPECT_EQ(committed(work(), "notes.txt"), "one\ntwo\nhere\nthere\n");
  EXPECT_EQ(committed(work(), "kept.txt"), "kept line\nedited meanwhile\n");
  EXPECT_EQ(committed(work(), "new.txt"), "new line one\nnew line two\n");
  EXPECT_FALSE(fs::exists(work() / ".git/ozk-sync-merging"));
}

// Once HEAD has moved, the merge's files were all written: what differs from HEAD then was
// edited since, and is committed as usual.
TEST_F(SyncBranch, AMergeMarkerBehindHeadLeavesTheEditsToBeCommitted) {
  const std::string before = head(work());
  commit_file(work(), "notes.txt", "one\ntwo\nhere\n", "local");
  // Names the commit before the current HEAD, so the merge it announced counts as over and the
  // text written below is an ordinary edit.
  test::overwrite_file(work() / ".git/ozk-sync-merging", before + " " + before + "\n");
  test::overwrite_file(work() / "notes.txt", "one\ntwo\nhere\nedited since\n");

  const SyncReport report = sync(work());

  EXPECT_FALSE(report.merge_found);
  expect_settled(work(), report);
  EXPECT_EQ(committed(work(), "notes.txt"), "one\ntwo\nhere\nedited since\n");
  // The outdated marker is removed as well, so it cannot be matched against a later state.
  EXPECT_FALSE(fs::exists(work() / ".git/ozk-sync-merging"));
  EXPECT_EQ(git_stdout(work(), {"stash", "list"}), "");
}

TEST_F(SyncBranch, AFailedFetchIsRecordedAndTheNextSuccessClearsIt) {
  // Unreachable rather than gone: a fetch that says the repository does not exist keeps
  // scheduled syncs off instead. Port 1 (tcpmux) is served nowhere these tests run.
  git_ok(work(), {"remote", "set-url", "origin", "http://127.0.0.1:1/ozk-gone.git"});
  test::overwrite_file(work() / "draft.txt", "draft\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Fetch);
  // The commit comes before the fetch, so the edits are in the local history even when origin
  // cannot be reached.
  ASSERT_TRUE(report.committed.has_value());
  ASSERT_TRUE(report.record.has_value());
  EXPECT_EQ(report.record->consecutive_failures, 1U);
  EXPECT_TRUE(report.record->next_retry_after_ts.has_value());
  // A sync counts its failure in the shared settings as well as in the working copy's own record,
  // which is loaded next.
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);
  const std::optional<WorkingCopyRecord> failed = load_working_copy_record(work());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->command, "sync");
  EXPECT_EQ(failed->branch, branch());
  EXPECT_EQ(failed->failed_step, "fetch");
  EXPECT_EQ(failed->consecutive_failures, 1U);

  git_ok(work(), {"remote", "set-url", "origin", path_to_text(remote())});
  // Runs at once although the failure scheduled a later retry: a direct call does not wait for
  // that time.
  const SyncReport next = sync(work());

  expect_settled(work(), next);
  const SyncSettings stored = load_sync_settings();
  EXPECT_EQ(stored.consecutive_failures, 0U);
  EXPECT_EQ(stored.next_retry_after_ts, std::nullopt);
  // The report carries the shared settings as they were stored, not the working copy's record.
  EXPECT_EQ(next.record, stored);
  const std::optional<WorkingCopyRecord> cleared = load_working_copy_record(work());
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->result, "ok");
  EXPECT_EQ(cleared->failed_step, std::nullopt);
  EXPECT_EQ(cleared->consecutive_failures, 0U);
  EXPECT_EQ(cleared->next_retry_after_ts, std::nullopt);
}

}  // namespace
}  // namespace ozk
