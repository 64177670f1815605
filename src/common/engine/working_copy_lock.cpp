#include "common/engine/working_copy_lock.hpp"

#include <utility>
#include <variant>

#include "common/text.hpp"

namespace ozk::detail {

namespace {

// The error of the open or the lock itself, with the lock file named: a read-only or
// foreign git directory is no busy working copy.
GitError lock_file_error(const std::filesystem::path& file, IoError error) {
  error.message = path_to_text(file) + ": " + error.message;
  return Io{std::move(error)};
}

}  // namespace

// Shared like the git directory, so that every user who may write it (a working copy of a
// group, core.sharedRepository) may also take its lock.
std::expected<std::optional<FileLock>, GitError> lock_working_copy(
    const std::optional<GitLocation>& location, std::chrono::nanoseconds bound) {
  if (!location)
    return std::optional<FileLock>{};
  const std::filesystem::path file = location->git_dir / kWorkingCopyLockName;
  auto lock = FileLock::acquire(file, bound, LockSharing::LikeDirectory);
  if (lock)
    return std::optional<FileLock>{*std::move(lock)};
  if (std::holds_alternative<LockTimedOut>(lock.error()))
    return std::unexpected(GitError(Timeout{}));
  return std::unexpected(lock_file_error(file, std::get<IoError>(std::move(lock.error()))));
}

}  // namespace ozk::detail
