// ozk-sync against real repositories: files in conflict seen on the laptop that only pulled
// the merge, in what its syncs say and in status; the commands that a refusal of the
// branch names, run as printed.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "cli/texts.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

class OzkSyncConflicts : public OzkSync {
 protected:
  [[nodiscard]] ChildResult sync_in(const fs::path& dir, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"sync", branch_, "-C", path_to_text(dir)};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  // The seeder's change reaches origin first; the working copy's sync merges it with its
  // own and pushes the markers.
  void make_conflict_on_work() {
    commit_file(seeder(), "notes.txt", "theirs\n", "from the seeder");
    git_ok(seeder(), {"push", "-q", "origin", branch_});
    write_file(work() / "notes.txt", "mine\n");
    const ChildResult merged = sync_in(work());
    ASSERT_EQ(merged.exit_code, 0) << merged.stderr_bytes;
    ASSERT_TRUE(contains(merged.stderr_bytes, "both sides changed the same lines of notes.txt"));
  }
};

TEST_F(OzkSyncConflicts, TheLaptopThatOnlyPulledTheMarkersIsToldOnceADayAndStatusListsThem) {
  SKIP_WITHOUT_GIT();
  make_repos();
  make_conflict_on_work();

  const ChildResult pulled = sync_in(seeder(), {"-q"});

  EXPECT_EQ(pulled.exit_code, 0) << pulled.stderr_bytes;
  EXPECT_EQ(pulled.stdout_bytes, "");
  EXPECT_TRUE(starts_with(pulled.stderr_bytes,
                          "ozk-sync: notes.txt holds conflict markers from a sync; in each block "
                          "the lines of each machine are marked with its name; keep the lines you "
                          "want, delete the marker lines"));
  const ChildResult again = sync_in(seeder(), {"-q"});
  EXPECT_EQ(again.exit_code, 0) << again.stderr_bytes;
  EXPECT_EQ(again.stderr_bytes, "") << "named once a day";

  const ChildResult status = run({"status", "-C", path_to_text(seeder())});
  EXPECT_TRUE(contains(status.stdout_bytes, "\nfiles in conflict:    notes.txt\n"))
      << status.stdout_bytes;
  const ChildResult json = run({"status", "--json", "-C", path_to_text(seeder())});
  EXPECT_EQ(nlohmann::json::parse(json.stdout_bytes)["working_copy"]["conflicted_files"],
            nlohmann::json::array({"notes.txt"}));

  write_file(seeder() / "notes.txt", "mine and theirs\n");
  ASSERT_EQ(sync_in(seeder(), {"-q"}).exit_code, 0);
  EXPECT_TRUE(contains(run({"status", "-C", path_to_text(seeder())}).stdout_bytes,
                       "\nfiles in conflict:    none\n"));
}

// Each refusal names a command; run as printed, it gets the working copy onto the branch.
TEST_F(OzkSyncConflicts, TheCommandsThatARefusalNamesWork) {
  SKIP_WITHOUT_GIT();
  make_repos();

  const ChildResult typo = run({"sync", "mian", "-C", work_text()});
  EXPECT_EQ(typo.exit_code, 1);
  EXPECT_EQ(typo.stderr_bytes,
            "ozk-sync: cannot sync mian: there is no branch mian here or on "
            "origin; did you mean " +
                branch_ + "? ozk-sync sync " + branch_ + " -C " + work_word() + "\n");

  git_ok(work(), {"switch", "-q", "-c", "draft"});
  git_ok(work(), {"branch", "-q", "-D", branch_});
  const ChildResult refused = sync_in(work());
  EXPECT_EQ(refused.exit_code, 1);
  const std::string command =
      "git -C " + work_word() + " switch -c " + branch_ + " origin/" + branch_;
  ASSERT_TRUE(contains(refused.stderr_bytes, command + ", then sync again\n"))
      << refused.stderr_bytes;
  git_ok(work(), {"switch", "-q", "-c", branch_, "origin/" + branch_});
  EXPECT_EQ(sync_in(work()).exit_code, 0);
}

}  // namespace
}  // namespace ozk::test
