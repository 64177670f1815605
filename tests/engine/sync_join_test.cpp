// sync_branch joins a working copy that began on its own (git init, notes, origin added) or
// has no commit yet to origin's branch: both histories kept, both sides' files in the tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/sync_branch.hpp"
#include "sync_fixtures.hpp"
#include "sync_machines.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

class SyncJoin : public SyncMachines {
 protected:
  // A new laptop's notes directory: its own repository, origin added by hand.
  [[nodiscard]] fs::path fresh() const {
    const fs::path dir = root() / "fresh";
    fs::create_directories(dir);
    git_ok(dir, {"init", "-q"});
    git_ok(dir, {"symbolic-ref", "HEAD", "refs/heads/main"});
    git_ok(dir, {"config", "user.name", std::string(kFixtureName)});
    git_ok(dir, {"config", "user.email", std::string(kFixtureEmail)});
    git_ok(dir, {"remote", "add", "origin", path_to_text(remote())});
    return dir;
  }
};

TEST_F(SyncJoin, AWorkingCopyBegunOnItsOwnKeepsBothHistoriesAndBothSidesFiles) {
  const fs::path dir = fresh();
  overwrite_file(dir / "mine.txt", "the laptop's note\n");
  overwrite_file(dir / "notes.txt", "written on the laptop\n");
  const std::string origin_before = remote_tip();

  const SyncReport report = sync(dir);

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_EQ(git_stdout(dir, {"rev-parse", "HEAD"}), remote_tip());
  EXPECT_EQ(committed(dir, "mine.txt"), "the laptop's note\n");
  const std::string notes = committed(dir, "notes.txt");
  EXPECT_NE(notes.find("written on the laptop\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("one\ntwo\n"), std::string::npos) << notes;
  EXPECT_TRUE(git_output(dir, {"merge-base", "--is-ancestor", origin_before, "HEAD"}).success());
  EXPECT_EQ(status(dir), "");
  EXPECT_FALSE(merge_marked(dir));
}

TEST_F(SyncJoin, ABranchWithoutACommitTakesOriginsTip) {
  const fs::path dir = fresh();

  const SyncReport report = sync(dir);

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_EQ(git_stdout(dir, {"rev-parse", "HEAD"}), remote_tip());
  EXPECT_EQ(read_text_normalized(dir / "notes.txt"), "one\ntwo\n");
  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].kind, Integration::FastForward);
  EXPECT_FALSE(merge_marked(dir));
}

// An ignored file of the new laptop where origin has a note of that name is kept beside it.
TEST_F(SyncJoin, AnIgnoredFileOfABranchWithoutACommitIsKeptBeside) {
  const fs::path dir = fresh();
  overwrite_file(dir / ".git/info/exclude", "notes.txt\n");
  overwrite_file(dir / "notes.txt", "kept on the laptop\n");

  const SyncReport report = sync(dir);

  ASSERT_TRUE(report.result().has_value()) << report.result().error();
  EXPECT_EQ(read_text_normalized(dir / "notes.txt"), "one\ntwo\n");
  EXPECT_EQ(read_text_normalized(dir / "notes.local.txt"), "kept on the laptop\n");
}

}  // namespace
}  // namespace ozk::test
