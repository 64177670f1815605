/*
 * Checks how the application picks its home directory from environment variables, when it creates
 * that directory, and which failures stop it with a fatal error. The fixtures hold a process-wide
 * test lock and guards that point the variables into a temporary directory. Tests then layer
 * further guards on top and call home_dir, which resolves and creates, or default_home_dir, which
 * only resolves the platform default. Paths are compared with values built from the same temporary
 * directory, and fatal stops by the text of their message. A table of cases, chosen per platform,
 * covers how the variables of the default fall back on each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace ozk {
namespace {

namespace fs = std::filesystem;

// The lossy text of the value that make_not_text stores.
constexpr std::string_view kNotTextLossy = "\xEF\xBF\xBDx";

// Replaces the variable's value with one that is not valid text: bytes that are not UTF-8 on
// POSIX, an unpaired surrogate on Windows. The caller's ScopedEnv for the same name restores
// the original.
void make_not_text(const std::string& name) {
#ifdef _WIN32
  // Widens character by character, which is right only for ASCII variable names such as those used
  // here.
  const std::wstring wide_name(name.begin(), name.end());
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name.c_str(), L"\xD800x"));
#else
  // The byte 0xFF never occurs in UTF-8, and the x after it is no hex digit, so it ends the escape
  // and stays a character of its own. Lossy conversion turns the byte into U+FFFD, which gives
  // kNotTextLossy.
  test::set_env(name, "\xFFx");
#endif
}

void make_plain_file(const fs::path& file) {
  // An ASSERT in a helper returns from the helper only, so the calling test runs on after a
  // failure here.
  test::overwrite_file(file, "plain");
  ASSERT_TRUE(fs::is_regular_file(file));
}

// The message of the FatalError that `call` throws; fails the test when it returns.
std::string fatal_message(const std::function<void()>& call) {
  // Only FatalError is caught. An exception of another type leaves this function and fails the
  // test through the framework.
  try {
    call();
  } catch (const FatalError& error) {
    return error.what();
  }
  // ADD_FAILURE is used because ASSERT macros need a function that returns void. The empty result
  // then also differs from the message the caller expects.
  ADD_FAILURE() << "no fatal stop";
  return {};
}

// OZK_HOME unset and every variable of the platform default pointed into a fresh directory,
// so that no test reaches the real per-user directories.
class HomeDirTest : public ::testing::Test {
 protected:
  [[nodiscard]] const fs::path& temp() const { return temp_.path(); }

  // Holds only while the fixture's own variables are in force. A test that points the base
  // variable elsewhere must build its own expectation.
  [[nodiscard]] fs::path expected_default() const {
#if defined(_WIN32)
    return temp() / "local" / "ozk";
#elif defined(__APPLE__)
    return temp() / "home" / "Library" / "Application Support" / "ozk";
#else
    return temp() / "xdg" / "ozk";
#endif
  }

 private:
  // Declared first so that it is destroyed last: the variables are restored while the lock still
  // keeps out other tests that change the environment.
  std::unique_lock<std::mutex> lock_ = test::serial_lock();
  // Must stay above the guards below, because their initializers already call temp().
  test::TempDir temp_;
  test::ScopedEnv ozk_home_{"OZK_HOME", std::nullopt};
#ifdef _WIN32
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", path_to_text(temp() / "local")};
  test::ScopedEnv user_profile_{"USERPROFILE", path_to_text(temp() / "profile")};
#else
  test::ScopedEnv xdg_data_home_{"XDG_DATA_HOME", path_to_text(temp() / "xdg")};
  test::ScopedEnv home_{"HOME", path_to_text(temp() / "home")};
#endif
};

TEST_F(HomeDirTest, ExistingDirectoryIsReturnedAndNothingCreated) {
  const fs::path dir = temp() / "existing";
  fs::create_directory(dir);
  const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(dir));
  EXPECT_EQ(home_dir(), dir);
  // The listing also shows that no platform default was created beside the chosen directory.
  EXPECT_EQ(test::entry_names(temp()), std::vector<std::string>{"existing"});
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(HomeDirTest, MissingLevelsAreCreated) {
  const fs::path dir = temp() / "a" / "b" / "c";
  const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(dir));
  EXPECT_EQ(home_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir));
}

#ifndef _WIN32
// "0700", or "missing".
std::string mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return "missing";
  }
  std::array<char, 8> text{};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. That is
  // at most four octal digits, so the text and its terminator fit into the eight characters; a
  // directory with rwx for its owner alone gives "0700".
  static_cast<void>(std::snprintf(text.data(), text.size(), "%04o",
                                  static_cast<unsigned>(status.st_mode & 07777)));
  return text.data();
}

// The settings file may hold credentials: whatever the umask, the levels that home_dir
// creates are the user's alone, and the one that was there keeps its mode.
TEST_F(HomeDirTest, CreatedLevelsArePrivateAndExistingOnesKeepTheirMode) {
  // Directories requested with mode 0777 would come out as 0755, 0700 and 0777 under these three
  // masks, so only the second round would pass by luck.
  for (const mode_t umask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(umask));
    const test::TempDir base;
    // chmod ignores the umask, so the existing level has exactly this mode in each round. It
    // differs from 0700, so tightening it by mistake would show.
    ASSERT_EQ(::chmod(base.path().c_str(), 0751), 0);
    const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(base.path() / "a" / "b"));
    // The lambda confines the changed umask to the home_dir call; the mode checks run after it has
    // been restored.
    const fs::path dir = [&] {
      const test::ScopedUmask scoped(umask);
      return home_dir();
    }();
    EXPECT_EQ(mode_of(base.path() / "a"), "0700");
    EXPECT_EQ(mode_of(dir), "0700");
    EXPECT_EQ(mode_of(base.path()), "0751");
  }
}

TEST_F(HomeDirTest, CreatedDefaultIsPrivate) {
  const fs::path dir = [] {
    const test::ScopedUmask scoped(022);
    return home_dir();
  }();
  EXPECT_EQ(mode_of(dir), "0700");
}
#endif

// A path that already exists is accepted even when it is no directory. The failure comes only when
// a level has to be created below a file, as in UncreatableOverrideIsFatal.
TEST_F(HomeDirTest, PlainFileIsReturnedUnchanged) {
  const fs::path file = temp() / "plain";
  make_plain_file(file);
  const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(file));
  EXPECT_EQ(home_dir(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
}

// The fixture only names the base directory and never creates it, so home_dir has to make the base
// as well as the last level.
TEST_F(HomeDirTest, UnsetOverrideUsesTheCreatedDefault) {
  EXPECT_EQ(home_dir(), expected_default());
  EXPECT_TRUE(fs::is_directory(expected_default()));
}

TEST_F(HomeDirTest, EmptyOverrideCountsAsUnset) {
  const test::ScopedEnv ozk_home("OZK_HOME", "");
  EXPECT_EQ(home_dir(), expected_default());
  EXPECT_TRUE(fs::is_directory(expected_default()));
}

TEST_F(HomeDirTest, OverrideThatIsNotTextCountsAsUnset) {
  // The guard has to exist before make_not_text overwrites the value, since it is what restores
  // the variable; the placeholder itself is never read by home_dir.
  const test::ScopedEnv ozk_home("OZK_HOME", "placeholder");
  make_not_text("OZK_HOME");
  EXPECT_EQ(home_dir(), expected_default());
  EXPECT_TRUE(fs::is_directory(expected_default()));
}

// Rules out a result cached from the first call. The guards end in reverse order, so the second
// puts back the first one's value before the first restores the unset state.
TEST_F(HomeDirTest, ChangedOverrideTakesEffectAtTheNextCall) {
  const test::ScopedEnv first("OZK_HOME", path_to_text(temp() / "first"));
  EXPECT_EQ(home_dir(), temp() / "first");
  const test::ScopedEnv second("OZK_HOME", path_to_text(temp() / "second"));
  EXPECT_EQ(home_dir(), temp() / "second");
  EXPECT_TRUE(fs::is_directory(temp() / "second"));
}

TEST_F(HomeDirTest, SettingsFileLiesInTheHomeDirectory) {
  const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(temp() / "h"));
  // Asking for the settings path creates the home directory too, which the next check relies on.
  EXPECT_EQ(settings_path(), temp() / "h" / "settings.json");
  EXPECT_TRUE(fs::is_directory(temp() / "h"));
}

TEST_F(HomeDirTest, UncreatableOverrideIsFatal) {
  make_plain_file(temp() / "plain");
  // The parent is a plain file, so creating the directory fails with ENOTDIR, which is error 20 on
  // Linux. The full text is compared there and only the prefix elsewhere.
  const test::ScopedEnv ozk_home("OZK_HOME", path_to_text(temp() / "plain" / "sub"));
  const std::string message = fatal_message([] { home_dir(); });
#ifdef __linux__
  EXPECT_EQ(message,
            "Failed to create OZK_HOME directory: Os { code: 20, kind: NotADirectory, message: "
            "\"Not a directory\" }");
#else
  EXPECT_TRUE(message.starts_with("Failed to create OZK_HOME directory: Os { code: ")) << message;
#endif
}

TEST_F(HomeDirTest, UncreatableDefaultIsFatal) {
  // The fixture leaves OZK_HOME unset, so the default is taken and would lie below this plain
  // file. The message names the ozk home directory instead of OZK_HOME, which tells the two
  // failures apart.
  make_plain_file(temp() / "plain");
#ifdef _WIN32
  const test::ScopedEnv base("LOCALAPPDATA", path_to_text(temp() / "plain"));
#elif defined(__APPLE__)
  const test::ScopedEnv base("HOME", path_to_text(temp() / "plain"));
#else
  const test::ScopedEnv base("XDG_DATA_HOME", path_to_text(temp() / "plain"));
#endif
  const std::string message = fatal_message([] { home_dir(); });
  EXPECT_TRUE(message.starts_with("Failed to create ozk home directory: Os { code: ")) << message;
}

// Runs in the fresh directory, restoring the current directory afterwards.
class InTempDirectory : public HomeDirTest {
 protected:
  void SetUp() override { fs::current_path(temp()); }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time temp_ ends. Windows refuses to remove a current directory.
  void TearDown() override { fs::current_path(saved_); }

 private:
  // Initialized while the fixture is constructed, before SetUp changes the current directory.
  fs::path saved_ = fs::current_path();
};

// The profile variable set to the empty text is used: the default becomes a relative path.
TEST_F(InTempDirectory, EmptyProfileGivesARelativeDefaultCreatedBelowTheCurrentDirectory) {
#if defined(_WIN32)
  const test::ScopedEnv local_app_data("LOCALAPPDATA", std::nullopt);
  const test::ScopedEnv user_profile("USERPROFILE", "");
  const fs::path expected = fs::path("AppData") / "Local" / "ozk";
#elif defined(__APPLE__)
  const test::ScopedEnv user_home("HOME", "");
  const fs::path expected = fs::path("Library") / "Application Support" / "ozk";
#else
  // The fixture gave this variable an absolute path, which would win over HOME, so it has to go
  // for the empty HOME to be consulted.
  const test::ScopedEnv xdg_data_home("XDG_DATA_HOME", std::nullopt);
  const test::ScopedEnv user_home("HOME", "");
  const fs::path expected = fs::path(".local") / "share" / "ozk";
#endif
  const fs::path dir = home_dir();
  EXPECT_EQ(dir, expected);
  EXPECT_TRUE(dir.is_relative());
  EXPECT_TRUE(fs::is_directory(temp() / expected));
}

class RelativeHomeDirTest : public InTempDirectory,
                            public ::testing::WithParamInterface<std::string> {};

TEST_P(RelativeHomeDirTest, IsReturnedAsItIsAndCreatedBelowTheCurrentDirectory) {
#ifdef _WIN32
  // Skips two of the four values, the one made of blanks only and the one with a trailing blank.
  if (GetParam().ends_with(' ')) {
    GTEST_SKIP() << "Windows drops trailing blanks from file names: a directory named \""
                 << GetParam() << "\" cannot be created there";
  }
#endif
  const test::ScopedEnv ozk_home("OZK_HOME", GetParam());
  const fs::path dir = home_dir();
  EXPECT_EQ(dir, text_to_path(GetParam()));
  EXPECT_TRUE(dir.is_relative());
  EXPECT_TRUE(fs::is_directory(temp() / text_to_path(GetParam())));
}

// The blank values show that nothing is trimmed: two blanks name a directory, whereas the empty
// text counts as unset.
const std::vector<std::string> kRelativeValues = {"relative/dir", "blank name", "  ",
                                                  "trailing blank "};

INSTANTIATE_TEST_SUITE_P(Values, RelativeHomeDirTest, ::testing::ValuesIn(kRelativeValues));

// --- the platform default -------------------------------------------------------------

// A variable's value in a case: absent, not valid text, or text in which "@" stands for
// the test's directory.
struct Value {
  enum class Kind { Absent, NotText, Text } kind = Kind::Absent;
  std::string text;
};
const Value kAbsent{};
// The text stays empty because set ignores it for this kind; make_not_text supplies the actual
// value.
const Value kNotText{Value::Kind::NotText, {}};
// An empty argument means a variable that is set to nothing, which the cases keep apart from
// kAbsent.
Value text(std::string value) {
  return {Value::Kind::Text, std::move(value)};
}

struct DefaultCase {
  std::string name;
  std::string first_variable;
  Value first;
  std::string second_variable;
  Value second;
  std::string expected;  // a path with "@" for the test's directory, or a fatal message
  // Decides how expected is read: compared as it stands with the fatal message when true,
  // otherwise expanded into a path.
  bool fatal = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DefaultCase; failures then show the case name instead of raw bytes.
void PrintTo(const DefaultCase& c, std::ostream* out) {
  *out << c.name;
}

// Replaces only a leading "@": with the directory /tmp/t, "@/home" becomes /tmp/t/home, while
// "data" and the empty text come back unchanged.
std::string expand(const std::string& value, const fs::path& dir) {
  return value.starts_with('@') ? path_to_text(dir) + value.substr(1) : value;
}

class DefaultHomeDirTest : public HomeDirTest, public ::testing::WithParamInterface<DefaultCase> {
 protected:
  void set(const std::string& name, const Value& value) {
    // A guard is made for each kind of value. For NotText it first unsets the variable, and the
    // invalid value is written afterwards, so the guard still restores what was there before.
    guards_.emplace_back(std::make_unique<test::ScopedEnv>(
        name, value.kind == Value::Kind::Text
                  ? std::optional<std::string>(expand(value.text, temp()))
                  : std::nullopt));
    if (value.kind == Value::Kind::NotText) {
      make_not_text(name);
    }
  }

 private:
  // Members of the derived class are destroyed before those of HomeDirTest, so these guards put
  // back the fixture's values first and the fixture's guards then restore the originals.
  std::vector<std::unique_ptr<test::ScopedEnv>> guards_;
};

TEST_P(DefaultHomeDirTest, FollowsThePlatformRules) {
  const DefaultCase& c = GetParam();
  set(c.first_variable, c.first);
  set(c.second_variable, c.second);
  if (c.fatal) {
    EXPECT_EQ(fatal_message([] { default_home_dir(); }), c.expected);
    return;
  }
  const fs::path dir = default_home_dir();
  EXPECT_EQ(dir, text_to_path(expand(c.expected, temp())));
  // Resolving must leave the disk alone; creating the directory is left to home_dir.
  EXPECT_FALSE(fs::exists(dir)) << "the default is not created";
}

// Has to stay above the case tables: globals of one source file are initialized in order of
// definition, and the tables copy this string.
const std::string kNotUnicode = "NotUnicode(\"" + std::string(kNotTextLossy) + "\")";

#if defined(_WIN32)
// An unset, empty or invalid LOCALAPPDATA falls through to USERPROFILE. When both fail, the
// message reports the state of USERPROFILE, so an empty first variable and an invalid second one
// give NotUnicode.
const std::vector<DefaultCase> kDefaultCases = {
    {"LocalAppData", "LOCALAPPDATA", text("@\\local"), "USERPROFILE", text("@\\profile"),
     "@\\local\\ozk"},
    {"LocalAppDataWithoutProfile", "LOCALAPPDATA", text("@\\local"), "USERPROFILE", kAbsent,
     "@\\local\\ozk"},
    {"LocalAppDataUnset", "LOCALAPPDATA", kAbsent, "USERPROFILE", text("@\\profile"),
     "@\\profile\\AppData\\Local\\ozk"},
    {"LocalAppDataEmpty", "LOCALAPPDATA", text(""), "USERPROFILE", text("@\\profile"),
     "@\\profile\\AppData\\Local\\ozk"},
    {"LocalAppDataNotText", "LOCALAPPDATA", kNotText, "USERPROFILE", text("@\\profile"),
     "@\\profile\\AppData\\Local\\ozk"},
    {"ProfileEmpty", "LOCALAPPDATA", kAbsent, "USERPROFILE", text(""), "AppData\\Local\\ozk"},
    {"BothUnset", "LOCALAPPDATA", kAbsent, "USERPROFILE", kAbsent,
     "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent", true},
    {"ProfileNotText", "LOCALAPPDATA", text(""), "USERPROFILE", kNotText,
     "LOCALAPPDATA or USERPROFILE must be set on Windows: " + kNotUnicode, true},
};
#elif defined(__APPLE__)
// XDG_DATA_HOME holds a usable path in the first two cases to show that it is ignored here: HOME
// alone decides, and its absence is fatal regardless.
const std::vector<DefaultCase> kDefaultCases = {
    {"Home", "HOME", text("@/home"), "XDG_DATA_HOME", text("@/xdg"),
     "@/home/Library/Application Support/ozk"},
    {"HomeUnset", "HOME", kAbsent, "XDG_DATA_HOME", text("@/xdg"), "HOME must be set: NotPresent",
     true},
    {"HomeNotText", "HOME", kNotText, "XDG_DATA_HOME", kAbsent, "HOME must be set: " + kNotUnicode,
     true},
};
#else
// XDG_DATA_HOME counts only as an absolute path. The value "data" is skipped in favour of HOME,
// and without HOME it is fatal, not a last resort. An empty HOME is still used and gives the
// relative .local/share/ozk.
const std::vector<DefaultCase> kDefaultCases = {
    {"AbsoluteXdgDataHome", "XDG_DATA_HOME", text("@/data"), "HOME", text("@/home"), "@/data/ozk"},
    {"AbsoluteXdgDataHomeWithoutHome", "XDG_DATA_HOME", text("@/data"), "HOME", kAbsent,
     "@/data/ozk"},
    {"XdgDataHomeUnset", "XDG_DATA_HOME", kAbsent, "HOME", text("@/home"),
     "@/home/.local/share/ozk"},
    {"XdgDataHomeEmpty", "XDG_DATA_HOME", text(""), "HOME", text("@/home"),
     "@/home/.local/share/ozk"},
    {"XdgDataHomeRelative", "XDG_DATA_HOME", text("data"), "HOME", text("@/home"),
     "@/home/.local/share/ozk"},
    {"XdgDataHomeNotText", "XDG_DATA_HOME", kNotText, "HOME", text("@/home"),
     "@/home/.local/share/ozk"},
    {"HomeEmpty", "XDG_DATA_HOME", kAbsent, "HOME", text(""), ".local/share/ozk"},
    {"HomeUnset", "XDG_DATA_HOME", kAbsent, "HOME", kAbsent, "HOME must be set: NotPresent", true},
    {"HomeUnsetXdgRelative", "XDG_DATA_HOME", text("data"), "HOME", kAbsent,
     "HOME must be set: NotPresent", true},
    {"HomeNotText", "XDG_DATA_HOME", kAbsent, "HOME", kNotText, "HOME must be set: " + kNotUnicode,
     true},
};
#endif

// Case names become part of the test names, so they must be unique within a table and contain no
// blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Environments, DefaultHomeDirTest, ::testing::ValuesIn(kDefaultCases),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ozk
