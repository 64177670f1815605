/*
 * Runs git in a given directory for the commands and passes on run_git's result, or fails early
 * when the path has no exact argument form.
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
  // Git takes -C only before its subcommand, so {"rev-list", ...} becomes {"-C", dir, "rev-list",
  // ...}.
  args.insert(args.begin(), {"-C", *argument});
  return run_git(args, std::nullopt, limit);
}

}  // namespace ozk::cli
