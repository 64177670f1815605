#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/sync.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Changes the process's current directory for the guard's lifetime.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~CurrentDirectory() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  fs::path saved_;
};

// A ".git" file's content; {MERGE} names a git directory holding "rebase-merge" (a
// directory), {APPLY} one holding "rebase-apply" (a plain file), {CLEAN} one with neither,
// {NOT_GIT} a directory holding "rebase-merge" that is no git directory.
struct GitdirCase {
  const char* name;
  std::string content;
  bool has_rebase;
  friend void PrintTo(const GitdirCase& c, std::ostream* os) { *os << c.name; }
};

// Layout in the temporary directory, shaped like a superproject with a submodule:
//   .git/modules/sub/rebase-merge/   the submodule's git directory, stuck
//   sub/                             the working copy whose ".git" file is under test
//   merge/rebase-merge/, apply/rebase-apply, clean/, not-git/rebase-merge/
class GitdirFile : public testing::TestWithParam<GitdirCase> {
 protected:
  void SetUp() override {
    for (const char* git_dir : {".git/modules/sub", "merge", "apply", "clean"})
      test::make_git_directory(root() / git_dir);
    fs::create_directories(root() / ".git/modules/sub/rebase-merge");
    fs::create_directories(repo());
    fs::create_directories(root() / "merge/rebase-merge");
    test::overwrite_file(root() / "apply/rebase-apply", "");
    fs::create_directories(root() / "not-git/rebase-merge");
  }

  [[nodiscard]] const fs::path& root() const { return temp_.path(); }
  [[nodiscard]] fs::path repo() const { return root() / "sub"; }

  [[nodiscard]] std::string expand(std::string content) const {
    content = replace_all(std::move(content), "{MERGE}", path_to_text(root() / "merge"));
    content = replace_all(std::move(content), "{APPLY}", path_to_text(root() / "apply"));
    content = replace_all(std::move(content), "{NOT_GIT}", path_to_text(root() / "not-git"));
    return replace_all(std::move(content), "{CLEAN}", path_to_text(root() / "clean"));
  }

 private:
  test::TempDir temp_;
};

TEST_P(GitdirFile, FindsTheRebaseOfTheNamedGitDirectory) {
  test::overwrite_file(repo() / ".git", expand(GetParam().content));
  EXPECT_EQ(gitdir_file_has_rebase(repo()), GetParam().has_rebase);
}

// Read leniently, line by line, each line and its name trimmed of white space; any
// "gitdir:" line may name the stuck directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, GitdirFile,
    testing::Values(GitdirCase{"absolute", "gitdir: {MERGE}\n", true},
                    GitdirCase{"apply_marker_as_file", "gitdir: {APPLY}\n", true},
                    GitdirCase{"clean", "gitdir: {CLEAN}\n", false},
                    GitdirCase{"missing_directory", "gitdir: {CLEAN}/missing\n", false},
                    GitdirCase{"relative_to_working_copy", "gitdir: ../.git/modules/sub\n", true},
                    GitdirCase{"no_final_line_end", "gitdir: {MERGE}", true},
                    GitdirCase{"crlf", "gitdir: {MERGE}\r\n", true},
                    GitdirCase{"several_line_ends", "gitdir: {MERGE}\n\r\n\n", true},
                    GitdirCase{"nul_ends_the_path", std::string("gitdir: {MERGE}\0junk\n", 21),
                               true},
                    GitdirCase{"crlf_second_line", "gitdir: {CLEAN}\r\ngitdir: {APPLY}\r\n", true},
                    GitdirCase{"second_gitdir_line", "gitdir: {CLEAN}\ngitdir: {APPLY}\n", true},
                    GitdirCase{"blanks_around", " \t gitdir:   {MERGE} \t \n", true},
                    GitdirCase{"trailing_blank", "gitdir: {MERGE} \n", true},
                    GitdirCase{"two_blanks_after_prefix", "gitdir:  {MERGE}\n", true},
                    GitdirCase{"no_blank_after_prefix", "gitdir:{MERGE}\n", true},
                    GitdirCase{"tab_after_prefix", "gitdir:\t{MERGE}\n", true},
                    GitdirCase{"blank_lines_first", "\n  \r\n\ngitdir: {MERGE}\n", true},
                    // A stuck directory is one to look at, whether git would take it or not.
                    GitdirCase{"no_git_directory", "gitdir: {NOT_GIT}\n", true},
                    GitdirCase{"capitalised_prefix", "Gitdir: {MERGE}\n", false},
                    GitdirCase{"upper_case_prefix", "GITDIR: {MERGE}\n", false},
                    GitdirCase{"prefix_not_at_line_start", "x gitdir: {MERGE}\n", false},
                    GitdirCase{"no_gitdir_line", "{MERGE}\nworktree: {MERGE}\n", false},
                    GitdirCase{"empty_file", "", false},
                    GitdirCase{"prefix_only", "gitdir: \n", false},
                    // An empty name would make the working copy itself the git directory.
                    GitdirCase{"blank_name", "gitdir:  \n", false},
                    GitdirCase{"invalid_utf8_line_after", "gitdir: {MERGE}\n\xFF\n", false},
                    GitdirCase{"invalid_utf8_after_path", "gitdir: {MERGE}\xC3\n", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(GitdirFile, EmptyNameDoesNotMeanTheWorkingCopy) {
  fs::create_directories(repo() / "rebase-merge");
  test::overwrite_file(repo() / ".git", "gitdir:\n");
  EXPECT_FALSE(gitdir_file_has_rebase(repo()));
}

TEST_F(GitdirFile, RelativeNameIgnoresTheCurrentDirectory) {
  const auto lock = test::serial_lock();
  // From elsewhere/sub the same relative name reaches a stuck git directory; from the
  // working copy it reaches a clean one.
  test::make_git_directory(root() / "elsewhere/.git/modules/sub");
  fs::create_directories(root() / "elsewhere/.git/modules/sub/rebase-merge");
  fs::create_directories(root() / "elsewhere/sub");
  fs::remove_all(root() / ".git/modules/sub/rebase-merge");
  test::overwrite_file(repo() / ".git", "gitdir: ../.git/modules/sub\n");

  const CurrentDirectory cwd(root() / "elsewhere/sub");
  EXPECT_FALSE(gitdir_file_has_rebase(repo()));
  fs::create_directories(root() / ".git/modules/sub/rebase-apply");
  EXPECT_TRUE(gitdir_file_has_rebase(repo()));
}

TEST_F(GitdirFile, DirectoryNamedDotGitIsNotAGitdirFile) {
  fs::create_directories(repo() / ".git/rebase-merge");
  EXPECT_FALSE(gitdir_file_has_rebase(repo()));
}

TEST_F(GitdirFile, MissingDotGitIsNoRebase) {
  EXPECT_FALSE(gitdir_file_has_rebase(repo()));
  EXPECT_FALSE(gitdir_file_has_rebase(root() / "no-such-working-copy"));
}

TEST_F(GitdirFile, SymbolicLinkToAGitdirFileIsFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "the mingw-w64 C++ runtime does not implement std::filesystem::create_symlink, "
                  "and Windows symbolic links need a privilege that tests do not have";
#else
  test::overwrite_file(root() / "gitfile", expand("gitdir: {MERGE}\n"));
  fs::create_symlink(root() / "gitfile", repo() / ".git");
  EXPECT_TRUE(gitdir_file_has_rebase(repo()));
#endif
}

}  // namespace
}  // namespace ozk
