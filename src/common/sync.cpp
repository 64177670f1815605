// The sync engine's actions: the pull itself and the abort of a stuck rebase, which is
// counted in the sync record.

#include "common/sync.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/detail/preserve_work.hpp"
#include "common/detail/rebase_markers.hpp"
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

}  // namespace

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo) {
  return pull_branch(branch, repo, PullLimits{});
}

std::expected<void, GitError> pull_branch(std::string_view branch,
                                          const std::filesystem::path& repo,
                                          const PullLimits& limits) {
  static_cast<void>(abort_stuck_rebase(repo, limits.abort));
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
  const std::optional<std::filesystem::path> git_dir = detail::stuck_rebase_git_dir(repo);
  if (!git_dir)
    return false;
  const std::string repo_text = path_to_text(repo);
  // The abort resets the working tree and the index to orig-head. Work that cannot be put
  // in the stash first keeps the rebase stopped: the next pull tries again.
  const detail::GitInRepo git = [&](std::vector<std::string> args) {
    return git_in(repo_text, std::move(args), limit);
  };
  if (!detail::save_stopped_rebase_work(*git_dir, git))
    return false;
  // Whatever the abort reports, the markers are looked for again at the next pull.
  static_cast<void>(git_in(repo_text, {"rebase", "--abort"}, limit));
  count_rebase_abort();
  return true;
}

void count_rebase_abort() {
  SyncSettings settings = load_sync_settings();
  if (settings.recovered_aborts < std::numeric_limits<std::uint32_t>::max()) {
    ++settings.recovered_aborts;
  }
  static_cast<void>(save_sync_settings(settings));
}

}  // namespace ozk
