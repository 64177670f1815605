// The sync engine's actions: the pull itself and the abort of a stuck rebase, which is
// counted in the sync record.

#include "common/sync.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/detail/rebase_markers.hpp"
#include "common/detail/working_copy_lock.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

GitResult git_in(const std::string& repo, std::vector<std::string> args,
                 std::chrono::nanoseconds limit) {
  args.insert(args.begin(), {"-C", repo});
  return run_git(args, std::nullopt, limit);
}

// An explicit refspec rather than the bare branch name: the argument can never be taken
// for an option, and origin/<branch> is updated even where remote.origin.fetch does not
// map the branch (single-branch clones, narrowed fetch configuration).
std::string fetch_refspec(std::string_view branch) {
  std::string refspec = "+refs/heads/";
  refspec += branch;
  refspec += ":refs/remotes/origin/";
  refspec += branch;
  return refspec;
}

// abort_stuck_rebase for a caller that holds the working copy's lock.
bool abort_stuck_rebase_under_lock(const std::filesystem::path& repo,
                                   std::chrono::nanoseconds limit);

}  // namespace

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo) {
  return pull_branch(branch, repo, PullLimits{});
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const PullLimits& limits) {
  const auto lock = detail::lock_working_copy(repo, limits.lock_wait);
  if (!lock)
    return std::unexpected(lock.error());
  static_cast<void>(abort_stuck_rebase_under_lock(repo, limits.abort));
  const std::string repo_text = path_to_text(repo);
  // Local changes go to the stash and stay there; a failing stash must not stop the pull.
  static_cast<void>(git_in(repo_text, {"stash", "--include-untracked"}, limits.step));

  GitResult fetched = git_in(repo_text, {"fetch", "origin", fetch_refspec(branch)}, limits.step);
  if (!fetched)
    return std::unexpected(std::move(fetched.error()));

  GitResult rebased =
      git_in(repo_text, {"rebase", "-X", "theirs", "origin/" + std::string(branch)}, limits.step);
  record_pull_outcome(rebased, branch);
  if (!rebased)
    return std::unexpected(std::move(rebased.error()));
  return {};
}

bool abort_stuck_rebase(const std::filesystem::path& repo) {
  return abort_stuck_rebase(repo, PullLimits{}.abort);
}

bool abort_stuck_rebase(const std::filesystem::path& repo, std::chrono::nanoseconds limit) {
  return abort_stuck_rebase(repo, PullLimits{.abort = limit});
}

bool abort_stuck_rebase(const std::filesystem::path& repo, const PullLimits& limits) {
  const auto lock = detail::lock_working_copy(repo, limits.lock_wait);
  return lock && abort_stuck_rebase_under_lock(repo, limits.abort);
}

namespace {

bool abort_stuck_rebase_under_lock(const std::filesystem::path& repo,
                                   std::chrono::nanoseconds limit) {
  if (!detail::has_rebase_marker(repo / ".git") && !gitdir_file_has_rebase(repo))
    return false;
  // Whatever the abort reports, the markers are looked for again at the next pull.
  static_cast<void>(git_in(path_to_text(repo), {"rebase", "--abort"}, limit));
  count_rebase_abort();
  return true;
}

}  // namespace

void count_rebase_abort() {
  static_cast<void>(update_sync_settings([](SyncSettings& settings) {
    if (settings.recovered_aborts < std::numeric_limits<std::uint32_t>::max()) {
      ++settings.recovered_aborts;
    }
  }));
}

}  // namespace ozk
