/*
 * Checks the git fixtures in three settings: with the real git in temporary directories, with the
 * fake git first on PATH, and with a PATH that holds no git. The fake git's rules force exit codes
 * and outputs that a real git gives only in rare states, and its log shows the exact arguments
 * passed. Pure text helpers are covered by tables of cases. Tests that change PATH or OZK_HOME
 * hold serial_lock() from before the change until the old value is back, because the environment
 * belongs to the whole process.
 */
#include "sync_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "common/text.hpp"
#include "fake_git_env.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHome = "OZK_HOME";

// The message of the FixtureFailure that `action` throws; a test failure when it throws
// none.
std::string failure_of(const std::function<void()>& action) {
  // Catches only FixtureFailure; another exception passes through and fails the test with its own
  // message.
  try {
    action();
  } catch (const FixtureFailure& failure) {
    return failure.what();
  }
  // Not fatal: the caller goes on with an empty message, and its comparison then usually fails as
  // well.
  ADD_FAILURE() << "expected a FixtureFailure";
  return {};
}

// Names a parameterised case after its `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& tested) const {
    // GoogleTest accepts only letters, digits and underscores here, and names must be unique
    // within a suite instance.
    return tested.param.name;
  }
};

// Macros: GTEST_SKIP leaves the test body, which a function it is called from cannot do.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define SKIP_WITHOUT_GIT()               \
  do {                                   \
    if (!git_available())                \
      GTEST_SKIP() << "git not on PATH"; \
  } while (false)

// ---- {args} ----------------------------------------------------------------------------

struct ArgsCase {
  const char* name;
  GitArgs args;
  std::string rendered;
  // Without PrintTo, GoogleTest would describe a failing parameter by the raw bytes of the struct.
  friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class FormatArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(FormatArgs, QuotesEachItemAndEscapesQuotesAndBackslashes) {
  EXPECT_EQ(format_args(GetParam().args), GetParam().rendered);
}

// In "backslashes" the second item is the two characters \" and each gets its own backslash,
// giving \\\" between the outer quotes. "none" and "empty_item" must stay distinguishable: []
// against [""].
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatArgs,
    testing::Values(ArgsCase{"push", {"push", "origin", "main"}, R"(["push", "origin", "main"])"},
                    ArgsCase{"none", {}, "[]"}, ArgsCase{"empty_item", {""}, R"([""])"},
                    ArgsCase{"quote", {R"(say "hi")"}, R"(["say \"hi\""])"},
                    ArgsCase{"backslashes", {R"(C:\dir\)", R"(\")"}, R"(["C:\\dir\\", "\\\""])"},
                    ArgsCase{"line_end_kept", {"a\nb"}, "[\"a\nb\"]"}),
    CaseName{});

class GitFixture : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests need no check of their
  // own. The bare repository is made after it, since that already needs git.
  void SetUp() override {
    SKIP_WITHOUT_GIT();
    init_bare_repo(remote_);
  }

  // Must be declared before remote_, whose initialiser uses its path.
  TempDir temp_;
  fs::path remote_ = temp_.path() / "remote.git";
};

// ---- repositories, with the real git -----------------------------------------------------

TEST_F(GitFixture, InitBareRepoCreatesMissingParentsAndStartsOnMain) {
  // Neither "a" nor "b" exists yet, so the fixture has to create the whole chain.
  const fs::path nested = temp_.path() / "a" / "b" / "r.git";
  init_bare_repo(nested);
  EXPECT_EQ(git_stdout(nested, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_stdout(nested, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(GitFixture, CloneOfEmptyRemoteNamesItsUnbornBranchAndHasTheIdentity) {
  const fs::path clone = temp_.path() / "clone";
  clone_repo(remote_, clone);

  const std::string branch = current_branch(clone);
  // Reading HEAD as a file checks current_branch against a source other than git's own answer. An
  // unreadable HEAD would give empty text and fail the comparison.
  if (refs_are_files(clone)) {  // a reftable HEAD names refs/heads/.invalid
    EXPECT_EQ(read_text_normalized(clone / ".git" / "HEAD"), "ref: refs/heads/" + branch + "\n");
  }
  EXPECT_FALSE(branch.empty());
  EXPECT_EQ(git_stdout(clone, {"config", "user.name"}), kFixtureName);
  EXPECT_EQ(git_stdout(clone, {"config", "user.email"}), kFixtureEmail);
}

TEST_F(GitFixture, CommitFileCommitsWithTheIdentityAndReturnsTheShortId) {
  const fs::path clone = temp_.path() / "clone";
  clone_repo(remote_, clone);
  // With the name gone from the clone's config, the author checked below can come only from the
  // options that commit_file passes.
  git_ok(clone, {"config", "--unset", "user.name"});  // the command line alone must do

  const std::string id = commit_file(clone, "seed.txt", "seed\n", "seed commit");

  EXPECT_EQ(id, git_stdout(clone, {"rev-parse", "--short", "HEAD"}));
  EXPECT_EQ(git_stdout(clone, {"log", "-1", "--format=%an <%ae>|%s"}),
            std::string(kFixtureName) + " <" + std::string(kFixtureEmail) + ">|seed commit");
  // The file holds "seed\n"; git_stdout trims the line end.
  EXPECT_EQ(git_stdout(clone, {"show", "HEAD:seed.txt"}), "seed");
}

TEST_F(GitFixture, CommitFileOfUnchangedContentFails) {
  const fs::path clone = temp_.path() / "clone";
  clone_repo(remote_, clone);
  (void)commit_file(clone, "seed.txt", "seed\n", "seed commit");
  // Runs the same failing commit directly to learn what this git writes to standard error, so the
  // expectation does not depend on git's version or language. A refused commit changes nothing, so
  // commit_file then meets the same state.
  const GitArgs commit{"-c",     "user.email=" + std::string(kFixtureEmail),
                       "-c",     "user.name=ozk-test",
                       "commit", "-m",
                       "again"};
  const FixtureOutput rerun = git_output(clone, commit);
  ASSERT_FALSE(rerun.success());

  const std::string message =
      failure_of([&] { (void)commit_file(clone, "seed.txt", "seed\n", "again"); });

  EXPECT_EQ(message, "git commit failed in " + path_to_text(clone) + ": " +
                         decode_utf8_lossy(rerun.stderr_bytes));
}

// ---- against the fake git ------------------------------------------------------------

// The fixtures run the fake git first on PATH; what its rules do not end goes to the real
// git, when there is one. PATH and the rules are process-wide, hence the lock.
class FakeGitFixture : public testing::Test {
 protected:
  void set_rules(std::string_view rules) { fake_.set_rules(rules); }
  void clear_rules() { fake_.set_rules(std::nullopt); }
  [[nodiscard]] bool has_real_git() const { return fake_.has_real_git(); }

  // One line per invocation: its arguments, each quoted by quote_escaped, blank-separated.
  [[nodiscard]] std::string invocations() const { return read_text_normalized(log_file_); }

  // The order of these members matters. The lock is taken before fake_ changes the environment
  // and, as members are destroyed in reverse, released after fake_ has restored it. The log path
  // has to exist before fake_ receives it, and real_git() runs as an argument, while PATH is still
  // unchanged.
  std::unique_lock<std::mutex> lock_ = serial_lock();
  TempDir temp_;
  fs::path log_file_ = temp_.path() / "git.log";
  FakeGitEnv fake_{real_git(), log_file_};
};

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): see SKIP_WITHOUT_GIT
#define SKIP_WITHOUT_REAL_GIT()                         \
  do {                                                  \
    if (!has_real_git())                                \
      GTEST_SKIP() << "no real git on PATH to hand to"; \
  } while (false)

// Each argument reaches git as one argument, unchanged: no shell, and on Windows a
// command line that the C runtime splits back into exactly these arguments.
TEST_F(FakeGitFixture, ArgumentsReachGitUnchanged) {
  // Ends the invocation with success, so no real git is needed and nonsense arguments do no harm.
  set_rules("*:exit=0");
  // Items that careless quoting would damage: a final backslash can swallow a closing quote, an
  // empty item can vanish, and a shell would expand %PATH% or act on the operators.
  const GitArgs args{"two words", R"(say "hi")", R"(trailing\)",   R"(back\\"slash)", "",
                     "tab\there", "line\nend",   "\xC3\xBCnicode", "%PATH%&|<>^"};
  git_ok(temp_.path(), args);
  // git_output puts "-C" and the directory in front, so the log starts with them.
  std::string expected = quote_escaped("-C") + " " + quote_escaped(path_to_text(temp_.path()));
  for (const std::string& arg : args)
    expected += " " + quote_escaped(arg);
  EXPECT_EQ(invocations(), expected + "\n");
}

// A failing git that writes to both streams: each message carries the standard error,
// untrimmed, and never the standard output; the {args} list is the caller's alone.
struct FailingCall {
  const char* name;
  const char* rules;
  // A plain function pointer suffices because the lambdas capture nothing; the directory is passed
  // in, as it does not exist yet when the cases are listed.
  void (*call)(const fs::path& dir);
  const char* message;  // {dir} stands for the directory
  friend void PrintTo(const FailingCall& c, std::ostream* os) { *os << c.name; }
};

class FailureMessage : public FakeGitFixture, public testing::WithParamInterface<FailingCall> {};

TEST_P(FailureMessage, CarriesStandardErrorOnly) {
  const std::string dir = path_to_text(temp_.path());
  std::string expected = GetParam().message;
  // 5 is the length of "{dir}". A message without the placeholder, as for clone_repo, is compared
  // unchanged.
  if (const auto at = expected.find("{dir}"); at != std::string::npos)
    expected.replace(at, 5, dir);
  set_rules(GetParam().rules);
  EXPECT_EQ(failure_of([&] { GetParam().call(temp_.path()); }), expected);
}

// The commit_file cases let "add" succeed so that the failure comes from "commit". In the silent
// case git explains itself on standard output only, so the message ends right after the colon and
// blank.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailureMessage,
    testing::Values(
        FailingCall{"git_ok", "*:stdout=to stdout\\n,stderr=to stderr\\n,exit=1",
                    [](const fs::path& dir) {
                      git_ok(dir, {"push", "origin", "main"});
                    },
                    "git [\"push\", \"origin\", \"main\"] failed in {dir}: to stderr\n"},
        FailingCall{"git_stdout", "*:stdout=to stdout\\n,stderr=to stderr\\n,exit=1",
                    [](const fs::path& dir) {
                      (void)git_stdout(dir, {"a\"b", "c\\d"});
                    },
                    "git [\"a\\\"b\", \"c\\\\d\"] failed in {dir}: to stderr\n"},
        FailingCall{"commit_file",
                    "add:exit=0;commit:stdout=to stdout\\n,stderr=to stderr\\n,exit=1",
                    [](const fs::path& dir) { (void)commit_file(dir, "f.txt", "x", "m"); },
                    "git commit failed in {dir}: to stderr\n"},
        FailingCall{"commit_file_silent", "add:exit=0;commit:stdout=nothing to commit\\n,exit=1",
                    [](const fs::path& dir) { (void)commit_file(dir, "f.txt", "x", "m"); },
                    "git commit failed in {dir}: "},
        FailingCall{"clone_repo", "clone:stdout=to stdout\\n,stderr=to stderr\\n,exit=1",
                    [](const fs::path& dir) { clone_repo(dir / "src.git", dir / "dst"); },
                    "git clone failed: to stderr\n"}),
    CaseName{});

TEST_F(FakeGitFixture, InitBareRepoFallsBackWhenInitialBranchIsRejected) {
  const fs::path repo = temp_.path() / "r.git";
  const fs::path reference = temp_.path() / "reference.git";
  SKIP_WITHOUT_REAL_GIT();
  // Only the first attempt carries this option and is rejected; the second matches no rule and
  // reaches the real git, which creates the repository.
  set_rules("--initial-branch:stderr=error: unknown option `initial-branch'\\n,exit=129");

  init_bare_repo(repo);

  const std::string text = quote_escaped(path_to_text(repo));
  // Compared before the git calls below, which would add their own lines to the log.
  EXPECT_EQ(invocations(), "\"init\" \"--bare\" \"--initial-branch=main\" " + text +
                               "\n\"init\" \"--bare\" " + text + "\n");
  clear_rules();
  EXPECT_EQ(git_stdout(repo, {"rev-parse", "--is-bare-repository"}), "true");
  // A plain init by the same git shows the default branch on this machine, so the test holds
  // whatever the user's git configuration says.
  git_ok(temp_.path(), {"init", "--bare", path_to_text(reference)});
  EXPECT_EQ(git_stdout(repo, {"symbolic-ref", "HEAD"}),
            git_stdout(reference, {"symbolic-ref", "HEAD"}))
      << "HEAD must keep git's default initial branch";
}

TEST_F(FakeGitFixture, InitBareRepoFallbackFailureReportsItsOwnStandardError) {
  // The two attempts get different texts. The second has no "--initial-branch", so the "init" rule
  // answers it, and "first" must not appear in the message.
  set_rules("--initial-branch:stderr=first\\n,exit=129;init:stderr=second\\n,exit=1");
  EXPECT_EQ(failure_of([&] { init_bare_repo(temp_.path() / "r.git"); }),
            "git init --bare failed: second\n");
}

TEST_F(FakeGitFixture, GitStdoutTrimsTheLineEnd) {
  // Raw strings: the rule receives a backslash and a letter, which the fake git turns into the
  // control character. The last case also needs the leading blank and the tab trimmed.
  for (const char* output : {R"(main\n)", R"(main\r\n)", R"( main\t\r\n)"}) {
    set_rules(std::string("symbolic-ref:stdout=") + output);
    EXPECT_EQ(current_branch(temp_.path()), "main") << output;
  }
}

// ---- read_text_normalized --------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string bytes;
  std::string text;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class ReadTextNormalized : public testing::TestWithParam<TextCase> {};

TEST_P(ReadTextNormalized, FoldsCrLfPairsOnly) {
  const TempDir dir;
  overwrite_file(dir.path() / "f.txt", GetParam().bytes);
  EXPECT_EQ(read_text_normalized(dir.path() / "f.txt"), GetParam().text);
}

// In "cr_cr_lf" only the second CR belongs to a pair, so "a\r\n" is left and not folded again. One
// invalid byte empties the whole result, even though "seed" before it is valid.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTextNormalized,
                         testing::Values(TextCase{"cr_cr_lf", "a\r\r\n", "a\r\n"},
                                         TextCase{"crlf_lines", "x\r\ny\r\n", "x\ny\n"},
                                         TextCase{"lone_cr_at_end", "a\r", "a\r"},
                                         TextCase{"lf_cr", "\n\r", "\n\r"},
                                         TextCase{"lf_kept", "seed v2\n", "seed v2\n"},
                                         TextCase{"empty", "", ""},
                                         TextCase{"invalid_utf8", "seed\r\n\xFF", ""},
                                         TextCase{"valid_non_ascii", "\xC3\xA9\r\n", "\xC3\xA9\n"}),
                         CaseName{});

TEST(ReadTextNormalizedFile, MissingFileOrDirectoryGivesEmptyText) {
  const TempDir dir;
  EXPECT_EQ(read_text_normalized(dir.path() / "missing.txt"), "");
  // A directory exists but has no bytes to read as a file; it must give the same result as a
  // missing one.
  EXPECT_EQ(read_text_normalized(dir.path()), "");
}

// ---- HomeOverride ----------------------------------------------------------------------

// Sets the variable to text that is not valid Unicode.
void set_invalid_text(const char* name) {
#ifdef _WIN32
  const std::u16string name16 = utf8_to_utf16(name);
  // wchar_t has 16 bits on Windows, so the UTF-16 units can be copied one by one.
  const std::wstring wname(name16.begin(), name16.end());
  // 0xD800 is the first half of a surrogate pair, and the "x" after it is no second half, so the
  // text is not valid UTF-16.
  const wchar_t lone_surrogate[] = {static_cast<wchar_t>(0xD800), L'x', L'\0'};
  if (!SetEnvironmentVariableW(wname.c_str(), lone_surrogate)) {
    throw std::runtime_error("cannot set " + std::string(name));
  }
#else
  // The bytes FF and FE occur nowhere in valid UTF-8.
  set_env(name, "\xFF\xFE");
#endif
}

enum class Earlier { Unset, Value, InvalidText };

struct HomeCase {
  const char* name;
  Earlier earlier;
  // What OZK_HOME must hold once the guard is gone; nullopt means that it must be unset.
  std::optional<std::string> after;
  friend void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }
};

class HomeOverrideRestores : public testing::TestWithParam<HomeCase> {};

TEST_P(HomeOverrideRestores, TheEarlierState) {
  const auto lock = serial_lock();
  // Starts each case from an unset variable and gives the developer's own value back at the end.
  // It is declared after the lock, so that happens while the lock is still held.
  const ScopedEnv saved(kHome, std::nullopt);
  if (GetParam().earlier == Earlier::Value)
    set_env(kHome, "/earlier/home");
  if (GetParam().earlier == Earlier::InvalidText)
    set_invalid_text(kHome);
  const TempDir home;
  {
    // The inner block ends the guard, so the check after it sees the restored state.
    const HomeOverride override_home(home.path());
    EXPECT_EQ(get_env(kHome), path_to_text(home.path()));
  }
  EXPECT_EQ(get_env(kHome), GetParam().after);
}

// Invalid text cannot be kept as a string, so that case expects the variable to be removed rather
// than restored.
INSTANTIATE_TEST_SUITE_P(Cases, HomeOverrideRestores,
                         testing::Values(HomeCase{"unset", Earlier::Unset, std::nullopt},
                                         HomeCase{"set", Earlier::Value, "/earlier/home"},
                                         HomeCase{"invalid_text", Earlier::InvalidText,
                                                  std::nullopt}),
                         CaseName{});

// A failure raised while the guards are held releases them on the way out. (Without git
// the failure is the spawn failure, which must release them just the same.)
TEST(FixtureFailure, ReleasesTheGuards) {
  const auto lock = serial_lock();
  const ScopedEnv saved(kHome, "/earlier/home");
  // Declared outside the action, so the path can still be checked after the directory's guard is
  // gone.
  fs::path temp_path;

  const std::string message = failure_of([&] {
    const TempDir temp;
    temp_path = temp.path();
    const HomeOverride override_home(temp.path());
    // Fails in any case: the new directory has no such branch, and git exits with non-zero.
    git_ok(temp.path(), {"rev-parse", "--verify", "refs/heads/no-such-branch"});
  });

  EXPECT_FALSE(message.empty());
  EXPECT_EQ(get_env(kHome), "/earlier/home");
  // An empty path would never exist, so the next check would then pass without proving anything.
  EXPECT_FALSE(temp_path.empty());
  EXPECT_FALSE(fs::exists(temp_path));
}

// ---- without git -----------------------------------------------------------------------

TEST(WithoutGit, AvailabilityIsFalseAndEveryFixtureFailsWithItsSpawnMessage) {
  const auto lock = serial_lock();
  const TempDir temp;
  const fs::path empty_dir = temp.path() / "empty";
  fs::create_directory(empty_dir);
  // PATH names an empty directory instead of being removed, because a POSIX program search may
  // fall back to a default path when PATH is unset.
  const ScopedEnv path("PATH", path_to_text(empty_dir));

  EXPECT_FALSE(git_available());
  const fs::path& dir = temp.path();
  EXPECT_TRUE(
      failure_of([&] { (void)git_output(dir, {"status"}); }).starts_with("git spawn failed: "));
  EXPECT_TRUE(failure_of([&] { git_ok(dir, {"status"}); }).starts_with("git spawn failed: "));
  EXPECT_TRUE(failure_of([&] { (void)current_branch(dir); }).starts_with("git spawn failed: "));
  // The file is written before git is needed, so the failure comes from "git add" and has the
  // general prefix.
  EXPECT_TRUE(
      failure_of([&] { (void)commit_file(dir, "f", "x", "m"); }).starts_with("git spawn failed: "));
  // The prefix has no "(no flag)", which shows that a git that cannot be started ends the fixture
  // at the first attempt instead of trying the fallback.
  EXPECT_TRUE(failure_of([&] {
                init_bare_repo(dir / "r.git");
              }).starts_with("git init --bare spawn failed: "));
  EXPECT_TRUE(failure_of([&] {
                clone_repo(dir / "r.git", dir / "c");
              }).starts_with("git clone spawn failed: "));
  // The prefix checks would pass with nothing after the colon; this one requires that the cause
  // follows.
  EXPECT_GT(failure_of([&] { git_ok(dir, {"status"}); }).size(),
            std::string("git spawn failed: ").size());
}

}  // namespace
}  // namespace ozk::test
