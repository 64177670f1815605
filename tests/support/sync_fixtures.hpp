#pragma once

// Git fixtures for tests: bare remotes, clones with a fixed identity, commits, queries,
// and a guard that points the tool's home directory (OZK_HOME) at a test's directory.
//
// The fixtures start the git found on the search path themselves, without a shell and
// without a time limit; they do not go through the library's runner. None of them returns
// an error: a failure throws FixtureFailure (or the I/O error), which fails the running
// test with its message while unwinding releases the guards the test holds.

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace ozk::test {

class FixtureFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kFixtureName = "ozk-test";
inline constexpr std::string_view kFixtureEmail = "ozk-test@ozk.invalid";

// One finished git process.
struct FixtureOutput {
  std::optional<int> exit_code;  // absent when the process ended without one
  std::string stdout_bytes;
  std::string stderr_bytes;

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

using GitArgs = std::vector<std::string>;

// Whether `git --version` can be started and exits with 0. Never fails.
bool git_available();

// git -C <dir> <args...>, standard input empty, both outputs captured. The exit status is
// not examined. Fails with "git spawn failed: {error}".
FixtureOutput git_output(const std::filesystem::path& dir, const GitArgs& args);

// git_output, which must exit with 0: "git {args} failed in {dir}: {stderr}".
void git_ok(const std::filesystem::path& dir, const GitArgs& args);

// git_ok's check, then the standard output as UTF-8 text, white space trimmed.
std::string git_stdout(const std::filesystem::path& dir, const GitArgs& args);

// Creates the directory (with missing parents) and a bare repository in it whose initial
// branch is "main"; where git rejects "--initial-branch", git's default initial branch.
void init_bare_repo(const std::filesystem::path& path);

// Clones `source` into `destination` and stores the fixture identity in the clone.
void clone_repo(const std::filesystem::path& source, const std::filesystem::path& destination);

// Writes `content` to `file_name` in `dir`, stages and commits it with the fixture identity
// and a fixed date (each commit of the test program a second after the one before), so that
// the commit's id is the same at every run.
// Returns the abbreviated id of the new commit.
std::string commit_file(const std::filesystem::path& dir, std::string_view file_name,
                        std::string_view content, std::string_view message);

// What make_remote_and_clones made: the remote's branch and its one commit (abbreviated id).
struct SeededRemote {
  std::string branch;
  std::string first_commit;
};

// A bare repository at `remote` (init_bare_repo), the clone `seed` that commits notes.txt
// holding `notes` and pushes it, and the clone `work` of the result: two machines that
// share one remote.
SeededRemote make_remote_and_clones(const std::filesystem::path& remote,
                                    const std::filesystem::path& seed,
                                    const std::filesystem::path& work, std::string_view notes);
// The same with the first commit's file named `file`.
SeededRemote make_remote_and_clones(const std::filesystem::path& remote,
                                    const std::filesystem::path& seed,
                                    const std::filesystem::path& work, std::string_view file,
                                    std::string_view content);

// Whether the repository at `dir` keeps its refs in files (HEAD, loose refs, packed-refs):
// its config names no other extensions.refStorage. Where it does (reftable, git 2.45 and
// later), the library asks git for refs, and tests of the files skip.
bool refs_are_files(const std::filesystem::path& dir);

// The short name of the branch that HEAD names, also one without commits yet.
std::string current_branch(const std::filesystem::path& dir);

// The file's text with each CR LF pair folded into LF; empty text when the file cannot be
// read or is not valid UTF-8.
std::string read_text_normalized(const std::filesystem::path& path);

// Each CR LF pair folded into LF, scanning from the start; a CR on its own stays.
std::string normalize_line_ends(std::string_view bytes);

// ["a", "b"]: each argument in double quotes, quotes and backslashes escaped.
std::string format_args(const GitArgs& args);

// Points OZK_HOME at `home` for the guard's lifetime. Afterwards OZK_HOME holds its
// earlier value again, or is removed when it had none or held text that is not valid.
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& home);
  ~HomeOverride();
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  std::optional<std::string> earlier_;
};

// A test's own temporary directory, with OZK_HOME at the directory "home" inside it. The
// workspace holds serial_lock for its lifetime: the home directory and the environment are
// the process's, shared by every test.
class TestWorkspace {
 public:
  TestWorkspace();

  [[nodiscard]] const std::filesystem::path& root() const { return temp_.path(); }
  [[nodiscard]] std::filesystem::path home() const { return root() / "home"; }

 private:
  std::unique_lock<std::mutex> lock_;
  TempDir temp_;
  HomeOverride home_override_;
};

}  // namespace ozk::test
