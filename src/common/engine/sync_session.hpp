#pragma once

// What every step of one sync needs, resolved once at its start and handed to the parts of
// the sync: the orchestration (sync_branch.cpp), the recovery of a merge that an earlier
// sync left (merge_recovery.cpp) and the settling of the files that both sides changed
// (conflict_settling.cpp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/engine/git_dir.hpp"
#include "common/engine/git_refs.hpp"
#include "common/engine/working_copy_git.hpp"
#include "common/sync_branch.hpp"

namespace ozk::detail {

using StepResult = std::expected<void, PullFailure>;

inline std::unexpected<PullFailure> fail(PullStep step, GitError error) {
  return std::unexpected(PullFailure{.step = step, .error = std::move(error)});
}

inline GitError local_error(std::string message) {
  return Io{IoError::other(IoErrorKind::Other, std::move(message))};
}

struct SyncSession {
  std::string branch;
  std::filesystem::path repo;  // the top of the working tree, where git runs and names paths from
  GitLocation location;
  // Borrowed from sync_branch, which outlives the session.
  const SyncOptions& options;  // NOLINT(cppcoreguidelines-avoid-const-or-ref-data-members)
  SyncReport& report;          // NOLINT(cppcoreguidelines-avoid-const-or-ref-data-members)
  WorkingCopyGit git;

  GitResult run(PullStep step, std::vector<std::string> args) {
    return git.run(step, std::move(args), options.limits.step);
  }
  [[nodiscard]] std::optional<std::string> head() const { return read_ref(location, "HEAD"); }
  [[nodiscard]] std::optional<std::string> origin_tip() const {
    return read_ref(location, remote_tracking_ref(branch));
  }
  [[nodiscard]] std::string branch_ref() const { return "refs/heads/" + branch; }
};

}  // namespace ozk::detail
