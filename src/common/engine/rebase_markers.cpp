// The file-system half of stuck-rebase recovery: finding the markers that git leaves
// while a rebase is in progress.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/engine/rebase_markers.hpp"
#include "common/store/file.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitdirPrefix = "gitdir:";

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The git directory named by one line of a ".git" file, or nullopt for any other line.
// git reads a relative name against the directory that holds the file.
std::optional<fs::path> named_git_dir(std::string_view line, const fs::path& repo) {
  const std::string_view trimmed = trim_white_space(line);
  if (!trimmed.starts_with(kGitdirPrefix))
    return std::nullopt;
  const std::string_view name = trim_white_space(trimmed.substr(kGitdirPrefix.size()));
  // An empty name would stand for the working copy itself, which git refuses as well.
  if (name.empty())
    return std::nullopt;
  const fs::path dir = text_to_path(name);
  return dir.is_absolute() ? dir : repo / dir;
}

// The git directories that the ".git" file of `repo` names, in the order of its lines;
// empty when ".git" is no such file.
std::vector<fs::path> git_dirs_named_by_file(const fs::path& repo) {
  const fs::path dot_git = repo / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec))
    return {};
  const auto content = detail::read_whole_file(dot_git);
  if (!content || !is_valid_utf8(*content))
    return {};

  std::vector<fs::path> dirs;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (auto git_dir = named_git_dir(line, repo))
      dirs.push_back(*std::move(git_dir));
  }
  return dirs;
}

}  // namespace

namespace detail {

bool has_rebase_marker(const fs::path& git_dir) {
  return exists_quietly(git_dir / "rebase-merge") || exists_quietly(git_dir / "rebase-apply");
}

std::optional<fs::path> git_dir_of(const fs::path& repo) {
  std::error_code ec;
  if (fs::is_directory(repo / ".git", ec))
    return repo / ".git";
  for (fs::path& dir : git_dirs_named_by_file(repo)) {
    if (fs::is_directory(dir, ec))
      return std::move(dir);
  }
  return std::nullopt;
}

std::optional<fs::path> stuck_rebase_git_dir(const fs::path& repo) {
  if (has_rebase_marker(repo / ".git"))
    return repo / ".git";
  for (fs::path& dir : git_dirs_named_by_file(repo)) {
    if (has_rebase_marker(dir))
      return std::move(dir);
  }
  return std::nullopt;
}

}  // namespace detail

bool gitdir_file_has_rebase(const fs::path& repo) {
  return std::ranges::any_of(git_dirs_named_by_file(repo), detail::has_rebase_marker);
}

}  // namespace ozk
