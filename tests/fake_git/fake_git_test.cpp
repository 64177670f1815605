// The fake git's rules, as the tests of the sync engine and the fixtures use them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

using namespace std::chrono_literals;

// The fake git first on PATH; FAKE_GIT_REAL names the real one where there is one.
class FakeGit : public testing::Test {
 protected:
  static GitResult git(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = 10s) {
    // No input is passed, so the outcome rests on the arguments, the environment and the limit
    // alone.
    return run_git(args, std::nullopt, limit);
  }

  // Declared first, so it is held before the members below are built and released only after they
  // are destroyed: the environment belongs to the whole process.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  test::FakeGitEnv fake_;
  test::TempDir temp_;
};

// The expected failure carries git's stderr text but no exit status, so cases with exit=1 and
// exit=129 differ only in that text, which must match to its last line end.
GitResult nonzero(std::string stderr_text) {
  return std::unexpected(GitError(Nonzero{std::move(stderr_text)}));
}

struct RuleCase {
  const char* name;
  std::string rules;
  std::vector<std::string> args;
  GitResult expected;
  // A guard for rules that answer at once; only the sleeping rule sets its own, far below its
  // sleep.
  std::chrono::milliseconds limit = 10s;
  friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

class FakeGitRules : public FakeGit, public testing::WithParamInterface<RuleCase> {
 protected:
  // A member of the derived class: set once the base holds the lock, and destroyed before the base
  // lets go of it.
  test::ScopedEnv rules_{"FAKE_GIT_RULES", GetParam().rules};
};

TEST_P(FakeGitRules, AnswersAsTheRuleSays) {
  EXPECT_EQ(git(GetParam().args, GetParam().limit), GetParam().expected);
}

// Rules are split at ';' or a line end and tried in their own order, not that of the arguments:
// with "-c user.name=x fetch" the fetch rule answers because it is listed first. In "-C rebase
// status" the word rebase is the value of -C, so '*' answers "other". A doubled backslash here
// reaches the fake as one, for it to decode: a\;b\,c\x21 gives "a;b,c!". The stash answer " saved
// \n" arrives as "saved" because run_git trims output on success.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeGitRules,
    testing::Values(
        RuleCase{"failing_rebase",
                 "rebase:stderr=error: could not apply 1234abc\\n,exit=1",
                 {"-C", "/some/repo", "rebase", "origin/main"},
                 nonzero("error: could not apply 1234abc\n")},
        RuleCase{"rejected_option",
                 "--initial-branch:stderr=error: unknown option `initial-branch'\\n,exit=129",
                 {"init", "--initial-branch=main", "repo"},
                 nonzero("error: unknown option `initial-branch'\n")},
        RuleCase{"first_matching_rule_wins",
                 "fetch:stderr=fetch,exit=2;-c:stderr=option,exit=3\n*:stdout=any",
                 {"-c", "user.name=x", "fetch", "origin"},
                 nonzero("fetch")},
        RuleCase{"option_values_are_not_subcommands",
                 "rebase:exit=1;*:stdout=other",
                 {"-C", "rebase", "status"},
                 "other"},
        RuleCase{"escaped_separators", "*:stdout=a\\;b\\,c\\x21", {"status"}, "a;b,c!"},
        RuleCase{"rule_without_exit_succeeds", "stash:stdout= saved \\n", {"stash"}, "saved"},
        RuleCase{"sleeping_rebase_times_out",
                 "rebase:sleep=20000",
                 {"rebase"},
                 std::unexpected(GitError(Timeout{})),
                 300ms}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(FakeGit, HandsUnmatchedInvocationsToTheRealGit) {
  if (!fake_.has_real_git()) {
    GTEST_SKIP() << "no git on PATH";
  }
  // Two ways to the real git: --version matches a rule that ends in "real", while the status call
  // below matches neither rule.
  const test::ScopedEnv rules("FAKE_GIT_RULES", "rebase:exit=1;--version:sleep=10,real");
  const GitResult version = git({"--version"});
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_TRUE(version->starts_with("git version")) << *version;
  // The temporary directory must not lie inside a repository, or status would succeed.
  const GitResult status = git({"-C", path_to_text(temp_.path()), "status"});
  ASSERT_FALSE(status.has_value());
  ASSERT_TRUE(status.error().is<Nonzero>()) << status.error();
  EXPECT_NE(status.error().get_if<Nonzero>()->stderr_text.find("not a git repository"),
            std::string::npos)
      << status.error();
}

TEST_F(FakeGit, WithoutTheRealGitAnUnmatchedInvocationFails) {
  const test::ScopedEnv no_real("FAKE_GIT_REAL", std::nullopt);
  const test::ScopedEnv rules("FAKE_GIT_RULES", "rebase:exit=0");
  EXPECT_EQ(git({"fetch", "origin"}),
            nonzero("fake git: no rule ends this invocation and FAKE_GIT_REAL is unset\n"));
}

TEST_F(FakeGit, LogsEachInvocation) {
  const std::filesystem::path log = temp_.path() / "log";
  const test::ScopedEnv log_env("FAKE_GIT_LOG", path_to_text(log));
  const test::ScopedEnv rules("FAKE_GIT_RULES", "*:exit=0");
  ASSERT_TRUE(git({"-C", "/r", "fetch", "origin", "main"}));
  ASSERT_TRUE(git({"commit", "-m", "say \"hi\"\n"}));
  std::ifstream in(log);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += line + '\n';
  }
  // The line end inside the commit message is logged as a backslash and an n, which keeps each
  // invocation on one line.
  EXPECT_EQ(text,
            "\"-C\" \"/r\" \"fetch\" \"origin\" \"main\"\n"
            "\"commit\" \"-m\" \"say \\\"hi\\\"\\n\"\n");
}

}  // namespace
}  // namespace ozk
