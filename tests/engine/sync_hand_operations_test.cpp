// sync_branch leaves alone what a person started by hand and stopped at a conflict: it fails
// naming the operation and the commands that finish or undo it, and changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/sync_branch.hpp"
#include "sync_fixtures.hpp"
#include "sync_machines.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

struct HandCase {
  const char* label;
  // Run in the working copy, where "side" and HEAD changed the second line of notes.txt
  // each their way; leaves the operation stopped at its conflict.
  std::vector<GitArgs> commands;
  const char* state;  // what git keeps meanwhile: a file of the git directory, or a ref
  HandOperation expected;
};

class SyncHandOperations : public SyncMachines, public testing::WithParamInterface<HandCase> {
 protected:
  void SetUp() override {
    SyncMachines::SetUp();
    if (IsSkipped())
      return;
    git_ok(work(), {"switch", "-q", "-c", "side"});
    commit_file(work(), "notes.txt", "one\nside two\n", "side");
    git_ok(work(), {"switch", "-q", "main"});
    commit_file(work(), "notes.txt", "one\nmain two\n", "main");
  }

  // A file of the git directory, or a ref of its store: the reftable store keeps
  // CHERRY_PICK_HEAD and REVERT_HEAD among its refs.
  [[nodiscard]] bool state_kept() const {
    const std::string state = GetParam().state;
    return fs::exists(work() / ".git" / state) ||
           git_output(work(), {"rev-parse", "--verify", "--quiet", state}).success();
  }
};

TEST_P(SyncHandOperations, AreLeftAsTheyAreAndNamedWithTheirCommands) {
  for (const GitArgs& command : GetParam().commands)
    static_cast<void>(git_output(work(), command));
  ASSERT_TRUE(state_kept()) << status(work());
  overwrite_file(work() / "notes.txt", "one\nhalf resolved\n");
  const std::string head = git_stdout(work(), {"rev-parse", "HEAD"});
  const std::string tip = remote_tip();

  const SyncReport report = sync(work());

  ASSERT_TRUE(report.failure.has_value());
  EXPECT_EQ(report.failure->step, PullStep::Preserve) << report.failure->error;
  EXPECT_EQ(report.hand_operation, GetParam().expected);
  EXPECT_TRUE(state_kept());
  EXPECT_EQ(read_text_normalized(work() / "notes.txt"), "one\nhalf resolved\n");
  EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(remote_tip(), tip);
  EXPECT_EQ(stash_list(work()), "");
  EXPECT_FALSE(report.committed.has_value());
}

HandOperation hand(std::string name, std::string finish, std::string abort) {
  return HandOperation{.name = std::move(name), .finish = std::move(finish), .abort = abort};
}

INSTANTIATE_TEST_SUITE_P(
    Stopped, SyncHandOperations,
    testing::Values(HandCase{"merge",
                             {{"merge", "-q", "--no-edit", "side"}},
                             "MERGE_HEAD",
                             hand("merge", "commit", "merge --abort")},
                    HandCase{"cherry_pick",
                             {{"cherry-pick", "side"}},
                             "CHERRY_PICK_HEAD",
                             hand("cherry-pick", "cherry-pick --continue", "cherry-pick --abort")},
                    HandCase{"revert",
                             {{"revert", "--no-edit", "side"}},
                             "REVERT_HEAD",
                             hand("revert", "revert --continue", "revert --abort")},
                    HandCase{"rebase",
                             {{"rebase", "side"}},
                             "rebase-merge",
                             hand("rebase", "rebase --continue", "rebase --abort")},
                    HandCase{"am",
                             {{"format-patch", "-q", "-1", "side", "-o", "patches"},
                              {"am", "-q", "patches/0001-side.patch"}},
                             "rebase-apply/applying",
                             hand("am", "am --continue", "am --abort")}),
    [](const testing::TestParamInfo<HandCase>& named) { return std::string(named.param.label); });

}  // namespace
}  // namespace ozk::test
