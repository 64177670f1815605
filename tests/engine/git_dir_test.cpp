// The working copy's git directory found as git finds it, from the top or from any directory
// inside: the place of the lock, the recovery and the ref reads. The git directories are
// made by hand, so these run also where there is no git.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/engine/git_dir.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

// The layouts, under the temporary directory T:
//   T/main.git/                  a repository's common directory ...
//   T/main.git/worktrees/work/   ... and a linked worktree's own git directory in it
//   T/work/a/b/                  the directories searched from
void linked_worktree(const fs::path& root, const std::string& dot_git) {
  test::make_git_directory(root / "main.git");
  const fs::path own = root / "main.git/worktrees/work";
  fs::create_directories(own);
  test::overwrite_file(own / "HEAD", "ref: refs/heads/side\n");
  test::overwrite_file(own / "commondir", "../..\n");
  test::overwrite_file(root / "work/.git", dot_git);
}

struct Layout {
  const char* name;
  void (*make)(const fs::path& root);
  const char* start;               // where the search starts, relative to T
  std::optional<std::string> top;  // the answers, relative to T; nullopt: no working copy
  std::optional<std::string> git_dir;
  std::optional<std::string> common_dir;
  RefStorage refs = RefStorage::Files;
  friend void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }
};

const Layout kLayouts[] = {
    {"dot_git_directory_from_the_top",
     [](const fs::path& root) { test::make_git_directory(root / "work/.git"); }, "work", "work",
     "work/.git", "work/.git"},
    {"dot_git_directory_from_a_subdirectory",
     [](const fs::path& root) { test::make_git_directory(root / "work/.git"); }, "work/a/b", "work",
     "work/.git", "work/.git"},
    {"absolute_gitfile_from_a_subdirectory",
     [](const fs::path& root) {
       linked_worktree(root, "gitdir: " + path_to_text(root / "main.git/worktrees/work") + "\n");
     },
     "work/a/b", "work", "main.git/worktrees/work", "main.git"},
    {"relative_gitfile_against_its_own_directory",
     [](const fs::path& root) { linked_worktree(root, "gitdir: ../main.git/worktrees/work"); },
     "work/a", "work", "main.git/worktrees/work", "main.git"},
    {"nearest_working_copy_wins",
     [](const fs::path& root) {
       test::make_git_directory(root / ".git");
       test::make_git_directory(root / "work/.git");
     },
     "work/a", "work", "work/.git", "work/.git"},
    // git passes over a ".git" directory that is no git directory ...
    {"empty_dot_git_directory_is_passed_over",
     [](const fs::path& root) {
       test::make_git_directory(root / ".git");
       fs::create_directories(root / "work/.git");
     },
     "work/a", "", ".git", ".git"},
    // ... but stops at a ".git" file that it refuses.
    {"refused_gitfile_stops_the_search",
     [](const fs::path& root) {
       test::make_git_directory(root / ".git");
       linked_worktree(root, "gitdir:../main.git/worktrees/work\n");
     },
     "work/a", std::nullopt, std::nullopt, std::nullopt},
    {"gitfile_naming_no_git_directory_stops_the_search",
     [](const fs::path& root) {
       test::make_git_directory(root / ".git");
       test::overwrite_file(root / "work/.git", "gitdir: ../nowhere\n");
     },
     "work", std::nullopt, std::nullopt, std::nullopt},
    {"bare_repository_has_no_working_copy",
     [](const fs::path& root) { test::make_git_directory(root / "work"); }, "work/a", std::nullopt,
     std::nullopt, std::nullopt},
    {"head_that_names_no_ref_is_no_git_directory",
     [](const fs::path& root) {
       test::make_git_directory(root / "work/.git");
       test::overwrite_file(root / "work/.git/HEAD", "ref: heads/main\n");
     },
     "work", std::nullopt, std::nullopt, std::nullopt},
    {"reftable_named_in_the_common_config",
     [](const fs::path& root) {
       linked_worktree(root, "gitdir: ../main.git/worktrees/work\n");
       test::overwrite_file(root / "main.git/config",
                            "[core]\n\trepositoryformatversion = 1\n[extensions]\n"
                            "\trefStorage = reftable\n");
     },
     "work", "work", "main.git/worktrees/work", "main.git", RefStorage::Other},
};

class FindWorkingCopy : public testing::TestWithParam<Layout> {
 protected:
  test::TempDir temp_;
  fs::path root_ = fs::canonical(temp_.path());
};

TEST_P(FindWorkingCopy, AnswersAsGitDoes) {
  const Layout& layout = GetParam();
  fs::create_directories(root_ / layout.start);
  layout.make(root_);

  const std::optional<GitLocation> found = find_working_copy(root_ / layout.start);

  if (!layout.top) {
    // Nothing under T; the search may still end in a working copy that holds T itself.
    EXPECT_TRUE(!found || !path_to_text(found->top).starts_with(path_to_text(root_))) << found->top;
    return;
  }
  const auto under_root = [&](const std::string& relative) {
    return relative.empty() ? root_ : (root_ / relative).lexically_normal();
  };
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->top, under_root(*layout.top));
  EXPECT_EQ(found->git_dir, under_root(*layout.git_dir));
  EXPECT_EQ(found->common_dir, under_root(*layout.common_dir));
  EXPECT_EQ(found->refs, layout.refs);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FindWorkingCopy, testing::ValuesIn(kLayouts),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(FindWorkingCopyStart, MissingDirectoryOrFileIsNoWorkingCopy) {
  const test::TempDir temp;
  test::make_git_directory(temp.path() / "work/.git");
  test::overwrite_file(temp.path() / "work/file", "");
  EXPECT_EQ(find_working_copy(temp.path() / "work/missing"), std::nullopt);
  EXPECT_EQ(find_working_copy(temp.path() / "work/file"), std::nullopt);
}

// GIT_CEILING_DIRECTORIES with {ROOT} for T and ";" for the platform's list separator; the
// search starts in T/work/a/b, and T/work holds the ".git" directory.
struct CeilingCase {
  const char* name;
  const char* ceilings;
  bool found;
  friend void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.name; }
};

class Ceiling : public testing::TestWithParam<CeilingCase> {
 protected:
  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir temp_;
  fs::path root_ = fs::canonical(temp_.path());
};

TEST_P(Ceiling, StopsTheSearchBeforeGoingUpIntoIt) {
  test::make_git_directory(root_ / "work/.git");
  fs::create_directories(root_ / "work/a/b");
  constexpr char kSeparator = fs::path::preferred_separator == '\\' ? ';' : ':';
  std::string ceilings = GetParam().ceilings;
  for (auto at = ceilings.find("{ROOT}"); at != std::string::npos; at = ceilings.find("{ROOT}"))
    ceilings.replace(at, 6, path_to_text(root_));
  std::ranges::replace(ceilings, ';', kSeparator);
  const test::ScopedEnv env("GIT_CEILING_DIRECTORIES", ceilings);

  const std::optional<GitLocation> found = find_working_copy(root_ / "work/a/b");

  ASSERT_EQ(found.has_value(), GetParam().found);
  if (found) {
    EXPECT_EQ(found->top, root_ / "work");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, Ceiling,
    testing::Values(CeilingCase{"below_the_top", "{ROOT}/work/a", false},
                    CeilingCase{"the_top_itself", "{ROOT}/work", false},
                    CeilingCase{"trailing_separator", "{ROOT}/work/a/", false},
                    CeilingCase{"the_start_itself", "{ROOT}/work/a/b", true},
                    CeilingCase{"above_the_top", "{ROOT}", true},
                    CeilingCase{"second_entry", "{ROOT}/elsewhere;{ROOT}/work/a", false},
                    CeilingCase{"after_an_empty_entry", ";{ROOT}/work/a", false},
                    CeilingCase{"relative_entry_ignored", "work/a", true},
                    CeilingCase{"empty", "", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace ozk::detail
