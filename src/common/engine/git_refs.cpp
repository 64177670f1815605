#include "common/engine/git_refs.hpp"

#include <algorithm>
#include <array>

#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSymbolicPrefix = "ref: ";
// Far more than git's own limit of five levels of symbolic refs.
constexpr int kMaxSymbolicDepth = 10;

bool is_hex_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) {
    return false;
  }
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Refs that each worktree keeps for itself; every other ref lives in the common directory.
bool is_per_worktree(std::string_view refname) {
  constexpr std::array<std::string_view, 3> own = {"refs/bisect/", "refs/worktree/",
                                                   "refs/rewritten/"};
  if (refname.find('/') == std::string_view::npos) {
    return true;  // HEAD, ORIG_HEAD and the like
  }
  return std::ranges::any_of(own,
                             [&](std::string_view prefix) { return refname.starts_with(prefix); });
}

fs::path common_dir(const fs::path& git_dir) {
  const auto named = read_whole_file(git_dir / "commondir");
  if (!named || !is_valid_utf8(*named)) {
    return git_dir;
  }
  const fs::path dir = text_to_path(trim_white_space(*named));
  if (dir.empty()) {
    return git_dir;
  }
  return dir.is_absolute() ? dir : git_dir / dir;
}

// A name that could leave the git directory is never read.
bool is_safe_refname(std::string_view refname) {
  return !refname.empty() && !refname.starts_with('/') &&
         refname.find("..") == std::string_view::npos &&
         refname.find('\\') == std::string_view::npos &&
         refname.find('\0') == std::string_view::npos;
}

// The loose file's content without its line end, or nullopt when there is none.
std::optional<std::string> loose_ref(const fs::path& dir, std::string_view refname) {
  std::optional<std::string> content = read_whole_file(dir / text_to_path(refname));
  if (!content || !is_valid_utf8(*content)) {
    return std::nullopt;
  }
  return std::string(trim_white_space(*content));
}

// "<id> <refname>" lines; "#" starts the header, "^" the peeled id of the tag above.
std::optional<std::string> packed_ref(const fs::path& dir, std::string_view refname) {
  const auto packed = read_whole_file(dir / "packed-refs");
  if (!packed) {
    return std::nullopt;
  }
  std::string_view rest = *packed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::size_t blank = line.find(' ');
    if (line.starts_with('#') || line.starts_with('^') || blank == std::string_view::npos) {
      continue;
    }
    if (line.substr(blank + 1) == refname) {
      return std::string(line.substr(0, blank));
    }
  }
  return std::nullopt;
}

// The ref's stored value: an id, or "ref: <other>".
std::optional<std::string> stored_value(const fs::path& git_dir, std::string_view refname) {
  if (!is_safe_refname(refname)) {
    return std::nullopt;
  }
  const fs::path dir = is_per_worktree(refname) ? git_dir : common_dir(git_dir);
  if (auto loose = loose_ref(dir, refname)) {
    return loose;
  }
  return packed_ref(dir, refname);
}

}  // namespace

std::optional<std::string> read_ref(const fs::path& git_dir, std::string_view refname) {
  std::string name(refname);
  for (int depth = 0; depth < kMaxSymbolicDepth; ++depth) {
    const std::optional<std::string> value = stored_value(git_dir, name);
    if (!value) {
      return std::nullopt;
    }
    if (!value->starts_with(kSymbolicPrefix)) {
      return is_hex_id(*value) ? value : std::nullopt;
    }
    name = std::string(trim_white_space(std::string_view(*value).substr(kSymbolicPrefix.size())));
  }
  return std::nullopt;
}

std::optional<std::string> branch_of_ref(std::string_view ref) {
  constexpr std::string_view heads = "refs/heads/";
  if (!ref.starts_with(heads)) {
    return std::nullopt;
  }
  return std::string(ref.substr(heads.size()));
}

std::optional<std::string> head_symbolic_ref(const fs::path& git_dir) {
  const std::optional<std::string> value = loose_ref(git_dir, "HEAD");
  if (!value || !value->starts_with(kSymbolicPrefix)) {
    return std::nullopt;
  }
  return std::string(trim_white_space(std::string_view(*value).substr(kSymbolicPrefix.size())));
}

}  // namespace ozk::detail
