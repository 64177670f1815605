// run_git's options that the sync's merge needs: variables added to git's environment, and
// exit codes besides 0 whose output counts. The fake git (rules from FAKE_GIT_RULES) shows
// which environment it got.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "fake_git_env.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;

class GitRunOptionsTest : public testing::Test {
 protected:
  // Declared before fake_, so the lock is taken before the fake's environment is set up and
  // released only after that is torn down: members are destroyed in reverse order.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::FakeGitEnv fake_{std::nullopt, std::nullopt, "status:stdout=inherited rules"};
};

TEST_F(GitRunOptionsTest, AnAddedVariableReplacesTheInheritedOneOfTheSameName) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    GitResult expected;
  };
  // The last case shows that the list adds to the inherited environment: if it took that
  // environment's place, FAKE_GIT_RULES would be lost and the output would differ.
  const Case cases[] = {
      {"none added", {}, "inherited rules"},
      {"replaced", {"FAKE_GIT_RULES=status:stdout=added rules"}, "added rules"},
      {"another beside", {"OZK_UNRELATED=1"}, "inherited rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_git({"status"}, std::nullopt, 10s, GitRunOptions{.environment = c.environment}),
              c.expected);
  }
}

TEST_F(GitRunOptionsTest, AnAcceptedExitCodeKeepsTheOutputAndOthersStayFailures) {
  fake_.set_rules("merge-tree:stdout=tree\\n,stderr=conflicts\\n,exit=1;var:exit=2");
  // Accepted output is trimmed as on exit 0: "tree\n" comes back as "tree", and the text on
  // standard error is dropped.
  EXPECT_EQ(run_git({"merge-tree"}, std::nullopt, 10s, GitRunOptions{.accepted_exit_codes = {1}}),
            "tree");
  EXPECT_EQ(run_git({"merge-tree"}, std::nullopt, 10s, GitRunOptions{}),
            GitResult(std::unexpected(GitError(Nonzero{"conflicts\n"}))));
  // Accepting 1 does not let 2 through; the var rule sets no stderr, so the error's text is empty.
  EXPECT_EQ(run_git({"var"}, std::nullopt, 10s, GitRunOptions{.accepted_exit_codes = {1}}),
            GitResult(std::unexpected(GitError(Nonzero{""}))));
}

}  // namespace
}  // namespace ozk
