// What two laptops syncing the same notes through one bare remote see of each other's
// changes to the same lines: both sides' additions once each, conflict markers and copies
// named after the machines, links kept as links, renames that name files that exist.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync_branch.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::git_stdout;

constexpr std::string_view kTimeA = "2026-03-02T14:03:05Z";
constexpr std::string_view kTimeB = "2026-03-02T13:58:00Z";

// Laptop A and laptop B, each a clone of the remote, both syncing with sync_branch.
class SyncConflicts : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::git_available())
      GTEST_SKIP() << "git not on PATH";
    branch_ =
        test::make_remote_and_clones(remote(), a(), b(), "notes.md", "# shopping\n- milk\n").branch;
  }

  [[nodiscard]] fs::path remote() const { return workspace_.root() / "remote.git"; }
  [[nodiscard]] fs::path a() const { return workspace_.root() / "a"; }
  [[nodiscard]] fs::path b() const { return workspace_.root() / "b"; }

  SyncReport sync_a() { return sync(a(), "laptop-a", kTimeA); }
  SyncReport sync_b() { return sync(b(), "laptop-b", kTimeB); }

  SyncReport sync(const fs::path& dir, std::string_view host, std::string_view time) {
    SyncOptions options;
    options.host_name = std::string(host);
    options.time = std::string(time);
    SyncReport report = sync_branch(branch_, dir, options);
    EXPECT_TRUE(report.result().has_value()) << report.result().error();
    return report;
  }

  static void write(const fs::path& dir, std::string_view file, std::string_view content) {
    fs::create_directories((dir / file).parent_path());
    test::overwrite_file(dir / file, content);
  }

  // B's change reaches origin first; A's sync then merges it with A's own.
  SyncReport both_change(std::string_view file, std::string_view on_a, std::string_view on_b) {
    write(b(), file, on_b);
    sync_b();
    write(a(), file, on_a);
    return sync_a();
  }

  [[nodiscard]] static std::string committed(const fs::path& dir, std::string_view file) {
    return test::normalize_line_ends(
        test::git_output(dir, {"show", "HEAD:" + std::string(file)}).stdout_bytes);
  }

  [[nodiscard]] static std::vector<std::string> both_changed(const SyncReport& report) {
    std::vector<std::string> paths;
    for (const IntegrationReport& round : report.integrations) {
      for (const BothKept& file : round.both_changed)
        paths.push_back(file.path);
    }
    return paths;
  }

 private:
  std::string branch_ = "main";
  test::TestWorkspace workspace_;
};

// A adds "- eggs", B adds "- eggs" and "- butter" at the same place: eggs once, then butter.
TEST_F(SyncConflicts, LinesBothSidesAddedAlikeAppearOnce) {
  const SyncReport report = both_change("notes.md", "# shopping\n- milk\n- eggs\n",
                                        "# shopping\n- milk\n- eggs\n- butter\n");

  EXPECT_EQ(committed(a(), "notes.md"), "# shopping\n- milk\n- eggs\n- butter\n");
  EXPECT_TRUE(both_changed(report).empty());
}

TEST_F(SyncConflicts, MarkersNameBothMachinesWithTheTimesOfTheirSyncs) {
  const SyncReport report =
      both_change("notes.md", "# shopping\n- oat milk\n", "# shopping\n- soy milk\n");

  EXPECT_EQ(committed(a(), "notes.md"),
            "# shopping\n"
            "<<<<<<< laptop-a 2026-03-02T14:03:05Z\n- oat milk\n"
            "||||||| base\n- milk\n"
            "=======\n- soy milk\n"
            ">>>>>>> laptop-b 2026-03-02T13:58:00Z\n");
  EXPECT_EQ(both_changed(report), std::vector<std::string>{"notes.md"});
}

TEST_F(SyncConflicts, ANoteCreatedOnBothSidesIsAConflictNamedByTheSync) {
  const SyncReport report = both_change("today.md", "# today\nA's plan\n", "# today\nB's plan\n");

  EXPECT_EQ(committed(a(), "today.md"),
            "# today\n<<<<<<< laptop-a 2026-03-02T14:03:05Z\nA's plan\n||||||| base\n=======\nB's "
            "plan\n>>>>>>> laptop-b 2026-03-02T13:58:00Z\n");
  EXPECT_EQ(both_changed(report), std::vector<std::string>{"today.md"});
}

// A second conflict in lines that an earlier one left between markers: one block, its
// sides without the old markers.
TEST_F(SyncConflicts, AConflictInsideAnEarlierBlockDoesNotNestMarkers) {
  both_change("notes.md", "# shopping\n- oat milk\n", "# shopping\n- soy milk\n");
  sync_b();
  const std::string block = committed(a(), "notes.md");
  std::string on_b = block;
  on_b.replace(on_b.find("- soy milk"), 10, "- rice milk");

  // A keeps its own line and drops the markers; B edits its side within them.
  both_change("notes.md", "# shopping\n- goat milk\n", on_b);

  const std::string merged = committed(a(), "notes.md");
  std::size_t openings = 0;
  for (std::size_t at = merged.find("<<<<<<<"); at != std::string::npos;
       at = merged.find("<<<<<<<", at + 1))
    ++openings;
  EXPECT_EQ(openings, 1U) << merged;
  EXPECT_NE(merged.find("- goat milk\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("- rice milk\n"), std::string::npos) << merged;
}

TEST_F(SyncConflicts, OriginsCopyOfABinaryFileIsNamedAfterItsMachine) {
  write(a(), "photo.png", std::string("base\0", 5));
  sync_a();
  sync_b();

  const SyncReport report =
      both_change("photo.png", std::string("on a\0", 5), std::string("on b\0", 5));

  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].both_changed,
            (std::vector{BothKept{.path = "photo.png", .origin_copy = "photo.from-laptop-b.png"}}));
  EXPECT_EQ(committed(a(), "photo.from-laptop-b.png"), std::string("on b\0", 5));
}

#ifndef _WIN32
TEST_F(SyncConflicts, ALinkChangedOnBothSidesStaysALinkWithOriginsBesideIt) {
  fs::create_symlink("first.md", a() / "current");
  sync_a();
  sync_b();
  fs::remove(b() / "current");
  fs::create_symlink("on-b.md", b() / "current");
  sync_b();
  fs::remove(a() / "current");
  fs::create_symlink("on-a.md", a() / "current");

  const SyncReport report = sync_a();

  ASSERT_EQ(report.integrations.size(), 1U);
  EXPECT_EQ(report.integrations[0].both_changed,
            (std::vector{BothKept{.path = "current", .origin_copy = "current.from-laptop-b"}}));
  EXPECT_TRUE(fs::is_symlink(a() / "current"));
  EXPECT_EQ(fs::read_symlink(a() / "current"), "on-a.md");
  ASSERT_TRUE(fs::is_symlink(a() / "current.from-laptop-b"));
  EXPECT_EQ(fs::read_symlink(a() / "current.from-laptop-b"), "on-b.md");
  EXPECT_EQ(git_stdout(a(), {"ls-files", "-s", "current.from-laptop-b"}).substr(0, 6), "120000");
}
#endif

TEST_F(SyncConflicts, ARenameOnBothSidesNamesTheFilesThatExist) {
  git_ok(b(), {"mv", "notes.md", "shopping.md"});
  sync_b();
  git_ok(a(), {"mv", "notes.md", "groceries.md"});

  const SyncReport report = sync_a();

  ASSERT_EQ(report.integrations.size(), 1U);
  std::vector<std::string> named = report.integrations[0].renamed_apart;
  named.insert(named.end(), report.integrations[0].kept_over_deletion.begin(),
               report.integrations[0].kept_over_deletion.end());
  EXPECT_EQ(named, (std::vector<std::string>{"groceries.md", "shopping.md"}));
  for (const std::string& name : named)
    EXPECT_TRUE(fs::exists(a() / name)) << name;
  EXPECT_FALSE(fs::exists(a() / "notes.md"));
  EXPECT_EQ(committed(a(), "shopping.md"), "# shopping\n- milk\n");
}

// Markers that a merge on A committed are seen on B, which only pulled them: each of B's
// syncs lists the file, names it once a day, and forgets it once it is resolved.
TEST_F(SyncConflicts, AFileInConflictIsNamedOnEveryLaptopOnceADay) {
  const SyncReport merged_on_a =
      both_change("notes.md", "# shopping\n- oat milk\n", "# shopping\n- soy milk\n");
  EXPECT_EQ(merged_on_a.files_with_markers, std::vector<std::string>{"notes.md"});
  EXPECT_TRUE(merged_on_a.conflicts_to_name.empty());  // the merge names it

  struct Run {
    std::string_view name;
    std::string_view time;
    std::vector<std::string> named;
  };
  const std::vector<Run> runs = {
      {"the sync that pulls the markers", "2026-03-02T15:00:00Z", {"notes.md"}},
      {"an hour later", "2026-03-02T16:00:00Z", {}},
      {"a day later", "2026-03-03T15:00:00Z", {"notes.md"}},
      {"with the clock set back", "2026-03-01T15:00:00Z", {"notes.md"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const SyncReport report = sync(b(), "laptop-b", run.time);
    EXPECT_EQ(report.files_with_markers, std::vector<std::string>{"notes.md"});
    EXPECT_EQ(report.conflicts_to_name, run.named);
  }
  fs::create_directories(b() / "sub");
  const auto listed = files_with_conflict_markers(b() / "sub", std::chrono::seconds(30));
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, std::vector<std::string>{"notes.md"});

  write(b(), "notes.md", "# shopping\n- soy milk\n");
  const SyncReport resolved = sync(b(), "laptop-b", "2026-03-03T16:00:00Z");
  EXPECT_TRUE(resolved.files_with_markers.empty());
  EXPECT_FALSE(fs::exists(b() / ".git/ozk-sync-notices.json"));
}

// Only the shape that a sync writes counts: git's usual two-part block or a Markdown rule
// in a note is text.
TEST_F(SyncConflicts, OnlyTheSyncsThreePartBlocksCountAsConflicts) {
  struct Case {
    std::string_view file;
    std::string_view text;
    bool listed;
  };
  const Case cases[] = {
      {"three.md", "<<<<<<< a 1\nx\n||||||| base\ny\n=======\nz\n>>>>>>> b 2\n", true},
      {"crlf.md", "<<<<<<< a 1\r\nx\r\n||||||| base\r\n=======\r\n>>>>>>> b 2\r\n", true},
      {"two.md", "<<<<<<< HEAD\nx\n=======\nz\n>>>>>>> side\n", false},
      {"rule.md", "Title\n=======\n", false},
      {"unlabelled.md", "<<<<<<<\nx\n|||||||\n=======\n>>>>>>>\n", false},
  };
  for (const Case& c : cases)
    write(a(), c.file, c.text);
  sync_a();

  const auto listed = files_with_conflict_markers(a(), std::chrono::seconds(30));

  ASSERT_TRUE(listed.has_value()) << listed.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(std::ranges::count(*listed, std::string(c.file)), c.listed ? 1 : 0);
  }
}

}  // namespace
}  // namespace ozk
