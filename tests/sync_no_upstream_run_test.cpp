// Runs the sync_no_upstream executable as a child process with a controlled environment:
// what it does without git, and that it fails, cleaning up, against a pull that breaks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child_process.hpp"
#include "common/text.hpp"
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
// directory and an empty home directory.
class SyncNoUpstreamRun : public testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {empty_bin_, tmp_, home_})
      fs::create_directory(dir);
  }

  [[nodiscard]] ChildOptions environment(const fs::path& search_path) const {
    ChildOptions options;
    const std::string tmp = path_to_text(tmp_);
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
    return *std::move(result);
  }

  TempDir temp_;
  fs::path empty_bin_ = temp_.path() / "empty-bin";
  fs::path tmp_ = temp_.path() / "tmp";
  fs::path home_ = temp_.path() / "home";
};

TEST_F(SyncNoUpstreamRun, WithoutGitSkipsAndPassesTouchingNothing) {
  const ChildResult result = run(environment(empty_bin_));

  EXPECT_EQ(result.exit_code, 0) << result.stdout_bytes << result.stderr_bytes;
  EXPECT_TRUE(contains(result.stderr_bytes,
                       "skip sync_works_without_upstream_tracking: git not on PATH\n"));
  EXPECT_TRUE(contains(result.stdout_bytes, "[  PASSED  ] 1 test."));
  EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary directory was created";
  EXPECT_TRUE(fs::is_empty(home_)) << "the home directory was used";
}

}  // namespace
}  // namespace ozk::test
