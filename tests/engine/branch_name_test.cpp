// is_valid_branch_name against a table of names, and the table against git's own verdict.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sync.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

struct NameCase {
  const char* label;
  std::string name;
  bool valid;
  // False where the library is stricter than `git check-ref-format --branch` on purpose.
  bool as_git_says = true;
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }
};

std::vector<NameCase> name_cases() {
  return {
      {"plain", "main", true},
      {"with_slash", "feature/x", true},
      {"unicode", "notizen/caf\xC3\xA9", true},
      {"at_inside", "a@b", true},
      {"at_component", "x/@", true},
      {"dash_in_later_component", "a/-b", true},
      {"head_as_component", "HEAD/x", true},
      {"lock_component", "a.lock/b", false},
      {"lock_at_end", "a.lock", false},
      {"dot_component", "a/.b", false},
      {"leading_dot", ".a", false},
      {"two_dots", "a..b", false},
      {"only_dots", "..", false},
      {"glob", "*", false},
      {"question_mark", "a?b", false},
      {"bracket", "a[b", false},
      {"colon", "a:b", false},
      {"tilde", "a~b", false},
      {"caret", "a^b", false},
      {"backslash", "a\\b", false},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"delete", "a\x7F", false},
      {"empty", "", false},
      {"line_end", "\n", false},
      {"option", "-x", false},
      {"reflog", "x@{1}", false},
      {"previous_branch", "@{-1}", false},
      {"trailing_dot", "x.", false},
      {"leading_slash", "/x", false},
      {"trailing_slash", "x/", false},
      {"double_slash", "a//b", false},
      {"head", "HEAD", false},
      // git takes "@" as a branch name, but "@" alone means HEAD to most git commands.
      {"at", "@", false, false},
      // git takes any bytes; on Windows an argument that is not UTF-8 cannot reach it intact.
      {"not_utf8", "caf\xE9", false, false},
  };
}

class BranchName : public testing::TestWithParam<NameCase> {};

TEST_P(BranchName, IsJudgedByGitsRules) {
  EXPECT_EQ(is_valid_branch_name(GetParam().name), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Names, BranchName, testing::ValuesIn(name_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.label); });

TEST(BranchNameTable, AgreesWithGit) {
  if (!test::git_available())
    GTEST_SKIP() << "git not on PATH";
  // A fresh repository: no earlier branch for "@{-1}" to name.
  const test::TempDir dir;
  test::git_ok(dir.path(), {"init", "--quiet"});
  for (const NameCase& c : name_cases()) {
    const bool git_valid =
        test::git_output(dir.path(), {"check-ref-format", "--branch", c.name}).success();
    EXPECT_EQ(git_valid, c.as_git_says ? c.valid : !c.valid) << c.label;
  }
}

}  // namespace
}  // namespace ozk
