// sync_works_without_upstream_tracking: pull_branch brings a working copy whose branch has
// no upstream tracking up to date with the remote's newer commit, and records no failure.
//
// Everything lives in one fresh temporary directory T, which is also the tool's home
// directory for the test: T/fake-remote.git (the bare remote), T/seeder (makes and pushes
// commits), T/worktree (the clone under test) and T/settings.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "common/settings.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// None, or Some("reason").
std::string optional_debug_string(const std::optional<std::string>& reason) {
  return reason ? "Some(" + quote_escaped(*reason) + ")" : "None";
}

// Returns early (passing) when git cannot be started; gtest's ASSERT_/FAIL return from
// here, and a fixture failure throws through here, so the guards below are released in
// the reverse order of their creation however the scenario ends.
void sync_works_without_upstream_tracking() {
  if (!git_available()) {
    std::cerr << "skip sync_works_without_upstream_tracking: git not on PATH\n";
    return;
  }
  const TempDir temp;
  const fs::path& t = temp.path();
  const HomeOverride home(t);
  const fs::path remote = t / "fake-remote.git";
  const fs::path seeder = t / "seeder";
  const fs::path worktree = t / "worktree";

  init_bare_repo(remote);
  clone_repo(remote, seeder);
  // The remote has no commit yet: this is the name of the seeder's unborn branch, whatever
  // the remote's initial branch is called.
  const std::string branch = current_branch(seeder);
  (void)commit_file(seeder, "seed.txt", "seed\n", "seed commit");
  git_ok(seeder, {"push", "origin", branch});

  clone_repo(remote, worktree);
  [[maybe_unused]] const FixtureOutput unset = git_output(worktree, {"branch", "--unset-upstream"});
  const FixtureOutput upstream = git_output(worktree, {"rev-parse", "--abbrev-ref", "@{upstream}"});
  if (upstream.success()) {
    FAIL() << "precondition: worktree must have NO upstream tracking after --unset-upstream";
  }

  (void)commit_file(seeder, "seed.txt", "seed v2\n", "seed commit v2");
  git_ok(seeder, {"push", "origin", branch});

  const auto pulled = pull_branch(branch, worktree);
  if (!pulled) {
    FAIL() << "pull_branch must succeed without upstream tracking (Pitfall 4): "
           << debug_string(pulled.error());
  }
  ASSERT_EQ(read_text_normalized(worktree / "seed.txt"), "seed v2\n")
      << "pull_branch must have fetched + rebased the remote's newer commit without upstream "
         "tracking (Pitfall 4)";

  const SyncSettings s = load_sync_settings();
  ASSERT_EQ(s.consecutive_failures, 0U)
      << "no-upstream pull must succeed (no failure recorded); reason="
      << optional_debug_string(s.last_failure_reason);
  if (s.last_failure_reason) {
    FAIL() << "assertion failed: s.last_failure_reason.is_none()";
  }
}

TEST(sync_no_upstream, sync_works_without_upstream_tracking) {
  const auto lock = serial_lock();
  sync_works_without_upstream_tracking();
}

}  // namespace
}  // namespace ozk::test
