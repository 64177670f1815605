/*
 * Looks up a directory's git location once, in find, and answers later questions from that stored
 * result.
 */
#include "common/working_copy.hpp"

#include <utility>

#include "common/engine/git_dir.hpp"
#include "common/engine/working_copy_git.hpp"

namespace ozk {

WorkingCopy::WorkingCopy(std::filesystem::path dir,
                         std::shared_ptr<const detail::GitLocation> location)
    : dir_(std::move(dir)), location_(std::move(location)) {}

std::optional<WorkingCopy> WorkingCopy::find(const std::filesystem::path& dir) {
  std::optional<detail::GitLocation> location = detail::find_working_copy(dir);
  if (!location)
    return std::nullopt;
  // The location is never null here; top(), git_dir() and state() rely on that and dereference it
  // unchecked.
  return WorkingCopy(dir, std::make_shared<const detail::GitLocation>(*std::move(location)));
}

const std::filesystem::path& WorkingCopy::dir() const {
  return dir_;
}

const std::filesystem::path& WorkingCopy::top() const {
  return location_->top;
}

const std::filesystem::path& WorkingCopy::git_dir() const {
  return location_->git_dir;
}

// Worked out anew on each call from the stored location, so a kept result does not follow later
// changes.
WorkingCopyState WorkingCopy::state() const {
  return detail::working_copy_state(*location_);
}

}  // namespace ozk
