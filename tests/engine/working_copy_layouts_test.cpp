// The resolver and the ref reads answer as git itself does, on repositories that a current
// git makes: files and reftable ref stores, SHA-1 and SHA-256 object ids, searched from the
// top and from subdirectories, linked worktrees, ".git" files as git writes them and
// spellings that git refuses, a branch alias, a HEAD stored as a symbolic link, packed refs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/engine/git_dir.hpp"
#include "common/engine/git_refs.hpp"
#include "common/text.hpp"
#include "current_git.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;

// T/work is a repository with one commit on "main" and a tracked directory a/b; T/sep.git
// the git directory of T/split, whose ".git" file the layouts rewrite.
struct Repos {
  fs::path root;
  [[nodiscard]] fs::path work() const { return root / "work"; }
  [[nodiscard]] fs::path split() const { return root / "split"; }
  [[nodiscard]] std::string sep() const { return path_to_text(root / "sep.git"); }
};

// One arrangement of the repositories: `make` changes what SetUp built, then the test asks both
// sides from `start`. `name` becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct Layout {
  const char* name;
  void (*make)(const Repos& repos);
  const char* start;  // where the resolver and git start, relative to T
};

void nothing(const Repos& /*repos*/) {}

// Replaces the whole ".git" of T/split, which can be written as a file only because SetUp put that
// repository's git directory elsewhere.
void gitfile(const Repos& repos, const std::string& content) {
  test::overwrite_file(repos.split() / ".git", content);
}

const Layout kLayouts[] = {
    {"top", nothing, "work"},
    {"subdirectory", nothing, "work/a/b"},
    {"stash_entry",
     [](const Repos& r) {
       // The edit comes first because git stores no stash entry, and so no refs/stash, when there
       // is nothing to stash.
       test::overwrite_file(r.work() / "a/b/file.txt", "changed\n");
       git_ok(r.work(), {"stash", "-q"});
     },
     "work/a"},
    {"linked_worktree",
     [](const Repos& r) {
       git_ok(r.work(), {"worktree", "add", "-q", "-b", "side", path_to_text(r.root / "linked")});
     },
     "linked/a/b"},
    {"alias_of_a_branch",
     [](const Repos& r) {
       // HEAD then reaches the commit through two symbolic refs, HEAD to alias and alias to main.
       git_ok(r.work(), {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
       git_ok(r.work(), {"checkout", "-q", "alias"});
     },
     "work/a"},
    {"symbolic_link_head",
     [](const Repos& r) {
       git_ok(r.work(), {"-c", "core.preferSymlinkRefs=true", "checkout", "-q", "-b", "side"});
     },
     "work"},
    {"packed_refs_under_a_symbolic_link_head",
     [](const Repos& r) {
       git_ok(r.work(), {"-c", "core.preferSymlinkRefs=true", "checkout", "-q", "-b", "side"});
       // Packing removes the loose branch files, so on the files store the link that is HEAD
       // points at a file that is gone, though the branch still resolves through packed-refs.
       git_ok(r.work(), {"pack-refs", "--all"});
     },
     "work/a"},
    {"detached_head",
     [](const Repos& r) {
       git_ok(r.work(), {"checkout", "-q", "--detach"});
     },
     "work"},
    {"unborn_branch",
     [](const Repos& r) {
       // HEAD names a branch that has no commit yet: git still prints the branch name but cannot
       // verify HEAD, while refs/heads/main goes on resolving.
       git_ok(r.work(), {"checkout", "-q", "--orphan", "fresh"});
     },
     "work"},
    {"gitfile_as_git_writes_it", nothing, "split/a"},
    {"gitfile_relative", [](const Repos& r) { gitfile(r, "gitdir: ../sep.git\n"); }, "split/a"},
    {"gitfile_crlf_no_final_line_end",
     [](const Repos& r) { gitfile(r, "gitdir: " + r.sep() + "\r\n\r\n"); }, "split"},
    {"gitfile_without_blank", [](const Repos& r) { gitfile(r, "gitdir:" + r.sep() + "\n"); },
     "split/a"},
    {"gitfile_trailing_blank", [](const Repos& r) { gitfile(r, "gitdir: " + r.sep() + " \n"); },
     "split"},
    {"gitfile_second_line",
     [](const Repos& r) { gitfile(r, "gitdir: " + r.sep() + "\ngitdir: " + r.sep() + "\n"); },
     "split"},
    {"gitfile_capitalised", [](const Repos& r) { gitfile(r, "Gitdir: " + r.sep() + "\n"); },
     "split"},
};

struct Store {
  const char* ref_format;
  const char* object_format;
};

const Store kStores[] = {
    {"files", "sha1"}, {"files", "sha256"}, {"reftable", "sha1"}, {"reftable", "sha256"}};

class WorkingCopyLayout : public testing::TestWithParam<std::tuple<Store, Layout>> {
 protected:
  void SetUp() override {
    prefix_ = test::current_git_prefix();
    if (!prefix_)
      GTEST_SKIP() << "no git 2.45 or later: set OZK_CURRENT_GIT_PREFIX, or build one into "
                      "~/.cache/ozk/git-2.47.3";
    // This has to precede the first git command below, and being a member it lasts through the
    // test body too.
    on_path_.emplace(*prefix_);
    const Store& store = std::get<0>(GetParam());
    for (const fs::path& dir : {repos_.work(), repos_.split()}) {
      std::vector<std::string> init = {"init", "-q", "--initial-branch=main",
                                       std::string("--ref-format=") + store.ref_format,
                                       std::string("--object-format=") + store.object_format};
      if (dir == repos_.split())
        init.push_back("--separate-git-dir=" + repos_.sep());
      init.push_back(path_to_text(dir));
      git_ok(repos_.root, init);
      fs::create_directories(dir / "a/b");
      commit_file(dir, "a/b/file.txt", "one\n", "first");
    }
  }

  // git's answer in `dir`, or nullopt when it fails.
  static std::optional<std::string> git_says(const fs::path& dir, const test::GitArgs& args) {
    // Failure and empty output stay apart: a detached HEAD makes "branch --show-current" succeed
    // with nothing to print, which gives "" and not nullopt.
    const test::FixtureOutput output = test::git_output(dir, args);
    if (!output.success())
      return std::nullopt;
    return std::string(trim_white_space(output.stdout_bytes));
  }

  // git may print a path relative to the directory it ran in, so "../../.git" said in T/work/a/b
  // becomes T/work/.git. The path must exist, or canonical throws.
  static fs::path real(const fs::path& dir, const std::string& named) {
    return fs::canonical(fs::path(named).is_absolute() ? fs::path(named) : dir / named);
  }

  // Members are built in this order and destroyed in reverse, so the lock is taken before the
  // directory and PATH are touched and is let go after both are restored.
  std::unique_lock<std::mutex> serial_ = test::serial_lock();
  test::TempDir temp_;
  // Canonical, so that a symbolic link in the temporary directory's own path cannot make equal
  // places compare as different.
  Repos repos_{fs::canonical(temp_.path())};
  std::optional<fs::path> prefix_;
  std::optional<test::ScopedGitOnPath> on_path_;
};

TEST_P(WorkingCopyLayout, ResolverAndRefsAnswerAsGit) {
  const Layout& layout = std::get<1>(GetParam());
  layout.make(repos_);
  const fs::path start = repos_.root / layout.start;
  // Only after `make`: "git worktree add" refuses a target directory that already has something in
  // it, as T/linked would with a/b inside.
  fs::create_directories(start);

  const std::optional<detail::GitLocation> found = detail::find_working_copy(start);
  const std::optional<std::string> top = git_says(start, {"rev-parse", "--show-toplevel"});
  if (!top) {
    // When git refuses the layout, the resolver must find nothing within T. A working copy found
    // above T is accepted, since the temporary directory may itself lie in one.
    EXPECT_TRUE(!found || !path_to_text(found->top).starts_with(path_to_text(repos_.root)))
        << "git finds no working copy, the resolver " << found->top;
    return;
  }
  // Stops the test here on failure, because every check below dereferences `found`.
  ASSERT_TRUE(found.has_value()) << "git finds " << *top;
  EXPECT_EQ(found->top, real(start, *top));
  EXPECT_EQ(found->git_dir, real(start, *git_says(start, {"rev-parse", "--absolute-git-dir"})));
  EXPECT_EQ(found->common_dir, real(start, *git_says(start, {"rev-parse", "--git-common-dir"})));
  const bool files = git_says(start, {"rev-parse", "--show-ref-format"}) == "files";
  EXPECT_EQ(found->refs, files ? detail::RefStorage::Files : detail::RefStorage::Other);

  const std::optional<std::string> head = detail::head_symbolic_ref(*found);
  // With no symbolic HEAD the left side is "", matching git's empty answer for a detached HEAD. A
  // failed git command gives nullopt, which never equals "".
  EXPECT_EQ(head ? detail::branch_of_ref(*head).value_or("") : "",
            git_says(start, {"branch", "--show-current"}));
  // Both sides are optionals, so a ref that neither finds, such as refs/stash where nothing was
  // stashed, counts as agreement.
  for (const std::string refname : {"HEAD", "refs/stash", "refs/heads/main"}) {
    EXPECT_EQ(detail::read_ref(*found, refname),
              git_says(start, {"rev-parse", "--verify", "--quiet", refname}))
        << refname;
  }
}

// Each layout runs on each store, 4 times 16 cases, named like "files_sha1_top".
INSTANTIATE_TEST_SUITE_P(Repositories, WorkingCopyLayout,
                         testing::Combine(testing::ValuesIn(kStores), testing::ValuesIn(kLayouts)),
                         [](const auto& test_case) {
                           const Store& store = std::get<0>(test_case.param);
                           return std::string(store.ref_format) + "_" + store.object_format + "_" +
                                  std::get<1>(test_case.param).name;
                         });

}  // namespace
}  // namespace ozk
