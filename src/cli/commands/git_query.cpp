/*
 * Asks git questions about one directory and hands back its raw output or a list of names cut from
 * it. git_query puts the directory in front of the caller's arguments and passes them to run_git.
 * branches_under goes through git_query and splits what comes back line by line.
 */
#include "cli/commands/git_query.hpp"

#include <optional>
#include <utility>

#include "common/runner/path_argument.hpp"
#include "common/text.hpp"

namespace ozk::cli {

GitResult git_query(const std::filesystem::path& dir, std::vector<std::string> args,
                    std::chrono::nanoseconds limit) {
  const std::optional<std::string> argument = detail::path_argument(dir);
  if (!argument) {
    return std::unexpected(GitError(Io{IoError::other(
        IoErrorKind::InvalidInput, "path cannot be passed to git unchanged: " + quote_path(dir))}));
  }
  // -C is an option of git itself, so it has to stand before the subcommand that args begins with.
  args.insert(args.begin(), {"-C", *argument});
  return run_git(args, std::nullopt, limit);
}

std::vector<std::string> branches_under(const std::filesystem::path& dir, std::string_view prefix,
                                        std::chrono::nanoseconds limit) {
  const GitResult listed =
      git_query(dir, {"for-each-ref", "--format=%(refname)", std::string(prefix)}, limit);
  std::vector<std::string> names;
  if (!listed) {
    return names;
  }
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view name = trim_white_space(rest.substr(0, end));
    // Without a newline at the end, `end` is npos, and npos + 1 would wrap to 0 and scan the same
    // text again without end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!name.starts_with(prefix)) {
      continue;
    }
    // "refs/remotes/origin/feature/x" leaves "feature/x": slashes after the prefix belong to the
    // name.
    name.remove_prefix(prefix.size());
    if (!name.empty() && name != "HEAD") {
      names.emplace_back(name);
    }
  }
  return names;
}

}  // namespace ozk::cli
