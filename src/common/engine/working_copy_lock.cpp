#include "common/engine/working_copy_lock.hpp"

#include <utility>
#include <variant>

#include "common/engine/rebase_markers.hpp"

namespace ozk::detail {

std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::filesystem::path& repo, std::chrono::nanoseconds bound) {
  const std::optional<std::filesystem::path> git_dir = git_dir_of(repo);
  if (!git_dir)
    return std::optional<FileLock>{};
  auto lock = FileLock::acquire(*git_dir / kWorkingCopyLockName, bound);
  if (lock)
    return std::optional<FileLock>{*std::move(lock)};
  if (std::holds_alternative<LockTimedOut>(lock.error()))
    return std::unexpected(GitError(Timeout{}));
  return std::unexpected(GitError(Io{std::get<IoError>(std::move(lock.error()))}));
}

}  // namespace ozk::detail
