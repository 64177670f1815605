#pragma once

// Two machines and their remote for tests of sync_branch: a bare remote, the other machine's
// clone (which git alone drives) and the working copy under test. On POSIX, a git wrapper
// first on PATH can stand in for a person who types while the sync runs: before each
// `git diff-tree` (or another command) it runs a shell command, after the sync's commit and
// fetch.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {

class SyncMachines : public testing::Test {
 protected:
  void SetUp() override {
    if (!git_available())
      GTEST_SKIP() << "git not on PATH";
    ASSERT_EQ(make_remote_and_clones(remote(), other(), work(), "one\ntwo\n").branch, "main");
  }

  [[nodiscard]] const std::filesystem::path& root() const { return workspace_.root(); }
  [[nodiscard]] std::filesystem::path remote() const { return root() / "remote.git"; }
  [[nodiscard]] std::filesystem::path other() const { return root() / "other"; }
  [[nodiscard]] std::filesystem::path work() const { return root() / "work"; }

  SyncReport sync(const std::filesystem::path& dir) {
    SyncOptions options;
    options.host_name = "laptop-a";
    options.time = "2026-03-02T14:03:05Z";
    return sync_branch("main", dir, options);
  }

  // `command` runs through sh before every `git <before>` of the sync, in the directory of
  // the sync's working copy; by default just before the sync writes origin's files into the
  // working tree, after its commit and its merge.
  SyncReport sync_typing(const std::filesystem::path& dir, std::string_view command,
                         std::string_view before = "diff-tree") {
    const std::filesystem::path wrapper_dir = root() / "wrapper";
    std::filesystem::create_directories(wrapper_dir);
    overwrite_file(
        wrapper_dir / "git",
        "#!/bin/sh\nfor word in \"$@\"; do\n"
        "  [ \"$word\" = \"$OZK_TEST_TYPED_BEFORE\" ] && (cd \"$OZK_TEST_TYPED_IN\" && sh -c "
        "\"$OZK_TEST_TYPING\")\n"
        "done\nexec \"$OZK_TEST_REAL_GIT\" \"$@\"\n");
    std::filesystem::permissions(wrapper_dir / "git", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    const std::optional<std::filesystem::path> real = find_on_path("git");
    const ScopedEnv real_git("OZK_TEST_REAL_GIT", path_to_text(real.value_or("git")));
    const ScopedEnv typing("OZK_TEST_TYPING", command);
    const ScopedEnv typed_before("OZK_TEST_TYPED_BEFORE", before);
    const ScopedEnv typed_in("OZK_TEST_TYPED_IN", path_to_text(dir));
    const ScopedEnv path("PATH", path_to_text(wrapper_dir) + ":" + get_env("PATH").value_or(""));
    return sync(dir);
  }

  void push_from_other(std::string_view file, std::string_view content) {
    std::filesystem::create_directories((other() / file).parent_path());
    commit_file(other(), file, content, "from the other machine");
    git_ok(other(), {"push", "-q", "origin", "HEAD:refs/heads/main"});
  }

  [[nodiscard]] std::string remote_tip() const {
    return git_stdout(remote(), {"rev-parse", "refs/heads/main"});
  }
  [[nodiscard]] static std::string committed(const std::filesystem::path& dir,
                                             std::string_view file) {
    return normalize_line_ends(git_output(dir, {"show", "HEAD:" + std::string(file)}).stdout_bytes);
  }
  [[nodiscard]] static std::string status(const std::filesystem::path& dir) {
    return git_stdout(dir, {"status", "--porcelain", "--untracked-files=all"});
  }
  [[nodiscard]] static std::string stash_list(const std::filesystem::path& dir) {
    return git_stdout(dir, {"stash", "list"});
  }
  [[nodiscard]] static bool merge_marked(const std::filesystem::path& dir) {
    return std::filesystem::exists(dir / ".git/ozk-sync-merging");
  }

 private:
  TestWorkspace workspace_;
};

// A macro: GTEST_SKIP leaves the test body, which a function it is called from cannot do.
#ifdef _WIN32
#define SKIP_WITHOUT_SHELL_WRAPPER() GTEST_SKIP() << "the git wrapper is a shell script"
#else
#define SKIP_WITHOUT_SHELL_WRAPPER() static_cast<void>(0)
#endif

}  // namespace ozk::test
