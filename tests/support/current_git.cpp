/*
 * Finds a git installation recent enough for the reftable tests and puts it first on PATH. The
 * prefix comes from the environment, and the git under it is run with --version through run_child;
 * its output decides whether the prefix is accepted. The answer, positive or negative, is kept for
 * the rest of the process, while the PATH value is built anew for each guard.
 */
#include "current_git.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "child_process.hpp"
#include "common/text.hpp"

namespace ozk::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kPathSeparator = ';';
constexpr const char* kGitProgram = "git.exe";
#else
constexpr char kPathSeparator = ':';
constexpr const char* kGitProgram = "git";
#endif

constexpr int kReftableMajor = 2;
constexpr int kReftableMinor = 45;

std::optional<fs::path> configured_prefix() {
  if (std::optional<std::string> prefix = get_env("OZK_CURRENT_GIT_PREFIX"))
    return text_to_path(*prefix);
  // An empty XDG_CACHE_HOME counts as unset and falls through to HOME.
  if (std::optional<std::string> cache = get_env("XDG_CACHE_HOME"); cache && !cache->empty())
    return text_to_path(*cache) / "ozk" / "git-2.47.3";
  if (std::optional<std::string> home = get_env("HOME"))
    return text_to_path(*home) / ".cache" / "ozk" / "git-2.47.3";
  return std::nullopt;
}

// Takes a number and one following dot off the front of the text, so that successive calls walk
// through a version. Without a leading number it returns -1 and leaves the text as it was.
int leading_number(std::string_view& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{})
    return -1;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (text.starts_with('.'))
    text.remove_prefix(1);
  return value;
}

// "git version 2.47.3" and the like, also with a platform's suffix.
bool knows_reftable(std::string_view version) {
  constexpr std::string_view kPrefix = "git version ";
  if (!version.starts_with(kPrefix))
    return false;
  version.remove_prefix(kPrefix.size());
  // The order matters, as each call consumes its part: "2.47.3" gives 2 and leaves "47.3", then
  // gives 47 and leaves "3".
  const int major = leading_number(version);
  const int minor = leading_number(version);
  return major > kReftableMajor || (major == kReftableMajor && minor >= kReftableMinor);
}

std::optional<fs::path> find_current_git() {
  std::optional<fs::path> prefix = configured_prefix();
  if (!prefix)
    return std::nullopt;
  // The program is given as a path, so the search path cannot substitute another git.
  const auto version = run_child(path_to_text(*prefix / "bin" / kGitProgram), {"--version"});
  if (!version || !version->success() || !knows_reftable(version->stdout_bytes))
    return std::nullopt;
  return prefix;
}

std::string path_with_first(const fs::path& dir) {
  std::string path = path_to_text(dir);
  // With PATH unset or empty no separator is added, because a trailing empty entry would mean the
  // current directory on POSIX.
  if (std::optional<std::string> rest = get_env("PATH"); rest && !rest->empty())
    path += kPathSeparator + *rest;
  return path;
}

}  // namespace

std::optional<fs::path> current_git_prefix() {
  // Initialised on the first call, once even with several threads; later changes to the
  // environment do not alter the result.
  static const std::optional<fs::path> prefix = find_current_git();
  return prefix;
}

ScopedGitOnPath::ScopedGitOnPath(const fs::path& prefix)
    : path_("PATH", path_with_first(prefix / "bin")) {}

}  // namespace ozk::test
