// A day of three laptops that share their notes through one remote, each running
// `ozk-sync sync main -C DIR -q` now and then, two of them at times at once: they append
// lines to the same notes and write new ones, and once the day is over they sync until
// nothing changes. No line written anywhere may be missing from the remote's tip, and every
// laptop must end there with a clean working tree. The program runs as a child process. In
// the typist's day (POSIX), a git wrapper also appends a line to a shared note at the worst
// moment of each sync: after its commit, just before it brings the notes to the merge.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLaptops = 3;
constexpr int kSteps = 14;
// Enough for every laptop to take in what the others pushed; more means no end.
constexpr int kMaxFinalPasses = 4;
const std::array<std::string, 3> kSharedNotes = {"notes.md", "journal.md", "ideas/todo.md"};

// The lines that one laptop appended to one note, in the order it wrote them.
using Written = std::map<std::string, std::map<std::size_t, std::vector<std::string>>>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class ThreeLaptopDay : public testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    if (!git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    init_bare_repo(remote());
    const fs::path seeder = temp_.path() / "seeder";
    clone_repo(remote(), seeder);
    for (const std::string& note : kSharedNotes) {
      fs::create_directories((seeder / note).parent_path());
      overwrite_file(seeder / note, "# " + note + "\n");
    }
    git_ok(seeder, {"add", "-A"});
    git_ok(seeder, {"commit", "-q", "-m", "the notes"});
    git_ok(seeder, {"push", "-q", "origin", "HEAD:main"});
    for (std::size_t laptop = 0; laptop < kLaptops; ++laptop) {
      clone_repo(remote(), dir(laptop));
      git_ok(dir(laptop), {"checkout", "-q", "main"});
    }
  }

  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path dir(std::size_t laptop) const {
    return temp_.path() / ("laptop" + std::to_string(laptop));
  }

  // The line that the typist adds during the next sync of a laptop, before it first brings
  // the notes to a merge or origin's tip (git diff-tree lists what changes), if it does.
  struct Typed {
    std::string note;
    std::string line;
    fs::path done;  // there once the line was written
  };

  // Each laptop has a home directory of its own, as it would.
  [[nodiscard]] ChildResult sync(std::size_t laptop,
                                 const std::optional<Typed>& typed = std::nullopt) const {
    ChildOptions options;
    options.environment.emplace_back(
        "OZK_HOME", path_to_text(temp_.path() / ("home" + std::to_string(laptop))));
    if (typed) {
      options.environment.emplace_back(
          "PATH", path_to_text(temp_.path() / "typist") + ":" + get_env("PATH").value_or(""));
      options.environment.emplace_back("OZK_TEST_REAL_GIT",
                                       path_to_text(find_on_path("git").value_or("git")));
      options.environment.emplace_back("OZK_TEST_NOTE", path_to_text(dir(laptop) / typed->note));
      options.environment.emplace_back("OZK_TEST_LINE", typed->line);
      options.environment.emplace_back("OZK_TEST_DONE", path_to_text(typed->done));
    }
    auto result = run_child(OZK_SYNC_PROGRAM,
                            {"sync", "main", "-C", path_to_text(dir(laptop)), "-q"}, options);
    if (!result) {
      throw FixtureFailure("cannot start ozk-sync: " + display_text(result.error()));
    }
    return std::move(*result);
  }

  // A quiet sync that has nothing to settle prints nothing.
  void expect_synced(std::size_t laptop, const ChildResult& result) const {
    EXPECT_EQ(result.exit_code, 0) << "laptop " << laptop << ": " << result.stderr_bytes;
    EXPECT_EQ(result.stdout_bytes, "") << "laptop " << laptop;
    EXPECT_EQ(result.stderr_bytes, "") << "laptop " << laptop;
  }

  void sync_one(std::size_t laptop) { expect_synced(laptop, sync_typed(laptop)); }

  // With the typist at work, the sync of `laptop` with the line it may type; the line is
  // written down once it was typed.
  ChildResult sync_typed(std::size_t laptop) {
    if (!typist_)
      return sync(laptop);
    const std::string number = std::to_string(typed_count_++);
    const Typed typed{
        .note = kSharedNotes[typed_count_ % kSharedNotes.size()],
        .line = "typed on laptop " + std::to_string(laptop) + " during sync " + number,
        .done = temp_.path() / ("typed-" + number)};
    ChildResult result = sync(laptop, typed);
    if (fs::exists(typed.done)) {
      written_[typed.note][laptop].push_back(typed.line);
      ++typed_lines_;
    }
    return result;
  }

  // A git that appends the line before the first `git merge` of a sync, then runs git.
  void hire_typist() {
    typist_ = true;
    fs::create_directories(temp_.path() / "typist");
    overwrite_file(temp_.path() / "typist/git", R"(#!/bin/sh
case " $* " in *" diff-tree "*)
  [ -e "$OZK_TEST_DONE" ] || { printf '%s\n' "$OZK_TEST_LINE" >> "$OZK_TEST_NOTE" && : > "$OZK_TEST_DONE"; } ;;
esac
exec "$OZK_TEST_REAL_GIT" "$@"
)");
    fs::permissions(temp_.path() / "typist/git", fs::perms::owner_all, fs::perm_options::add);
  }

  // Two syncs as concurrent child processes, which push to the same remote.
  void sync_two_at_once(std::size_t first, std::size_t second) {
    std::array<std::optional<Typed>, 2> typed;
    if (typist_) {
      for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t laptop = i == 0 ? first : second;
        const std::string number = std::to_string(typed_count_++);
        typed[i] =
            Typed{.note = kSharedNotes[typed_count_ % kSharedNotes.size()],
                  .line = "typed on laptop " + std::to_string(laptop) + " during sync " + number,
                  .done = temp_.path() / ("typed-" + number)};
      }
    }
    std::array<ChildResult, 2> results;
    std::array<std::exception_ptr, 2> failures;
    const std::array<std::size_t, 2> laptops = {first, second};
    {
      std::array<std::jthread, 2> runs;
      for (std::size_t i = 0; i < 2; ++i) {
        runs[i] = std::jthread([&, i] {
          try {
            results[i] = sync(laptops[i], typed[i]);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        });
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (failures[i]) {
        std::rethrow_exception(failures[i]);
      }
      if (typed[i] && fs::exists(typed[i]->done)) {
        written_[typed[i]->note][laptops[i]].push_back(typed[i]->line);
        ++typed_lines_;
      }
      expect_synced(laptops[i], results[i]);
    }
  }

  void append(std::size_t laptop, const std::string& note, const std::string& line) {
    fs::create_directories((dir(laptop) / note).parent_path());
    std::ofstream file(dir(laptop) / note, std::ios::app | std::ios::binary);
    file << line << '\n';
    ASSERT_TRUE(file.good()) << note;
    written_[note][laptop].push_back(line);
  }

  // One step of the day: a laptop writes, and then some laptops sync, or none.
  void step(std::mt19937& random, int number) {
    const std::size_t writer = random() % kLaptops;
    const std::string line =
        "laptop " + std::to_string(writer) + " at step " + std::to_string(number);
    if (random() % 4 == 0) {
      append(writer, "day/" + std::to_string(number) + "-laptop" + std::to_string(writer) + ".md",
             line);
    } else {
      append(writer, kSharedNotes[random() % kSharedNotes.size()], line);
    }
    switch (random() % 3) {
      case 0:
        break;
      case 1:
        sync_one(random() % kLaptops);
        break;
      default: {
        const std::size_t first = random() % kLaptops;
        sync_two_at_once(first, (first + 1 + random() % (kLaptops - 1)) % kLaptops);
      }
    }
  }

  [[nodiscard]] std::string remote_tip() const {
    return git_stdout(remote(), {"rev-parse", "refs/heads/main"});
  }

  [[nodiscard]] std::vector<std::string> heads() const {
    std::vector<std::string> all;
    for (std::size_t laptop = 0; laptop < kLaptops; ++laptop) {
      all.push_back(git_stdout(dir(laptop), {"rev-parse", "HEAD"}));
    }
    return all;
  }

  // Every laptop in turn until a whole round moves neither a laptop nor the remote.
  void sync_until_nothing_changes() {
    for (int pass = 0; pass < kMaxFinalPasses; ++pass) {
      const std::vector<std::string> before = heads();
      const std::string tip = remote_tip();
      for (std::size_t laptop = 0; laptop < kLaptops; ++laptop) {
        sync_one(laptop);
      }
      if (heads() == before && remote_tip() == tip) {
        return;
      }
    }
    ADD_FAILURE() << "still changing after " << kMaxFinalPasses << " rounds of syncs";
  }

  // Each line once in the note at the remote's tip, each laptop's lines in its order.
  void expect_every_line_at_the_tip() const {
    for (const auto& [note, by_laptop] : written_) {
      const std::vector<std::string> tip_lines =
          lines_of(git_stdout(remote(), {"show", "refs/heads/main:" + note}));
      for (const auto& [laptop, lines] : by_laptop) {
        std::ptrdiff_t previous = -1;
        for (const std::string& line : lines) {
          const auto found = std::ranges::find(tip_lines, line);
          ASSERT_NE(found, tip_lines.end()) << note << " lacks '" << line << "'";
          EXPECT_EQ(std::ranges::count(tip_lines, line), 1) << note << ": " << line;
          EXPECT_GT(found - tip_lines.begin(), previous) << note << ": " << line << " moved";
          previous = found - tip_lines.begin();
        }
      }
    }
  }

  void expect_at_the_tip_and_clean(std::size_t laptop) const {
    const fs::path git_dir = dir(laptop) / ".git";
    EXPECT_EQ(git_stdout(dir(laptop), {"rev-parse", "HEAD"}), remote_tip()) << laptop;
    EXPECT_EQ(git_stdout(dir(laptop), {"status", "--porcelain"}), "") << laptop;
    for (const char* marker : {"MERGE_HEAD", "rebase-merge", "rebase-apply"}) {
      EXPECT_FALSE(fs::exists(git_dir / marker)) << laptop << ": " << marker;
    }
  }

  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  Written written_;
  bool typist_ = false;
  std::size_t typed_count_ = 0;  // syncs that the typist was given a line for
  std::size_t typed_lines_ = 0;  // lines that it typed
};

TEST_P(ThreeLaptopDay, EndsWithEveryLineAtTheRemotesTip) {
  std::mt19937 random(GetParam());
  for (int number = 0; number < kSteps && !HasFatalFailure(); ++number) {
    step(random, number);
  }
  sync_until_nothing_changes();
  expect_every_line_at_the_tip();
  for (std::size_t laptop = 0; laptop < kLaptops; ++laptop) {
    expect_at_the_tip_and_clean(laptop);
  }
}

// Every line typed while a sync runs is committed by that sync or the next, never stashed.
TEST_P(ThreeLaptopDay, ATypistWritingDuringTheSyncsLosesNoLine) {
#ifdef _WIN32
  GTEST_SKIP() << "the typist is a shell script in front of git";
#else
  hire_typist();
  std::mt19937 random(GetParam());
  for (int number = 0; number < kSteps && !HasFatalFailure(); ++number) {
    step(random, number);
  }
  typist_ = false;  // the day is over: what was typed is still to be synced
  sync_until_nothing_changes();
  EXPECT_GT(typed_lines_, 0U);
  expect_every_line_at_the_tip();
  for (std::size_t laptop = 0; laptop < kLaptops; ++laptop) {
    expect_at_the_tip_and_clean(laptop);
    EXPECT_EQ(git_stdout(dir(laptop), {"stash", "list"}), "") << laptop;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Seeds, ThreeLaptopDay, testing::Values(1U, 2U, 3U));

}  // namespace
}  // namespace ozk::test
