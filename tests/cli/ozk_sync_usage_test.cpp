// ozk-sync's command line: usage errors, help, version, and the stops before any command.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "cli/texts.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "ozk_sync_fixture.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

// Runs ozk-sync through the fixture's run() with command lines that must end before any sync work,
// and checks exit status, standard output and standard error. A table of rows drives the usage
// test: each row gives the arguments and the beginning of the error that follows "ozk-sync: ". The
// help and version tests expect status 0 and look for text on standard output. The last suite
// passes command lines that parse but points OZK_HOME at a place that cannot exist; that also ends
// with status 2, with a message about the directory.
struct UsageCase {
  const char* name;
  // An argument that is exactly "{missing}" is replaced by the test with a path in its temporary
  // directory, which is not known yet when the table is built.
  std::vector<std::string> args;
  // Beginning of the error, not all of it. A row that ends in a line break is stricter:
  // "--timeout: " accepts any reason after it, while "BRANCH"-style rows with "\n" also fix where
  // the line ends.
  const char* message;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case's name as the
  // parameter, where it would otherwise fall back to a dump of the struct's bytes.
  friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one that OzkSync already has.
class OzkSyncUsage : public OzkSync, public testing::WithParamInterface<UsageCase> {};

TEST_P(OzkSyncUsage, IsAnErrorWithStatus2) {
  // A copy, because GetParam() returns a const reference and the placeholder is replaced in place.
  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args) {
    if (arg == "{missing}") {
      arg = path_to_text(temp_.path() / "missing");
    }
  }
  const ChildResult result = run(args);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stdout_bytes, "");
  // The hint is looked for separately below, since the text between this prefix and the hint
  // differs from row to row.
  EXPECT_TRUE(starts_with(result.stderr_bytes, std::string("ozk-sync: ") + GetParam().message));
  EXPECT_TRUE(contains(result.stderr_bytes, kUsageHint));
  // A refused command line must not leave a settings file behind, so the arguments have to be
  // checked before anything writes to the home directory.
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

// GoogleTest needs names that are unique and made of letters, digits and underscores. Some rows
// sit right at a limit: 0 is the excluded lower end of the timeout and 86401 is one above the
// highest. "pul" and "stauts" are close enough to a command for a suggestion; "push" gets the list
// of commands instead. "-dash" is taken for an option, but after "--" it is a branch name and is
// refused as one. A bad -C is reported under the long name, --repo.
INSTANTIATE_TEST_SUITE_P(
    Cases, OzkSyncUsage,
    testing::Values(
        UsageCase{"NoCommand", {}, "a command is required"},
        UsageCase{"UnknownCommand",
                  {"push"},
                  "unknown command 'push' (the commands are sync, pull, status, recover and "
                  "reset)\n"},
        UsageCase{
            "MistypedCommand", {"pul", "main"}, "unknown command 'pul'; did you mean 'pull'?\n"},
        UsageCase{
            "SwappedLetters", {"stauts"}, "unknown command 'stauts'; did you mean 'status'?\n"},
        UsageCase{"UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate'\n"},
        UsageCase{"UnknownOptionOfPull",
                  {"pull", "main", "--frob", "x"},
                  "unknown option '--frob' for pull\n"},
        UsageCase{"PullWithoutBranch", {"pull"}, "BRANCH is required"},
        UsageCase{"PullWithTwoBranches", {"pull", "a", "b"}, "unexpected argument for pull: b\n"},
        UsageCase{"ExtraArgumentsInTheOrderGiven",
                  {"pull", "main", "one", "two", "three"},
                  "unexpected arguments for pull: one two three\n"},
        UsageCase{"EmptyBranch", {"pull", ""}, "not a valid branch name: ''\n"},
        UsageCase{"BranchLikeAnOption",
                  {"pull", "-dash"},
                  "unknown option '-dash' for pull\nBranch names cannot start with '-'. "
                  "Arguments after '--' are never options.\n"},
        UsageCase{"DashBranchAfterSeparator",
                  {"pull", "--", "-dash"},
                  "not a valid branch name: '-dash'\n"},
        UsageCase{"RepoMissing", {"pull", "main", "--repo", "{missing}"}, "--repo: "},
        UsageCase{"DashCMissing", {"recover", "-C", "{missing}"}, "--repo: "},
        UsageCase{"RepoWithoutValue", {"recover", "--repo"}, "--repo: "},
        UsageCase{"StatusIfDue", {"status", "--if-due"}, "unknown option '--if-due' for status\n"},
        UsageCase{"TimeoutZero",
                  {"pull", "main", "--timeout", "0"},
                  "--timeout: expected a number of seconds greater than 0 and at most 86400, "
                  "not '0'\n"},
        UsageCase{"TimeoutNegative", {"pull", "main", "--timeout", "-5"}, "--timeout: "},
        UsageCase{"TimeoutWord", {"pull", "main", "--timeout", "soon"}, "--timeout: "},
        UsageCase{"TimeoutTooLong", {"pull", "main", "--timeout", "86401"}, "--timeout: "},
        UsageCase{"TimeoutWithoutValue", {"pull", "main", "--timeout"}, "--timeout: "},
        UsageCase{"ResetWithoutAState", {"reset", "--state"}, "--state: "},
        UsageCase{"ResetWithAnArgument", {"reset", "now"}, "unexpected argument for reset: now\n"},
        UsageCase{"QuietAndVerbose",
                  {"pull", "main", "-q", "-v"},
                  "--quiet and --verbose exclude each other\n"},
        UsageCase{
            "MistypedSync", {"snyc", "main"}, "unknown command 'snyc'; did you mean 'sync'?\n"},
        UsageCase{"SyncWithoutBranch", {"sync"}, "BRANCH is required"},
        UsageCase{"SyncBranchLikeAnOption",
                  {"sync", "-dash"},
                  "unknown option '-dash' for sync\nBranch names cannot start with '-'. "
                  "Arguments after '--' are never options.\n"},
        UsageCase{"SyncInvalidBranch", {"sync", "a..b"}, "not a valid branch name: 'a..b'\n"},
        UsageCase{"SyncEmptyMessage",
                  {"sync", "main", "--message", ""},
                  "--message: the commit message cannot be empty\n"},
        UsageCase{"SyncMessageWithoutText", {"sync", "main", "-m"}, "--message: "},
        UsageCase{"SyncTimeoutZero", {"sync", "main", "--timeout", "0"}, "--timeout: "},
        UsageCase{"SyncQuietAndVerbose",
                  {"sync", "main", "--quiet", "--verbose"},
                  "--quiet and --verbose exclude each other\n"},
        UsageCase{"MessageForPull",
                  {"pull", "main", "--message", "x"},
                  "unknown option '--message' for pull\n"}),
    CaseName{});

TEST_F(OzkSync, HelpAndVersionGoToStandardOutput) {
  const ChildResult version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The macro has to be a string literal, as the compiler joins it with its neighbours. The
  // comparison is of the whole output, so nothing may be printed beside this one line.
  EXPECT_EQ(version.stdout_bytes, "ozk-sync " OZK_SYNC_VERSION "\n");

  const ChildResult help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.stdout_bytes, "Usage: ozk-sync [OPTIONS] COMMAND"));

  const ChildResult pull_help = run({"pull", "--help"});
  EXPECT_EQ(pull_help.exit_code, 0);
  // Listed for pull, while the StatusIfDue row above expects status to refuse the same option.
  EXPECT_TRUE(contains(pull_help.stdout_bytes, "--if-due"));
}

// What happens to local changes and to lines that both sides changed.
TEST_F(OzkSync, SyncHelpTellsWhatBecomesOfLocalChangesAndConflicts) {
  const ChildResult help = run({"sync", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(contains(help.stdout_bytes, "Usage: ozk-sync sync [OPTIONS] BRANCH"));
  EXPECT_TRUE(contains(help.stdout_bytes, "-m,--message TEXT"));
  EXPECT_TRUE(contains(help.stdout_bytes, "Local changes (edits, deletions, new files that"));
  EXPECT_TRUE(contains(help.stdout_bytes, "'<<<<<<< ours'"));
  EXPECT_TRUE(contains(help.stdout_bytes, "BRANCH must be checked out"));
  // The line break and the indent tie the match to a row of the command list; a plain "sync" would
  // already match inside "ozk-sync".
  EXPECT_TRUE(contains(run({"--help"}).stdout_bytes, "\n  sync   "));
}

// The fragments are looked for one by one, so their order is not checked. Those with a line break
// also fix the layout: the row for status 0 must come directly below its heading.
TEST_F(OzkSync, HelpTellsExitStatusesHomeAndLocalChanges) {
  const std::string help = run({"--help"}).stdout_bytes;
  EXPECT_TRUE(contains(help, "Exit status:\n  0  done"));
  EXPECT_TRUE(contains(help, "\n  2  usage error"));
  EXPECT_TRUE(contains(help, "OZK_HOME"));
  EXPECT_TRUE(contains(help, "settings.json"));
  EXPECT_TRUE(contains(help, "'git -C DIR stash apply COMMIT'"));
  EXPECT_TRUE(contains(help, "130"));
#ifdef _WIN32
  EXPECT_TRUE(contains(help, "%LOCALAPPDATA%\\ozk"));
#else
  EXPECT_TRUE(contains(help, "~/.local/share/ozk"));
#endif
}

// Lengths are counted in bytes, so a character outside ASCII would count as more than one column.
// A new command has to be added to this list by hand.
TEST_F(OzkSync, HelpFitsEightyColumns) {
  // The element type is spelled out because a range-for cannot deduce a list from nested braces
  // alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"sync", "--help"},
        std::vector<std::string>{"pull", "--help"}, std::vector<std::string>{"status", "--help"},
        std::vector<std::string>{"recover", "--help"},
        std::vector<std::string>{"reset", "--help"}}) {
    const std::string help = run(args).stdout_bytes;
    std::size_t start = 0;
    while (start < help.size()) {
      // A last line without a line break makes find() return npos, which min() cuts to the size.
      // For "ab\ncd" the lines are 0 to 2 and 3 to 5; start then becomes 6 and the loop ends.
      const std::size_t end = std::min(help.find('\n', start), help.size());
      EXPECT_LE(end - start, 80U) << args.front() << ": " << help.substr(start, end - start);
      start = end + 1;
    }
  }
}

// The parameter is a whole command line that is valid in itself, so that the failure can come only
// from the home directory.
class OzkSyncFatalHome : public OzkSync,
                         public testing::WithParamInterface<std::vector<std::string>> {};

// OZK_HOME below a plain file: the home directory can be neither used nor created. The
// message is a sentence that names the directory and the variable, not a debug rendering.
TEST_P(OzkSyncFatalHome, PrintsTheMessageAndExitsWith2) {
  // A file in the place of a parent directory stops root as well, which permission bits would not.
  write_file(temp_.path() / "plain", "");
  const fs::path home = temp_.path() / "plain" / "home";
  ChildOptions options;
  options.environment.emplace_back("OZK_HOME", path_to_text(home));
  const ChildResult result = run(GetParam(), options);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stdout_bytes, "");
#ifdef __linux__
  // Linux has a known text for this error, so the whole message is compared; elsewhere the path
  // and the reason are left open.
  EXPECT_EQ(result.stderr_bytes, "ozk-sync: cannot use the home directory " + quote_path(home) +
                                     " (OZK_HOME): Not a directory\n");
#else
  EXPECT_TRUE(
      matches(result.stderr_bytes, "ozk-sync: cannot use the home directory * (OZK_HOME): *\n"));
#endif
  // The exact comparison on Linux already rules this out, but the open end of the other pattern
  // would let it through.
  EXPECT_EQ(result.stderr_bytes.find("Os {"), std::string::npos) << result.stderr_bytes;
}

// With --json, status still has to report this failure as plain text on standard error and print
// nothing on standard output.
INSTANTIATE_TEST_SUITE_P(Commands, OzkSyncFatalHome,
                         testing::Values(std::vector<std::string>{"status"},
                                         std::vector<std::string>{"status", "--json"},
                                         std::vector<std::string>{"pull", "main", "--if-due"},
                                         std::vector<std::string>{"sync", "main", "--if-due"}));

}  // namespace
}  // namespace ozk::test
