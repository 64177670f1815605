// The files that editors and file managers leave beside notes stay on the machine that
// made them; repositories of their own inside the notes are left out with a warning.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/editor_files.hpp"
#include "common/sync_branch.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::git_stdout;

// Names that must match stand beside near misses that must not: "#notes.md#" needs its closing
// "#", so "#notes.md" is a note; "~$report.docx" is listed but "~notes.md" is not; and ".swp"
// counts at the end of a name, not in the middle as in "notes.md.swp.md".
TEST(EditorFiles, TheListMatchesEditorFilesAndNotNotes) {
  struct Case {
    std::string_view name;
    bool listed;
  };
  const Case cases[] = {
      {".notes.md.swp", true},    {".notes.md.swo", true},    {"notes.md.swp", true},
      {"notes.md~", true},        {"#notes.md#", true},       {".#notes.md", true},
      {".~lock.plan.odt#", true}, {"~$report.docx", true},    {".DS_Store", true},
      {"._notes.md", true},       {"Thumbs.db", true},        {"thumbs.db", true},
      {"desktop.ini", true},      {"Desktop.ini", true},      {".goutputstream-AB12CD", true},
      {"notes.md", false},        {"swap.md", false},         {"~notes.md", false},
      {"a~b.md", false},          {"#notes.md", false},       {"draft.tmp", false},
      {".gitignore", false},      {"notes.md.swp.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::is_editor_file(c.name), c.listed);
  }
}

// Tests change files in work(), sync, and then judge the result mostly by what reached the bare
// remote. A test that needs a second machine clones other() itself.
class SyncEditorFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    test::init_bare_repo(remote());
    test::clone_repo(remote(), work());
    // This commit is pushed below so that the remote branch exists before the first sync, and so
    // that a later clone into other() shares a base with work(). The branch name is read back from
    // the clone because git's default differs between machines.
    test::commit_file(work(), "notes.md", "# notes\n", "first");
    branch_ = test::current_branch(work());
    git_ok(work(), {"push", "-q", "origin", branch_});
  }

  [[nodiscard]] fs::path remote() const { return workspace_.root() / "remote.git"; }
  [[nodiscard]] fs::path work() const { return workspace_.root() / "work"; }
  [[nodiscard]] fs::path other() const { return workspace_.root() / "other"; }

  SyncReport sync(const fs::path& dir) {
    SyncOptions options;
    options.host_name = "laptop-a";
    SyncReport report = sync_branch(branch_, dir, options);
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value, which a function
    // returning a SyncReport can't do. The error text is evaluated only when the check fails.
    EXPECT_TRUE(report.result().has_value()) << report.result().error();
    return report;
  }

  void write(std::string_view file, std::string_view content) const {
    fs::create_directories((work() / file).parent_path());
    test::overwrite_file(work() / file, content);
  }

  // Lists the remote's branch rather than the local index, so a name appears only once it has been
  // both committed and pushed. "-r" gives files in folders by their full path, in git's sorted
  // order.
  [[nodiscard]] std::string tracked() const {
    return git_stdout(remote(), {"ls-tree", "-r", "--name-only", "refs/heads/" + branch_});
  }

  std::string branch_ = "main";

 private:
  test::TestWorkspace workspace_;
};

TEST_F(SyncEditorFiles, EditorFilesAreNeverCommittedAndStayInPlace) {
  const std::vector<std::string> editor_files = {
      ".notes.md.swp",   "notes.md~",       "#notes.md#",      "ideas/.today.md.swo",
      "ideas/.DS_Store", "ideas/Thumbs.db", ".~lock.plan.odt#"};
  for (const std::string& file : editor_files)
    write(file, "editor's\n");
  // The one ordinary change: a count of 1 in the commit shows that none of the editor files beside
  // it was taken.
  write("ideas/today.md", "a note\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.committed.has_value());
  EXPECT_EQ(report.committed->files, 1U);
  EXPECT_EQ(tracked(), "ideas/today.md\nnotes.md");
  for (const std::string& file : editor_files)
    EXPECT_TRUE(fs::exists(work() / file)) << file;

  // With nothing else changed there is nothing to commit.
  write("notes.md~", "a newer backup\n");
  EXPECT_FALSE(sync(work()).committed.has_value());
}

#ifndef _WIN32
TEST_F(SyncEditorFiles, AnEmacsLockLinkIsNotCommitted) {
  // The link's target is text, not a file, so the link dangles; creating it needs no existing
  // target.
  fs::create_symlink("me@laptop.1234:1700000000", work() / ".#notes.md");
  write("notes.md", "# notes\nmore\n");

  sync(work());

  EXPECT_EQ(tracked(), "notes.md");
}
#endif

// The person's own rules keep working, and a file of the list that the repository tracks
// is synced like any other.
TEST_F(SyncEditorFiles, ATrackedEditorFileIsSyncedAndThePersonsRulesAreLeftAlone) {
  write(".gitignore", "*.log\n");
  write("keep.swp", "tracked on purpose\n");
  git_ok(work(), {"add", ".gitignore", "keep.swp"});
  git_ok(work(), {"commit", "-qm", "by hand"});
  // Taken before the sync, so that the comparison at the end would show any rule the sync had left
  // in the repository's own exclude file.
  const std::string exclude_before = test::read_text_normalized(work() / ".git/info/exclude");
  write("keep.swp", "tracked on purpose, changed\n");
  write("debug.log", "ignored\n");

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.committed.has_value());
  EXPECT_EQ(git_stdout(remote(), {"show", "refs/heads/" + branch_ + ":keep.swp"}),
            "tracked on purpose, changed");
  EXPECT_EQ(tracked(), ".gitignore\nkeep.swp\nnotes.md");
  EXPECT_EQ(test::read_text_normalized(work() / ".gitignore"), "*.log\n");
  EXPECT_EQ(test::read_text_normalized(work() / ".git/info/exclude"), exclude_before);
}

// A merge that settles a conflict stages what it settled, not the editor files beside it.
TEST_F(SyncEditorFiles, AMergeCommitsNoEditorFile) {
  // Cloned before work() changes, then pushed first: both sides rewrite the same line from the
  // same base, so the sync has to merge and meets a conflict while the swap file lies there.
  test::clone_repo(remote(), other());
  test::commit_file(other(), "notes.md", "# there\n", "there");
  git_ok(other(), {"push", "-q", "origin", branch_});
  write("notes.md", "# here\n");
  write(".notes.md.swp", "vim's\n");

  const SyncReport report = sync(work());

  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].both_changed.size(), 1U);
  EXPECT_EQ(tracked(), "notes.md");
  EXPECT_TRUE(fs::exists(work() / ".notes.md.swp"));
}

// A repository of its own inside the notes would be committed as a link to a commit that
// no other machine has: it is left out and named.
TEST_F(SyncEditorFiles, ARepositoryInsideTheNotesIsLeftOutAndNamed) {
  fs::create_directories(work() / "projects/site");
  git_ok(work() / "projects/site", {"init", "-q"});
  test::commit_file(work() / "projects/site", "index.html", "<p>\n", "site");
  // A repository without a commit is a separate case, because git add fails on one instead of
  // recording a link.
  fs::create_directories(work() / "empty");
  git_ok(work() / "empty", {"init", "-q"});
  // Sits next to projects/site, so its arrival on the remote shows that only the inner repository
  // is skipped, not the folder around it.
  write("projects/plan.md", "plan\n");

  const SyncReport report = sync(work());

  const std::vector<std::string> repositories = {"empty/", "projects/site/"};
  EXPECT_EQ(report.repositories_left_out, repositories);
  EXPECT_EQ(report.repositories_to_name, repositories);
  EXPECT_EQ(tracked(), "notes.md\nprojects/plan.md");
  // tracked() prints names only; the index also shows the mode, and 160000 is the one git gives to
  // a link to a commit.
  EXPECT_EQ(git_stdout(work(), {"ls-files", "--stage", "projects"}).find("160000"),
            std::string::npos);

  // Named once a day, as a file in conflict is.
  write("projects/plan.md", "plan\nmore\n");
  // The second sync follows at once: the repositories are still reported as left out, but no
  // longer among those to name.
  const SyncReport next = sync(work());
  EXPECT_EQ(next.repositories_left_out, repositories);
  EXPECT_TRUE(next.repositories_to_name.empty());
}

}  // namespace
}  // namespace ozk
