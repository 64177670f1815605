// A pull that git's index lock stops: the error that pull_branch returns names the file, in a
// plain pull (the stash fails) and after a stopped rebase (the save of its work fails).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "common/sync.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;

class PullIndexLock : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    fs::create_directories(root() / "home");
    branch_ = test::make_remote_and_clones(root() / "remote.git", seed(), work(), "one\n").branch;
  }

  [[nodiscard]] const fs::path& root() const { return temp_.path(); }
  [[nodiscard]] fs::path seed() const { return root() / "seed"; }
  [[nodiscard]] fs::path work() const { return root() / "work"; }
  [[nodiscard]] fs::path lock() const { return work() / ".git" / "index.lock"; }

  // A local edit of notes.txt, which origin deletes: the rebase stops on it.
  void stop_a_rebase() {
    test::commit_file(work(), "notes.txt", "mine\n", "mine");
    test::git_ok(seed(), {"rm", "-q", "notes.txt"});
    test::commit_file(seed(), "other.txt", "other\n", "delete notes");
    test::git_ok(seed(), {"push", "-q", "origin", branch_});
    ASSERT_FALSE(pull_branch(branch_, work()).has_value());
    ASSERT_TRUE(fs::exists(work() / ".git" / "rebase-merge"));
  }

  void expect_error_names_the_lock(const std::expected<void, GitError>& pulled) const {
    ASSERT_FALSE(pulled.has_value());
    const auto* nonzero = pulled.error().get_if<Nonzero>();
    ASSERT_NE(nonzero, nullptr) << pulled.error();
    EXPECT_NE(nonzero->stderr_text.find(path_to_text(lock()) + " exists"), std::string::npos)
        << nonzero->stderr_text;
  }

  std::string branch_;

 private:
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::TempDir temp_;
  test::HomeOverride home_override_{root() / "home"};
};

TEST_F(PullIndexLock, AtTheStash) {
  test::overwrite_file(work() / "notes.txt", "edited\n");
  test::overwrite_file(lock(), "");

  expect_error_names_the_lock(pull_branch(branch_, work()));
}

TEST_F(PullIndexLock, AtTheSaveOfAStoppedRebase) {
  stop_a_rebase();
  test::overwrite_file(lock(), "");

  expect_error_names_the_lock(pull_branch(branch_, work()));
}

}  // namespace
}  // namespace ozk
