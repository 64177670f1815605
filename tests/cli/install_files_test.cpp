// What the program installs beside itself: the bash completion script, run in a bash child
// process as bash runs it on <TAB>, the manual page made at build time, and the systemd
// service, whose command line the program is given.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bash_completion.hpp"
#include "child_process.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

TEST(Completion, IsValidBash) {
  // With -n bash only parses the script and runs none of it, so this finds syntax errors even in
  // branches that no completion case below reaches.
  const auto result = run_child("bash", {"-n", OZK_SYNC_COMPLETION});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0) << result->stderr_bytes;
}

// One command line and the exact output expected for it. The last of the words is the one under
// the cursor, so an empty last word stands for a cursor after a space.
struct CompletionCase {
  const char* name;
  std::vector<std::string> words;
  // Compared byte for byte, so the order of the offers counts too. A lone line break means that
  // nothing is offered: printf runs its format once with an empty string when the reply array is
  // empty.
  const char* offered;
  // gtest finds this by argument-dependent lookup and prints the case's name in its messages,
  // rather than the raw bytes of the struct.
  friend void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }
};

class CompletionWords : public testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionWords, OfferWhatFitsThePosition) {
  const ChildResult result = complete(GetParam().words);
  // The child's steps are joined with &&, so a script that cannot be sourced, or a completion
  // function that returns non-zero, shows up here with its error output.
  EXPECT_EQ(result.exit_code, 0) << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes, GetParam().offered);
}

// The names become part of the test names, so each must be unique and hold only letters and
// digits. A single dash as the last word brings up short and long options, while two dashes leave
// out short ones such as -C.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionWords,
    testing::Values(
        CompletionCase{"Command", {"ozk-sync", "p"}, "pull\n"},
        CompletionCase{"Commands",
                       {"ozk-sync", ""},
                       "sync\npull\nstatus\nrecover\nreset\n--help\n--version\n"},
        CompletionCase{"CommandStartingWithS", {"ozk-sync", "s"}, "sync\nstatus\n"},
        CompletionCase{"CommandStartingWithRe", {"ozk-sync", "re"}, "recover\nreset\n"},
        CompletionCase{
            "OptionsOfReset", {"ozk-sync", "reset", "-"}, "--state\n-C\n--repo\n--help\n"},
        CompletionCase{"StatesOfReset",
                       {"ozk-sync", "reset", "--state", ""},
                       "enabled\ndeclined\nremind-later\nunset\nfailing\n"},
        CompletionCase{"StateByPrefix", {"ozk-sync", "reset", "--state", "d"}, "declined\n"},
        CompletionCase{"OptionsAfterAState",
                       {"ozk-sync", "reset", "--state", "enabled", "--"},
                       "--state\n--repo\n--help\n"},
        CompletionCase{"OptionOfPull", {"ozk-sync", "pull", "main", "--t"}, "--timeout\n"},
        CompletionCase{"OptionsOfSync",
                       {"ozk-sync", "sync", "main", "-"},
                       "-C\n--repo\n--if-due\n--timeout\n-q\n--quiet\n-v\n--verbose\n--help\n-m\n"
                       "--message\n"},
        CompletionCase{"NoMessageOptionForPull", {"ozk-sync", "pull", "main", "--m"}, "\n"},
        CompletionCase{
            "OntoCurrentOfPull", {"ozk-sync", "pull", "main", "--o"}, "--onto-current\n"},
        CompletionCase{"NoOntoCurrentForSync", {"ozk-sync", "sync", "main", "--o"}, "\n"},
        // The message is not taken for the branch.
        CompletionCase{"OptionsAfterAMessage",
                       {"ozk-sync", "sync", "-m", "text", "main", "--i"},
                       "--if-due\n"},
        CompletionCase{"NothingForAMessage", {"ozk-sync", "sync", "main", "--message", ""}, "\n"},
        CompletionCase{
            "OptionsOfStatus", {"ozk-sync", "status", "-"}, "--json\n-C\n--repo\n--help\n"},
        CompletionCase{"QuietOfRecover", {"ozk-sync", "recover", "--q"}, "--quiet\n"},
        CompletionCase{"NothingForTimeout", {"ozk-sync", "pull", "main", "--timeout", ""}, "\n"}),
    [](const testing::TestParamInfo<CompletionCase>& tested) { return tested.param.name; });

// Branches come from the working copy that -C names, origin's before the local ones.
TEST(Completion, OffersTheBranchesOfOrigin) {
  if (!git_available()) {
    GTEST_SKIP() << "git not on PATH";
  }
  const TempDir temp;
  const fs::path remote = temp.path() / "remote.git";
  const fs::path seeder = temp.path() / "seeder";
  const fs::path work = temp.path() / "work";
  init_bare_repo(remote);
  clone_repo(remote, seeder);
  commit_file(seeder, "notes.txt", "first\n", "first");
  // One commit pushed under three explicit names, so the branches on the remote don't depend on
  // the name git gives a new repository's first branch. Two of them start with "m" and one does
  // not, which lets the prefix below filter something.
  git_ok(seeder, {"push", "origin", "HEAD:main", "HEAD:drafts", "HEAD:mobile"});
  clone_repo(remote, work);
  // Exists in this clone alone. It must be missing from the completions of an empty word below,
  // which shows that local branches are not mixed in when origin has some.
  git_ok(work, {"branch", "local-only"});

  const ChildResult origin = complete({"ozk-sync", "pull", "-C", path_to_text(work), "m"});
  EXPECT_EQ(origin.stdout_bytes, "main\nmobile\n") << origin.stderr_bytes;
  const ChildResult all = complete({"ozk-sync", "pull", "-C", path_to_text(work), ""});
  EXPECT_EQ(all.stdout_bytes, "drafts\nmain\nmobile\n") << all.stderr_bytes;

  // The bare repository has no remote of its own, so its three pushed branches can only come from
  // its local heads.
  const ChildResult bare = complete({"ozk-sync", "pull", "-C", path_to_text(remote), ""});
  EXPECT_EQ(bare.stdout_bytes, "drafts\nmain\nmobile\n") << "no origin: the local branches";

  const ChildResult sync = complete({"ozk-sync", "sync", "-C", path_to_text(work), "d"});
  EXPECT_EQ(sync.stdout_bytes, "drafts\n") << sync.stderr_bytes;
}

// Binary mode keeps line breaks as they are stored. A file that cannot be opened gives an empty
// string, so a search in the result fails rather than the read.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the build makes, installed below `prefix`; the service is written by the install.
fs::path install_to(const fs::path& prefix) {
  // The build directory must already be built, since this step only copies and writes files. The
  // prefix given here overrides the one set when the build was configured, which keeps the install
  // inside the test's own directory.
  const auto installed =
      run_child(OZK_CMAKE_COMMAND, {"--install", OZK_BUILD_DIR, "--prefix", path_to_text(prefix)});
  if (!installed || installed->exit_code != 0) {
    // The error text is read only when the child ran; without a result there is none to read.
    throw FixtureFailure("cmake --install failed: " +
                         (installed ? installed->stderr_bytes : std::string("cannot start")));
  }
  return prefix / "share" / "ozk-sync" / "systemd" / "ozk-sync.service";
}

// The words of the service's ExecStart line, the program's path first.
std::vector<std::string> service_command(const fs::path& service) {
  std::ifstream file(service);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("ExecStart=")) {
      // Splits at white space alone, without systemd's quoting rules, so it suits command lines
      // whose words hold no spaces. "ExecStart=/p/bin/ozk-sync sync -q" gives "/p/bin/ozk-sync",
      // "sync" and "-q".
      std::istringstream words(line.substr(line.find('=') + 1));
      return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
  }
  throw FixtureFailure("no ExecStart in " + path_to_text(service));
}

// The timer's runs must be scheduled and quiet syncs: with the record "failing" such a run
// is not due and exits 0, saying so only by the daily notice on standard error; an
// unscheduled one would fail on a directory that is no working copy.
TEST(Service, RunsAQuietScheduledSync) {
  const TempDir prefix;
  const TempDir temp;
  const std::vector<std::string> command = service_command(install_to(prefix.path()));
  // Stops the test here when words are missing, since the next lines read the first two without a
  // check of their own.
  ASSERT_GE(command.size(), 2U);
  EXPECT_EQ(command.front(), path_to_text(prefix.path() / "bin" / "ozk-sync"));
  EXPECT_EQ(command[1], "sync");
  std::vector<std::string> args(command.begin() + 1, command.end());
  for (std::string& arg : args) {
    // Only systemd replaces %h, with the user's home directory, so the test has to do it before
    // running the command itself. "%h/notes" loses its first three characters and becomes "notes"
    // below the temporary directory, created but left empty.
    if (arg.starts_with("%h/")) {
      fs::create_directories(temp.path() / arg.substr(3));
      arg = path_to_text(temp.path() / arg.substr(3));
    }
  }
  overwrite_file(temp.path() / "settings.json", R"({"sync": {"state": "failing"}})");
  ChildOptions options;
  // Points the program at the settings file just written, so the outcome does not depend on the
  // settings of whoever runs the tests.
  options.environment.emplace_back("OZK_HOME", path_to_text(temp.path()));

  const auto result = run_child(command.front(), args, options);

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0) << result->stderr_bytes;
  EXPECT_EQ(result->stdout_bytes, "");
  // The notice must come first on standard error, so any other message before it fails the test.
  // Only its beginning is compared, as the rest is not fixed here.
  EXPECT_TRUE(result->stderr_bytes.starts_with("ozk-sync: scheduled syncs of "))
      << result->stderr_bytes;
}

// The service runs the program that the same install put in place, whatever the prefix.
TEST(SystemdService, RunsTheProgramOfTheInstallPrefix) {
  const TempDir prefix;
  const fs::path service = install_to(prefix.path());
  // The leading line break ties the match to the start of a line, so a commented-out entry does
  // not count, and the trailing space makes "sync" a whole word.
  EXPECT_NE(read_whole(service).find("\nExecStart=" + path_to_text(prefix.path() / "bin") +
                                     "/ozk-sync sync "),
            std::string::npos)
      << read_whole(service);
  const auto verified = run_child("systemd-analyze", {"verify", path_to_text(service)});
  // Exit code 127 is the shell convention for a command that was not found, so it is treated like
  // a child that never started. If the check above failed, the test still counts as failed,
  // because gtest ranks a failure over a skip.
  if (!verified || verified->exit_code == 127) {
    GTEST_SKIP() << "systemd-analyze cannot be run; the ExecStart line was checked";
  }
  EXPECT_EQ(verified->exit_code, 0) << verified->stderr_bytes;
}

TEST(ManPage, IsMadeFromTheHelp) {
#ifndef OZK_SYNC_MAN_PAGE
  // Chosen by the preprocessor rather than at run time, because the other branch names the macro
  // and would not compile without it.
  GTEST_SKIP() << "help2man was not found when the build was configured";
#else
  std::ifstream file(OZK_SYNC_MAN_PAGE, std::ios::binary);
  ASSERT_TRUE(file) << OZK_SYNC_MAN_PAGE;
  const std::string page{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The parts are searched in the page's roff source, not in its rendered text. Each doubled
  // backslash is one in the page, so the literal for "if-due" matches dashes written there as \-.
  // Order is not checked, and a missing part is reported by name without ending the loop.
  for (const char* part :
       {".TH OZK-SYNC \"1\"", ".SH ENVIRONMENT", "OZK_HOME", "Exit status", ".SS sync",
        "--message TEXT", ".SS pull", "--timeout SECONDS", ".SS recover", ".SS reset",
        "--state STATE", ".SH EXAMPLES", "\\-\\-if\\-due \\-q",
        "stash apply 3f2c5d0e9a7b41c8d2e6f0a1b3c5d7e9f1a2e91a", "rebase \\-\\-continue",
        ".SH \"SEE ALSO\"", ".BR systemd.timer (5)"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
#endif
}

}  // namespace
}  // namespace ozk::test
