/*
 * Ties a failed git command to a lock file found afterwards on disk.
 */
#include "common/engine/index_lock.hpp"

#include <system_error>

namespace ozk::detail {

std::optional<std::filesystem::path> index_lock_in_the_way(const GitError& error,
                                                           const std::filesystem::path& git_dir) {
  if (!error.is<Nonzero>())
    return std::nullopt;
  std::filesystem::path lock = git_dir / "index.lock";
  std::error_code ec;
  // A failed status query counts as no lock.
  if (!std::filesystem::exists(lock, ec))
    return std::nullopt;
  return lock;
}

}  // namespace ozk::detail
