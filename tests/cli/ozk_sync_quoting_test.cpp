// What the program prints of the words it is given or finds: a branch name, a command word,
// an option, a value, a path or a file name that holds terminal controls or a line feed
// reaches neither stream raw.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "common/text.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// Colours the rest red (CSI), sets the terminal's title (OSC ended by BEL), and starts a
// line that would pass for one of the program's own.
constexpr std::string_view kHostile = "\x1b[31mred\x1b]0;owned\x07\nFORGED";

// Where a case puts the hostile word.
enum class Place {
  CommandLine,  // the word itself, nothing on disk
  Directory,    // a directory of that name that is no working copy
  WorkingCopy,  // the working copy moved to a directory of that name
  ConflictFile  // a file of that name that both sides changed
};

struct QuotingCase {
  const char* name;
  Place place;
  // "{word}" stands for the hostile word, "{dir}" for the directory named by it, "{branch}"
  // for the remote's branch.
  std::vector<std::string> args;
  friend void PrintTo(const QuotingCase& c, std::ostream* os) { *os << c.name; }
};

class OzkSyncQuoting : public OzkSync, public testing::WithParamInterface<QuotingCase> {
 protected:
  [[nodiscard]] fs::path hostile_dir() const { return temp_.path() / text_to_path(kHostile); }

  // Makes what the case needs on disk.
  void prepare(Place place) {
    switch (place) {
      case Place::CommandLine:
        break;
      case Place::Directory:
        fs::create_directory(hostile_dir());
        break;
      case Place::WorkingCopy:
        make_repos();
        fs::rename(work(), hostile_dir());
        write_file(hostile_dir() / "draft.txt", "not committed\n");
        break;
      case Place::ConflictFile: {
        make_repos();
        const std::string file(kHostile);
        commit_file(seeder(), file, "first\n", "hostile name");
        git_ok(seeder(), {"push", "-q", "origin", branch_});
        git_ok(work(), {"pull", "-q", "--ff-only", "origin", branch_});
        commit_file(seeder(), file, "theirs\n", "theirs");
        git_ok(seeder(), {"push", "-q", "origin", branch_});
        write_file(work() / text_to_path(file), "mine\n");
        break;
      }
    }
  }

  [[nodiscard]] std::vector<std::string> arguments(std::vector<std::string> args) const {
    const std::string dir =
        GetParam().place == Place::ConflictFile ? work_text() : path_to_text(hostile_dir());
    for (std::string& arg : args) {
      replace_all(arg, "{word}", std::string(kHostile));
      replace_all(arg, "{dir}", dir);
      replace_all(arg, "{branch}", branch_);
    }
    return args;
  }

 private:
  static void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
};

testing::AssertionResult shows_no_raw_control(std::string_view stream, const std::string& bytes) {
  if (raw_control_bytes(bytes) != 0) {
    return testing::AssertionFailure()
           << stream << " holds a raw control: " << quote_escaped(bytes);
  }
  for (const std::string& line : lines_of(bytes)) {
    if (line.starts_with("FORGED")) {
      return testing::AssertionFailure()
             << stream
             << " starts a line with what followed a line feed in a word: " << quote_escaped(bytes);
    }
  }
  return testing::AssertionSuccess();
}

TEST_P(OzkSyncQuoting, NoRawControlOnEitherStream) {
  const QuotingCase& c = GetParam();
  if (c.place != Place::CommandLine) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names hold no control characters";
#endif
    SKIP_WITHOUT_GIT();
  }
  prepare(c.place);

  const ChildResult result = run(arguments(c.args));

  EXPECT_TRUE(shows_no_raw_control("standard output", result.stdout_bytes));
  EXPECT_TRUE(shows_no_raw_control("standard error", result.stderr_bytes));
  EXPECT_NE(result.stdout_bytes + result.stderr_bytes, "") << "the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncQuoting,
    testing::Values(
        QuotingCase{"UnknownCommand", Place::CommandLine, {"{word}"}},
        QuotingCase{"UnknownOption", Place::CommandLine, {"status", "--{word}"}},
        QuotingCase{"UnexpectedArgument", Place::CommandLine, {"status", "{word}"}},
        QuotingCase{"BranchOfASync", Place::CommandLine, {"sync", "{word}"}},
        QuotingCase{"BranchOfAPull", Place::CommandLine, {"pull", "{word}", "--if-due"}},
        QuotingCase{"TimeoutValue", Place::CommandLine, {"pull", "main", "--timeout", "{word}"}},
        QuotingCase{"StateValue", Place::CommandLine, {"reset", "--state", "{word}"}},
        QuotingCase{"MissingDirectory", Place::CommandLine, {"status", "-C", "{dir}"}},
        QuotingCase{"DirectoryOfNoWorkingCopy", Place::Directory, {"recover", "-C", "{dir}"}},
        QuotingCase{"DirectoryOfAPull", Place::Directory, {"pull", "main", "-C", "{dir}"}},
        QuotingCase{
            "WorkingCopyOfAPull", Place::WorkingCopy, {"pull", "{branch}", "-C", "{dir}", "-v"}},
        QuotingCase{
            "WorkingCopyOfASync", Place::WorkingCopy, {"sync", "{branch}", "-C", "{dir}", "-v"}},
        QuotingCase{"WorkingCopyOfStatus", Place::WorkingCopy, {"status", "-C", "{dir}"}},
        QuotingCase{
            "WorkingCopyOfStatusJson", Place::WorkingCopy, {"status", "-C", "{dir}", "--json"}},
        QuotingCase{"WorkingCopyOfRecover", Place::WorkingCopy, {"recover", "-C", "{dir}"}},
        QuotingCase{"WorkingCopyOfReset", Place::WorkingCopy, {"reset", "-C", "{dir}"}},
        QuotingCase{"FileBothSidesChanged",
                    Place::ConflictFile,
                    {"sync", "{branch}", "-C", "{dir}", "-v"}}),
    CaseName{});

}  // namespace
}  // namespace ozk::test
