// "404" in git's text is no missing remote unless the fetch says so: a local commit whose id
// holds "404", met by a rebase that stops on it or named by a hook that refuses it, must not
// turn scheduled runs off. Real repositories, the program as a child process.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// Commits tried before giving up: about one short id (7 digits) in 800 holds "404".
constexpr int kTries = 20000;
// Files named on one command line: Windows allows 32767 characters.
constexpr int kBatch = 200;
constexpr std::size_t kShortId = 7;

class OzkSync404 : public testing::Test {
 protected:
  void SetUp() override {
    if (!git_available())
      GTEST_SKIP() << "git not on PATH";
    init_bare_repo(remote());
    clone_repo(remote(), seeder());
    commit_file(seeder(), "notes.txt", "first\n", "first");
    git_ok(seeder(), {"push", "-q", "origin", "HEAD:main"});
    clone_repo(remote(), work());
    git_ok(work(), {"checkout", "-q", "-B", "main", "origin/main"});
  }

  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path seeder() const { return temp_.path() / "seeder"; }
  [[nodiscard]] fs::path work() const { return temp_.path() / "work"; }

  // Commits `content` as notes.txt in the working copy under a message numbered until the
  // commit's short id (what git's messages show) holds "404". The commits are written as
  // files and hashed by one git per batch; the date is fixed, so the same commit comes out
  // at every run.
  std::string commit_whose_id_holds_404(const std::string& content) {
    overwrite_file(work() / "notes.txt", content);
    git_ok(work(), {"add", "notes.txt"});
    const std::string head = "tree " + git_stdout(work(), {"write-tree"}) + "\nparent " +
                             git_stdout(work(), {"rev-parse", "HEAD"}) + "\n";
    const std::string who =
        std::string(kFixtureName) + " <" + std::string(kFixtureEmail) + "> 1767225600 +0000\n";
    const fs::path candidates = temp_.path() / "candidates";
    fs::create_directories(candidates);
    for (int batch = 0; batch < kTries / kBatch; ++batch) {
      std::vector<std::string> files;
      for (int n = batch * kBatch; n < (batch + 1) * kBatch; ++n) {
        const fs::path file = candidates / std::to_string(n);
        overwrite_file(file, head + "author " + who + "committer " + who + "\nmine " +
                                 std::to_string(n) + "\n");
        files.push_back(path_to_text(file));
      }
      std::vector<std::string> args = {"hash-object", "-t", "commit"};
      args.insert(args.end(), files.begin(), files.end());
      const std::vector<std::string> ids = lines(git_stdout(work(), args));
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].substr(0, kShortId).contains("404")) {
          git_ok(work(), {"hash-object", "-w", "-t", "commit", files[i]});
          git_ok(work(), {"reset", "-q", "--hard", ids[i]});
          return ids[i];
        }
      }
    }
    throw FixtureFailure("no short commit id with 404 in " + std::to_string(kTries) + " tries");
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      all.emplace_back(trim_white_space(std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
    return all;
  }

  [[nodiscard]] ChildResult run(const std::vector<std::string>& args) const {
    ChildOptions options;
    options.environment = {{"OZK_HOME", path_to_text(temp_.path() / "home")}};
    auto result = run_child(OZK_SYNC_PROGRAM, args, options);
    if (!result)
      throw FixtureFailure("cannot start ozk-sync");
    return *std::move(result);
  }

  [[nodiscard]] SyncSettings record() const {
    const HomeOverride home(temp_.path() / "home");
    return load_sync_settings();
  }

  void expect_an_ordinary_failure(const ChildResult& result, const std::string& id) const {
    EXPECT_EQ(result.exit_code, 1) << result.stderr_bytes;
    EXPECT_NE(result.stderr_bytes.find("; next attempt after "), std::string::npos)
        << result.stderr_bytes;
    EXPECT_EQ(result.stderr_bytes.find("not found"), std::string::npos) << result.stderr_bytes;
    const SyncSettings stored = record();
    EXPECT_NE(stored.state, SyncState::Failing);
    EXPECT_TRUE(stored.last_failure_reason.value_or("").starts_with("nonzero: "))
        << stored.last_failure_reason.value_or("(none)");
    EXPECT_NE(stored.last_failure_reason.value_or("").find(id.substr(0, 7)), std::string::npos)
        << "git's words name the commit";
  }

  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
};

// The rebase stops on the local commit, which origin's deletion of the note conflicts with.
TEST_F(OzkSync404, ARebaseStoppedOnACommitWhoseIdHolds404KeepsScheduledPullsOn) {
  const std::string id = commit_whose_id_holds_404("mine\n");
  git_ok(seeder(), {"rm", "-q", "notes.txt"});
  commit_file(seeder(), "other.txt", "other\n", "delete the notes");
  git_ok(seeder(), {"push", "-q", "origin", "HEAD:main"});

  const ChildResult pulled = run({"pull", "main", "-C", path_to_text(work()), "--if-due"});

  expect_an_ordinary_failure(pulled, id);
  const ChildResult again = run({"pull", "main", "-C", path_to_text(work()), "--if-due"});
  EXPECT_TRUE(again.stdout_bytes.starts_with("not due: next attempt after "))
      << again.stdout_bytes << again.stderr_bytes;
}

#ifndef _WIN32
// The hook names the commit it refuses.
TEST_F(OzkSync404, AHookRefusingACommitWhoseIdHolds404KeepsScheduledSyncsOn) {
  const fs::path hook = remote() / "hooks" / "pre-receive";
  overwrite_file(hook,
                 "#!/bin/sh\nread old new ref\necho \"commit $new is not signed\" >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  const std::string id = commit_whose_id_holds_404("mine\n");

  const ChildResult synced = run({"sync", "main", "-C", path_to_text(work()), "--if-due"});

  expect_an_ordinary_failure(synced, id);
  EXPECT_NE(synced.stderr_bytes.find("remote: commit " + id + " is not signed"), std::string::npos)
      << synced.stderr_bytes;
}
#endif

}  // namespace
}  // namespace ozk::test
