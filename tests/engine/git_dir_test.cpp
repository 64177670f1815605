// Where the working copy's lock lives: the git directory of a working copy, found the way
// stuck-rebase recovery finds it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/engine/rebase_markers.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

// `dot_git`: absent (nullopt), "/" for a ".git" directory, else a ".git" file's content
// with {ROOT} standing for the temporary directory. `expected`: relative to it, or nullopt.
struct GitDirCase {
  const char* name;
  std::optional<std::string> dot_git;
  std::optional<std::string> expected;
  friend void PrintTo(const GitDirCase& c, std::ostream* os) { *os << c.name; }
};

class GitDirOf : public testing::TestWithParam<GitDirCase> {
 protected:
  test::TempDir root_;
  fs::path repo_ = root_.path() / "work";
};

TEST_P(GitDirOf, IsTheDirectoryOrWhatTheGitFileNames) {
  const GitDirCase& c = GetParam();
  fs::create_directories(repo_);
  fs::create_directories(root_.path() / "main.git/worktrees/work");
  if (c.dot_git == "/") {
    fs::create_directories(repo_ / ".git");
  } else if (c.dot_git) {
    std::string content = *c.dot_git;
    if (const auto at = content.find("{ROOT}"); at != std::string::npos)
      content.replace(at, 6, path_to_text(root_.path()));
    test::overwrite_file(repo_ / ".git", content);
  }

  const std::optional<fs::path> found = git_dir_of(repo_);

  if (!c.expected) {
    EXPECT_EQ(found, std::nullopt);
    return;
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(fs::equivalent(*found, root_.path() / *c.expected)) << *found;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GitDirOf,
    testing::Values(GitDirCase{"dot_git_directory", "/", "work/.git"},
                    GitDirCase{"absolute_gitdir_line", "gitdir: {ROOT}/main.git/worktrees/work\n",
                               "main.git/worktrees/work"},
                    GitDirCase{"relative_gitdir_line", "gitdir: ../main.git/worktrees/work\n",
                               "main.git/worktrees/work"},
                    GitDirCase{"named_directory_missing", "gitdir: ../nowhere\n", std::nullopt},
                    GitDirCase{"file_without_gitdir_line", "something else\n", std::nullopt},
                    GitDirCase{"no_dot_git", std::nullopt, std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace ozk::detail
