// Runs the sync_no_upstream executable as a child process with a controlled environment:
// what it does without git, and that it fails, cleaning up, against a pull that breaks.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

testing::AssertionResult contains(const std::string& text, std::string_view part) {
  if (text.find(part) != std::string::npos)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << part << "\" not in:\n" << text;
}

// The directories the child is pointed at: an empty search path, an empty temporary
// directory and an empty home directory. On Windows TMP and TEMP name the temporary
// directory.
class SyncNoUpstreamRun : public testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {empty_bin_, tmp_, home_})
      fs::create_directory(dir);
  }

  [[nodiscard]] ChildOptions environment(const fs::path& search_path) const {
    return environment(search_path, tmp_);
  }
  [[nodiscard]] ChildOptions environment(const fs::path& search_path,
                                         const fs::path& temp_dir) const {
    ChildOptions options;
    const std::string tmp = path_to_text(temp_dir);
    options.environment = {{"PATH", path_to_text(search_path)},
                           {"TMPDIR", tmp},
                           {"TMP", tmp},
                           {"TEMP", tmp},
                           {"OZK_HOME", path_to_text(home_)}};
    return options;
  }

  static ChildResult run(const ChildOptions& options) {
    auto result = run_child(OZK_SYNC_NO_UPSTREAM_EXE, {}, options);
    if (!result)
      throw std::runtime_error("cannot start sync_no_upstream: " + display_text(result.error()));
    // A Windows program's text output ends its lines with CR LF.
    result->stdout_bytes = normalize_line_ends(result->stdout_bytes);
    result->stderr_bytes = normalize_line_ends(result->stderr_bytes);
    return *std::move(result);
  }

  TempDir temp_;
  fs::path empty_bin_ = temp_.path() / "empty-bin";
  fs::path tmp_ = temp_.path() / "tmp";
  fs::path home_ = temp_.path() / "home";
};

// The temporary directory named is a plain file, so that creating any directory in it
// fails the run: a directory made and removed again would leave no trace otherwise.
TEST_F(SyncNoUpstreamRun, WithoutGitSkipsAndPassesTouchingNothing) {
  const fs::path not_a_dir = temp_.path() / "tmp-is-a-file";
  overwrite_file(not_a_dir, "x");

  const ChildResult result = run(environment(empty_bin_, not_a_dir));

  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
  EXPECT_TRUE(contains(result.stderr_bytes,
                       "skip sync_works_without_upstream_tracking: git not on PATH\n"));
  EXPECT_TRUE(contains(result.stdout_bytes, "[  PASSED  ] 1 test."));
  EXPECT_TRUE(fs::is_regular_file(not_a_dir));
  EXPECT_TRUE(fs::is_empty(home_)) << "the home directory was used";
}

// The scenario exists to catch a pull that does not work without upstream tracking: with
// a rebase that always fails, it must fail at the pull with its "Pitfall 4" message and
// still leave the temporary and home directories as they were.
TEST_F(SyncNoUpstreamRun, FailsAgainstABrokenPullAndCleansUp) {
  const std::optional<std::string> real = real_git();
  if (!real)
    GTEST_SKIP() << "git not on PATH";
  ChildOptions options = environment(path_with_fake_git());
  options.environment.emplace_back("FAKE_GIT_REAL", *real);
  options.environment.emplace_back("FAKE_GIT_RULES",
                                   "rebase:stderr=error: could not apply 1234abc\\n,exit=1");

  const ChildResult result = run(options);

  EXPECT_TRUE(result.exit_code.has_value() && result.exit_code != 0)
      << "exit code " << result.exit_code.value_or(-1);
  EXPECT_TRUE(contains(result.stdout_bytes,
                       "pull_branch must succeed without upstream tracking (Pitfall 4): "
                       "Nonzero { stderr: \"error: could not apply 1234abc\\n\" }"));
  EXPECT_TRUE(contains(result.stdout_bytes, "[  FAILED  ] 1 test"));
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary directory was left behind";
  EXPECT_TRUE(fs::is_empty(home_)) << "the home directory was written to";
}

}  // namespace
}  // namespace ozk::test
