// One run of the program finds its working copy once: the ".git" file that points to the git
// directory is read once per sync, pull or status, however many parts of the run need the
// working copy. Counted by inotify on the working tree (Linux); git itself runs through a
// wrapper that names the git directory in GIT_DIR, so that only the program's own reads
// count.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/text.hpp"
#include "read_counter.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

struct RunCase {
  const char* name;
  std::vector<std::string> args;   // before "-C DIR"; "BRANCH" stands for the branch
  const char* settings = nullptr;  // settings.json before the run, when any
};
std::ostream& operator<<(std::ostream& out, const RunCase& tested) {
  return out << tested.name;
}

class WorkingCopyFoundOnce : public testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    if (!git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    init_bare_repo(remote());
    clone_repo(remote(), temp_.path() / "seeder");
    commit_file(temp_.path() / "seeder", "notes.txt", "first\n", "first");
    branch_ = current_branch(temp_.path() / "seeder");
    git_ok(temp_.path() / "seeder", {"push", "origin", branch_});
    clone_repo(remote(), work());
    // The git directory moves out of the tree, which keeps a ".git" file naming it.
    git_ok(work(), {"init", "--quiet", "--separate-git-dir=" + path_to_text(git_dir())});
    write_git_wrapper();
    overwrite_file(work() / "notes.txt", "first\nsecond\n");
  }

  [[nodiscard]] fs::path remote() const { return temp_.path() / "remote.git"; }
  [[nodiscard]] fs::path work() const { return temp_.path() / "work"; }
  [[nodiscard]] fs::path git_dir() const { return temp_.path() / "work.git"; }
  [[nodiscard]] fs::path home() const { return temp_.path() / "home"; }
  [[nodiscard]] fs::path bin() const { return temp_.path() / "bin"; }

  // git with the working copy named in its environment: it reads no ".git" to find it.
  // The transport unsets GIT_DIR for the remote's side.
  void write_git_wrapper() const {
    const std::optional<fs::path> git = find_on_path("git");
    ASSERT_TRUE(git.has_value());
    fs::create_directories(bin());
    overwrite_file(bin() / "git", "#!/bin/sh\nGIT_DIR='" + path_to_text(git_dir()) +
                                      "' GIT_WORK_TREE='" + path_to_text(work()) + "' exec '" +
                                      path_to_text(*git) + "' \"$@\"\n");
    fs::permissions(bin() / "git", fs::perms::owner_all);
  }

  [[nodiscard]] std::vector<std::string> args_of(const RunCase& tested) const {
    std::vector<std::string> args;
    for (const std::string& arg : tested.args) {
      args.push_back(arg == "BRANCH" ? branch_ : arg);
    }
    args.insert(args.end(), {"-C", path_to_text(work())});
    return args;
  }

  [[nodiscard]] ChildOptions child_options() const {
    ChildOptions options;
    options.environment = {
        {"OZK_HOME", path_to_text(home())},
        {"PATH", path_to_text(bin()) + ":" + read_env_or_empty("PATH")},
    };
    return options;
  }

  static std::string read_env_or_empty(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no writer meanwhile
    return value != nullptr ? value : "";
  }

  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  std::string branch_;
};

TEST_P(WorkingCopyFoundOnce, ReadsTheGitFileOnce) {
  if (GetParam().settings != nullptr) {
    fs::create_directories(home());
    overwrite_file(home() / "settings.json", GetParam().settings);
  }
  const ReadCounter counter(work());

  const auto ran = run_child(OZK_SYNC_PROGRAM, args_of(GetParam()), child_options());

  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
  EXPECT_EQ(counter.reads_of(".git"), 1) << ran->stdout_bytes << ran->stderr_bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WorkingCopyFoundOnce,
    testing::Values(RunCase{"sync", {"sync", "BRANCH"}},
                    RunCase{"sync_if_due", {"sync", "--if-due", "BRANCH"}},
                    RunCase{"sync_while_failing",
                            {"sync", "--if-due", "BRANCH"},
                            R"({"sync": {"state": "failing"}})"},
                    RunCase{"pull", {"pull", "BRANCH"}},
                    RunCase{"pull_if_due", {"pull", "--if-due", "BRANCH"}},
                    RunCase{"status", {"status"}}, RunCase{"status_json", {"status", "--json"}},
                    RunCase{"recover", {"recover"}}, RunCase{"reset", {"reset"}}),
    [](const testing::TestParamInfo<RunCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace ozk::test
