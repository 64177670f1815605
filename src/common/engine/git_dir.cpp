/*
 * Finds the repository of a directory by reading the disk, without running git. find_working_copy
 * climbs from the resolved start, and at each level the text of ".git" goes through
 * read_gitfile_text, strict_gitfile_name and is_git_directory; location_of then adds the common
 * directory and the ref storage read from its config. Nothing is kept between calls, so each one
 * sees the disk as it is then. Failures come back as nullopt or a GitfileError, and the kind of
 * error decides whether the climb goes on.
 */
#include "common/engine/git_dir.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/engine/git_refs.hpp"
#include "common/store/env.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitfilePrefix = "gitdir: ";
constexpr std::uintmax_t kMaxGitfileSize = 1U << 20U;

// git names its paths in bytes; a name holding a NUL ends there, as git reads it.
fs::path path_from_git(std::string_view name) {
  return text_to_path(name.substr(0, name.find('\0')));
}

// git reads a relative name against the directory that holds the file that names it.
fs::path named_against(const fs::path& holder, std::string_view name) {
  const fs::path named = path_from_git(name);
  return named.is_absolute() ? named : holder / named;
}

// Drops any mix of line ends at the end but no blanks: "../r \r\n" becomes "../r ", with its space
// kept.
std::string_view without_line_ends(std::string_view text) {
  while (text.ends_with('\n') || text.ends_with('\r'))
    text.remove_suffix(1);
  return text;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  // canonical fails for a path that does not exist; the fallback only tidies the text ("a/../b"
  // becomes "b"), so callers get a path either way.
  return ec ? path.lexically_normal() : real;
}

// The common directory of a git directory: the one that "commondir" names, else itself.
std::optional<fs::path> common_dir_of(const fs::path& git_dir) {
  const fs::path named_by = git_dir / "commondir";
  std::error_code ec;
  if (!fs::exists(named_by, ec))
    return git_dir;
  const std::optional<std::string> content = read_whole_file(named_by);
  if (!content || content->empty())
    return std::nullopt;  // git stops there: "failed to read"
  const fs::path dir = path_from_git(without_line_ends(*content));
  // A linked worktree's "../.." in /r/.git/worktrees/w resolves to /r/.git.
  return resolved(dir.is_absolute() ? dir : git_dir / dir);
}

bool is_valid_head(const fs::path& head) {
  std::error_code ec;
  // symlink_status looks at the link itself. The target is judged by its text alone, so a HEAD
  // linked to a branch without a commit yet is still valid.
  if (fs::is_symlink(fs::symlink_status(head, ec))) {
    const fs::path target = fs::read_symlink(head, ec);
    return !ec && path_to_text(target).starts_with("refs/");
  }
  const std::optional<std::string> content = read_whole_file(head);
  if (!content)
    return false;
  const std::string_view text = std::string_view(*content).substr(0, 255);
  if (text.starts_with("ref:")) {
    // The search starts behind the four characters of "ref:", so any amount of white space, or
    // none, may stand before "refs/".
    const std::size_t name = text.find_first_not_of(" \t\n\v\f\r", 4);
    if (name != std::string_view::npos && text.substr(name).starts_with("refs/"))
      return true;
  }
  // git takes any HEAD that starts with an object id as detached.
  return is_object_id(text.substr(0, kSha1HexLength));
}

bool is_directory_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which bytes above 127 are where char is signed;
  // hence the cast.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view unquoted(std::string_view value) {
  // A lone quote both starts and ends with a quote; without the size test, size() - 2 would wrap
  // around.
  if (value.size() >= 2 && value.starts_with('"') && value.ends_with('"'))
    return value.substr(1, value.size() - 2);
  return value;
}

// extensions.refStorage from the repository's config: enough of git's config syntax for
// the line that git itself writes ("[extensions]" and "\trefStorage = reftable").
RefStorage ref_storage_of(const fs::path& common_dir) {
  const std::optional<std::string> config = read_whole_file(common_dir / "config");
  if (!config)
    return RefStorage::Files;
  RefStorage storage = RefStorage::Files;
  bool in_extensions = false;
  std::string_view rest = *config;
  // The loop runs to the end of the file rather than stopping at the first match, so the last
  // refStorage wins.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with('[')) {
      // For "[extensions]" the bracket is at 11, and substr(1, 10) gives the bare name. A section
      // with a subsection, such as [extensions "x"], does not compare equal and ends the section.
      in_extensions = lower(trim_white_space(line.substr(1, line.find(']') - 1))) == "extensions";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_extensions || equals == std::string_view::npos ||
        lower(trim_white_space(line.substr(0, equals))) != "refstorage")
      continue;
    const std::string value = lower(unquoted(trim_white_space(line.substr(equals + 1))));
    // Any value but "files", even an unknown one, counts as Other, so that ref files are not taken
    // for the truth where git may keep refs elsewhere.
    storage = value == "files" ? RefStorage::Files : RefStorage::Other;
  }
  return storage;
}

// Between the entries of a list of paths in the environment, as git splits them.
constexpr char kPathListSeparator = fs::path::preferred_separator == '\\' ? ';' : ':';

// "/a/b/" has an empty last component, which would keep is_proper_ancestor from matching "/a/b/c".
// A root has no file name either but is kept as it is.
fs::path without_trailing_separator(fs::path dir) {
  dir = dir.lexically_normal();
  return dir.has_filename() || dir == dir.root_path() ? dir : dir.parent_path();
}

// Whether `dir` lies below `ancestor`, component by component.
bool is_proper_ancestor(const fs::path& ancestor, const fs::path& dir) {
  // Comparing components keeps "/a/b" from counting as an ancestor of "/a/bc"; equal paths give
  // false, since nothing of `dir` is left over.
  const auto [in_ancestor, in_dir] = std::ranges::mismatch(ancestor, dir);
  return in_ancestor == ancestor.end() && in_dir != dir.end();
}

// GIT_CEILING_DIRECTORIES: absolute directories that the search does not go up into. As git
// reads them: relative entries are ignored, and entries after an empty one are taken as they
// are, the others with symbolic links resolved (and ignored when that fails).
std::vector<fs::path> ceiling_directories() {
  const std::expected<std::string, EnvVarError> listed = read_env("GIT_CEILING_DIRECTORIES");
  std::vector<fs::path> dirs;
  if (!listed)
    return dirs;
  bool resolve_links = true;
  std::string_view rest = *listed;
  // `more` turns false on the last entry, which is still handled. With ":" as separator, "/a::/b"
  // resolves links in /a, and the empty entry makes /b be taken as written.
  for (bool more = true; more;) {
    const std::size_t end = rest.find(kPathListSeparator);
    const fs::path entry = text_to_path(rest.substr(0, end));
    more = end != std::string_view::npos;
    rest = more ? rest.substr(end + 1) : std::string_view{};
    if (entry.empty()) {
      resolve_links = false;
      continue;
    }
    std::error_code ec;
    fs::path dir = resolve_links ? fs::canonical(entry, ec) : entry;
    if (entry.is_absolute() && !ec)
      dirs.push_back(without_trailing_separator(std::move(dir)));
  }
  return dirs;
}

// The ceiling nearest above `dir`, if any.
std::optional<fs::path> nearest_ceiling(const fs::path& dir) {
  std::optional<fs::path> nearest;
  for (fs::path& ceiling : ceiling_directories()) {
    // The ceilings that pass are all ancestors of the same directory, so the longest one is the
    // deepest.
    if (is_proper_ancestor(ceiling, dir) &&
        (!nearest || ceiling.native().size() > nearest->native().size()))
      nearest = std::move(ceiling);
  }
  return nearest;
}

std::optional<GitLocation> location_of(const fs::path& top, const fs::path& git_dir) {
  std::optional<fs::path> common = common_dir_of(git_dir);
  if (!common)
    return std::nullopt;
  const RefStorage refs = ref_storage_of(*common);
  return GitLocation{
      .top = top, .git_dir = git_dir, .common_dir = *std::move(common), .refs = refs};
}

}  // namespace

// HEAD is looked for in `dir` itself but "objects" and "refs" in the common directory, which lets
// a linked worktree's git directory pass.
bool is_git_directory(const fs::path& dir) {
  if (!is_valid_head(dir / "HEAD"))
    return false;
  const std::optional<fs::path> common = common_dir_of(dir);
  return common && is_directory_quietly(*common / "objects") &&
         is_directory_quietly(*common / "refs");
}

std::expected<GitfileText, GitfileError> read_gitfile_text(const fs::path& dot_git) {
  std::error_code ec;
  const fs::file_status status = fs::status(dot_git, ec);
  if (!fs::exists(status))
    return std::unexpected(GitfileError::Missing);
  if (!fs::is_regular_file(status))
    return std::unexpected(GitfileError::NotAFile);
  // The size is checked before the content is read, so a huge file is not loaded; exactly 1 MiB
  // still passes.
  const std::uintmax_t size = fs::file_size(dot_git, ec);
  if (ec || size > kMaxGitfileSize)
    return std::unexpected(GitfileError::Unreadable);
  std::optional<std::string> content = read_whole_file(dot_git);
  if (!content)
    return std::unexpected(GitfileError::Unreadable);
  return GitfileText{.content = *std::move(content), .holder = dot_git.parent_path()};
}

std::expected<fs::path, GitfileError> strict_gitfile_name(const GitfileText& file) {
  if (!file.content.starts_with(kGitfilePrefix))
    return std::unexpected(GitfileError::InvalidFormat);
  // The prefix ends in a space, which is no line end, so the trimmed text still holds all of it
  // and substr stays in range.
  const std::string_view name = without_line_ends(file.content).substr(kGitfilePrefix.size());
  if (name.empty())
    return std::unexpected(GitfileError::NoPath);
  return named_against(file.holder, name);
}

std::vector<fs::path> gitfile_line_names(const GitfileText& file) {
  if (!is_valid_utf8(file.content))
    return {};
  constexpr std::string_view kLinePrefix = "gitdir:";
  std::vector<fs::path> names;
  std::string_view rest = file.content;
  // In /n, the lines "gitdir:a" and "  gitdir: b" give /n/a and /n/b, though strict_gitfile_name
  // refuses such a file for lack of the exact prefix.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.starts_with(kLinePrefix))
      continue;
    const std::string_view name = trim_white_space(line.substr(kLinePrefix.size()));
    // An empty name would stand for the working copy itself, which git refuses as well.
    if (!name.empty() && !name.starts_with('\0'))
      names.push_back(named_against(file.holder, name));
  }
  return names;
}

std::expected<fs::path, GitfileError> read_gitfile(const fs::path& dot_git) {
  const std::expected<GitfileText, GitfileError> file = read_gitfile_text(dot_git);
  if (!file)
    return std::unexpected(file.error());
  const std::expected<fs::path, GitfileError> dir = strict_gitfile_name(*file);
  if (!dir)
    return dir;
  if (!is_git_directory(*dir))
    return std::unexpected(GitfileError::NotAGitDirectory);
  // Links are resolved only once the directory has passed the test; an earlier failure keeps its
  // own error, which find_working_copy tells apart.
  return resolved(*dir);
}

std::optional<GitLocation> find_working_copy(const fs::path& dir) {
  std::error_code ec;
  fs::path here = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(here, ec))
    return std::nullopt;
  // Found once, from the start: the climb passes only through ancestors of the start, so it meets
  // the nearest ceiling first. A start that is itself a ceiling is not held back by it.
  const std::optional<fs::path> ceiling = nearest_ceiling(here);
  for (;;) {
    const fs::path dot_git = here / ".git";
    std::expected<fs::path, GitfileError> named = read_gitfile(dot_git);
    if (named)
      return location_of(here, *named);
    if (named.error() == GitfileError::NotAFile) {
      // A ".git" directory that fails the test falls through to the climb, unlike a ".git" file
      // that is refused, which ends the search.
      if (is_git_directory(dot_git))
        return location_of(here, resolved(dot_git));
    } else if (named.error() != GitfileError::Missing) {
      return std::nullopt;
    }
    // The root is its own parent, so without this test the loop would never end.
    if (is_git_directory(here) || here == here.root_path())
      return std::nullopt;
    here = here.parent_path();
    // With the ceiling /home and the start /home/a/b, /home/a is still looked at, but /home is
    // not, as it does not lie below itself.
    if (ceiling && !is_proper_ancestor(*ceiling, here))
      return std::nullopt;
  }
}

}  // namespace ozk::detail
