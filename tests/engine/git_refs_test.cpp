// Refs read from a git directory's files agree with what git itself answers, for loose and
// packed refs, symbolic and detached HEADs, and the worktrees that share one common directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/engine/git_refs.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using detail::head_symbolic_ref;
using detail::read_ref;
using test::commit_file;
using test::git_ok;
using test::git_stdout;

class GitRefsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    git_ok(root(), {"init", "--quiet", "--initial-branch=main", work().string()});
    git_ok(work(), {"config", "user.email", std::string(test::kFixtureEmail)});
    git_ok(work(), {"config", "user.name", std::string(test::kFixtureName)});
    commit_file(work(), "a.txt", "a\n", "first");
  }

  [[nodiscard]] fs::path root() const { return temp_.path(); }
  [[nodiscard]] fs::path work() const { return root() / "work"; }
  [[nodiscard]] fs::path git_dir() const { return work() / ".git"; }
  [[nodiscard]] static detail::GitLocation location_of(const fs::path& dir) {
    std::optional<detail::GitLocation> location = detail::find_working_copy(dir);
    if (!location)
      throw std::runtime_error("no working copy at " + dir.string());
    return *std::move(location);
  }
  [[nodiscard]] detail::GitLocation work_location() const { return location_of(work()); }

  [[nodiscard]] static std::string rev_parse(const fs::path& dir, const std::string& rev) {
    return git_stdout(dir, {"rev-parse", "--verify", rev});
  }

 private:
  test::TempDir temp_;
};

TEST_F(GitRefsTest, LooseAndPackedRefsMatchGit) {
  const std::string first = rev_parse(work(), "HEAD");
  EXPECT_EQ(read_ref(work_location(), "HEAD"), first);
  EXPECT_EQ(read_ref(work_location(), "refs/heads/main"), first);

  git_ok(work(), {"pack-refs", "--all"});
  ASSERT_FALSE(fs::exists(git_dir() / "refs/heads/main"));
  EXPECT_EQ(read_ref(work_location(), "refs/heads/main"), first) << "from packed-refs";
  EXPECT_EQ(read_ref(work_location(), "HEAD"), first);

  // A newer loose ref wins over the packed line it replaces.
  commit_file(work(), "a.txt", "b\n", "second");
  const std::string second = rev_parse(work(), "HEAD");
  ASSERT_NE(second, first);
  EXPECT_EQ(read_ref(work_location(), "refs/heads/main"), second);
  EXPECT_EQ(head_symbolic_ref(work_location()), "refs/heads/main");
}

TEST_F(GitRefsTest, StashDetachedHeadAndUnbornBranch) {
  EXPECT_EQ(read_ref(work_location(), "refs/stash"), std::nullopt);
  test::overwrite_file(work() / "a.txt", "changed\n");
  git_ok(work(), {"stash"});
  EXPECT_EQ(read_ref(work_location(), "refs/stash"), rev_parse(work(), "refs/stash"));

  git_ok(work(), {"checkout", "--quiet", "--detach"});
  EXPECT_EQ(head_symbolic_ref(work_location()), std::nullopt);
  EXPECT_EQ(read_ref(work_location(), "HEAD"), rev_parse(work(), "HEAD"));

  git_ok(work(), {"checkout", "--quiet", "--orphan", "fresh"});
  EXPECT_EQ(head_symbolic_ref(work_location()), "refs/heads/fresh");
  EXPECT_EQ(read_ref(work_location(), "HEAD"), std::nullopt) << "a branch without commits";
}

// Read from the files and asked of git (as for reftable), a detached HEAD is told apart
// from one that cannot be read, which is no reason to warn of a detached HEAD.
TEST_F(GitRefsTest, ReadHeadTellsADetachedHeadFromAnUnreadableOne) {
  // The files hold HEAD only where git keeps refs in them; git answers for any store.
  for (const detail::RefStorage storage : {work_location().refs, detail::RefStorage::Other}) {
    SCOPED_TRACE(storage == detail::RefStorage::Files ? "files" : "git");
    git_ok(work(), {"checkout", "--quiet", "main"});
    detail::GitLocation location = work_location();
    location.refs = storage;
    const detail::HeadRef on_branch = detail::read_head(location);
    EXPECT_EQ(on_branch.ref, "refs/heads/main");
    EXPECT_FALSE(on_branch.detached);

    git_ok(work(), {"checkout", "--quiet", "--detach"});
    const detail::HeadRef detached = detail::read_head(location);
    EXPECT_EQ(detached.ref, std::nullopt);
    EXPECT_TRUE(detached.detached);
  }

  detail::GitLocation asked = work_location();
  asked.refs = detail::RefStorage::Other;
  const test::ScopedEnv elsewhere("GIT_DIR", path_to_text(root() / "no-such-git-dir"));
  const detail::HeadRef unread = detail::read_head(asked);
  EXPECT_EQ(unread.ref, std::nullopt);
  EXPECT_FALSE(unread.detached) << "git could not look";
}

TEST_F(GitRefsTest, LinkedWorktreeKeepsItsHeadAndSharesBranches) {
  const fs::path linked = root() / "linked";
  git_ok(work(), {"worktree", "add", "--quiet", "-b", "side", linked.string()});
  commit_file(linked, "b.txt", "b\n", "on side");
  const fs::path linked_git_dir = fs::path(git_stdout(linked, {"rev-parse", "--absolute-git-dir"}));
  ASSERT_NE(linked_git_dir, git_dir());

  EXPECT_EQ(head_symbolic_ref(location_of(linked)), "refs/heads/side");
  EXPECT_EQ(read_ref(location_of(linked), "HEAD"), rev_parse(linked, "HEAD"));
  EXPECT_EQ(read_ref(location_of(linked), "refs/heads/main"), rev_parse(work(), "main"));
  EXPECT_EQ(read_ref(work_location(), "refs/heads/side"), rev_parse(work(), "side"));
  EXPECT_EQ(head_symbolic_ref(work_location()), "refs/heads/main");
}

TEST_F(GitRefsTest, NamesThatAreNoRefsGiveNothing) {
  test::overwrite_file(root() / "outside", rev_parse(work(), "HEAD") + "\n");
  for (const std::string name : {"", "refs/heads/nosuch", "../../outside", "/etc/passwd",
                                 "refs/heads/..", "refs\\heads\\main"}) {
    EXPECT_EQ(read_ref(work_location(), name), std::nullopt) << name;
  }
  if (!test::refs_are_files(work()))
    return;  // the rest is about loose ref files
  // A symbolic ref that points at itself ends instead of looping.
  test::overwrite_file(git_dir() / "refs/heads/loop", "ref: refs/heads/loop\n");
  EXPECT_EQ(read_ref(work_location(), "refs/heads/loop"), std::nullopt);
  // A loose ref whose content is no id.
  test::overwrite_file(git_dir() / "refs/heads/junk", "not an id\n");
  EXPECT_EQ(read_ref(work_location(), "refs/heads/junk"), std::nullopt);
}

}  // namespace
}  // namespace ozk
