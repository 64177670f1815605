#include "common/engine/git_refs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "common/git.hpp"
#include "common/runner/path_argument.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSymbolicPrefix = "ref: ";
// git's own limit of symbolic refs in a row.
constexpr int kMaxSymbolicDepth = 5;
// A question about one ref, for a repository whose refs only git reads; far more than it takes.
constexpr std::chrono::nanoseconds kRefQueryLimit = 30s;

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

// A name that could leave the git directory is never read.
bool is_safe_refname(std::string_view refname) {
  return !refname.empty() && !refname.starts_with('/') &&
         refname.find("..") == std::string_view::npos &&
         refname.find('\\') == std::string_view::npos &&
         refname.find('\0') == std::string_view::npos;
}

// core.preferSymlinkRefs stores a symbolic ref as a symbolic link whose target starts with
// "refs/"; a link anywhere else is read through, as git does.
std::optional<std::string> symbolic_link_ref(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(file, ec)))
    return std::nullopt;
  const std::string target = path_to_text(fs::read_symlink(file, ec));
  if (ec || !target.starts_with("refs/"))
    return std::nullopt;
  return std::string(kSymbolicPrefix) + target;
}

// The loose file's content without its line end, or nullopt when there is none.
std::optional<std::string> loose_ref(const fs::path& dir, std::string_view refname) {
  const fs::path file = dir / text_to_path(refname);
  if (auto link = symbolic_link_ref(file)) {
    return link;
  }
  std::optional<std::string> content = read_whole_file(file);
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
std::optional<std::string> stored_value(const GitLocation& location, std::string_view refname) {
  if (!is_safe_refname(refname)) {
    return std::nullopt;
  }
  const fs::path& dir = is_per_worktree(refname) ? location.git_dir : location.common_dir;
  if (auto loose = loose_ref(dir, refname)) {
    return loose;
  }
  return packed_ref(dir, refname);
}

// Where a chain of symbolic refs ends: the last name, and the id stored there unless that
// ref does not exist (a branch without commits).
struct ResolvedRef {
  std::string name;
  std::optional<std::string> id;
};

// nullopt for a chain that is too long or a value that is neither an id nor a symbolic ref.
std::optional<ResolvedRef> resolve_in_files(const GitLocation& location, std::string_view refname) {
  ResolvedRef ref{.name = std::string(refname), .id = std::nullopt};
  for (int depth = 0; depth <= kMaxSymbolicDepth; ++depth) {
    std::optional<std::string> value = stored_value(location, ref.name);
    if (!value) {
      return ref;
    }
    if (!value->starts_with(kSymbolicPrefix)) {
      if (!is_object_id(*value)) {
        return std::nullopt;
      }
      ref.id = *std::move(value);
      return ref;
    }
    ref.name = trim_white_space(std::string_view(*value).substr(kSymbolicPrefix.size()));
  }
  return std::nullopt;
}

// What git answers in the top of the working copy; nullopt when the top cannot be named to
// git.
std::optional<GitResult> ask_git(const GitLocation& location, std::vector<std::string> args) {
  std::optional<std::string> top = path_argument(location.top);
  if (!top) {
    return std::nullopt;
  }
  args.insert(args.begin(), {"-C", *std::move(top)});
  return run_git(args, std::nullopt, kRefQueryLimit);
}

}  // namespace

bool is_object_id(std::string_view text) {
  const auto is_hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return (text.size() == kSha1HexLength || text.size() == kSha256HexLength) &&
         std::ranges::all_of(text, is_hex_digit);
}

std::optional<std::string> read_ref(const GitLocation& location, std::string_view refname) {
  if (location.refs == RefStorage::Other) {
    std::optional<GitResult> id =
        ask_git(location, {"rev-parse", "--verify", "--quiet", std::string(refname)});
    return id && *id && is_object_id(**id) ? std::optional(**std::move(id)) : std::nullopt;
  }
  std::optional<ResolvedRef> resolved = resolve_in_files(location, refname);
  return resolved ? std::move(resolved->id) : std::nullopt;
}

std::optional<std::string> branch_of_ref(std::string_view ref) {
  constexpr std::string_view heads = "refs/heads/";
  if (!ref.starts_with(heads)) {
    return std::nullopt;
  }
  return std::string(ref.substr(heads.size()));
}

std::optional<std::string> head_symbolic_ref(const GitLocation& location) {
  return read_head(location).ref;
}

HeadRef read_head(const GitLocation& location) {
  if (location.refs == RefStorage::Other) {
    std::optional<GitResult> answer = ask_git(location, {"symbolic-ref", "--quiet", "HEAD"});
    if (!answer) {
      return {};
    }
    if (*answer) {
      return {.ref = **std::move(answer)};
    }
    // --quiet leaves a HEAD that is no symbolic ref without a word; whatever git says
    // instead is why it could not look.
    const auto* refused = answer->error().get_if<Nonzero>();
    return {.ref = std::nullopt, .detached = refused != nullptr && refused->stderr_text.empty()};
  }
  std::optional<ResolvedRef> resolved = resolve_in_files(location, "HEAD");
  if (!resolved) {
    return {};
  }
  if (resolved->name == "HEAD") {
    return {.ref = std::nullopt, .detached = true};
  }
  return {.ref = std::move(resolved->name)};
}

}  // namespace ozk::detail
