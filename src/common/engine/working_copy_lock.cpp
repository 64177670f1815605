#include "common/engine/working_copy_lock.hpp"

#include <utility>
#include <variant>

namespace ozk::detail {

std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::optional<GitLocation>& location, std::chrono::nanoseconds bound) {
  if (!location)
    return std::optional<FileLock>{};
  auto lock = FileLock::acquire(location->git_dir / kWorkingCopyLockName, bound);
  if (lock)
    return std::optional<FileLock>{*std::move(lock)};
  if (std::holds_alternative<LockTimedOut>(lock.error()))
    return std::unexpected(GitError(Timeout{}));
  return std::unexpected(GitError(Io{std::get<IoError>(std::move(lock.error()))}));
}

}  // namespace ozk::detail
