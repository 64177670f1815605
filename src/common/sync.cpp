// The sync engine's actions: the pull itself and the abort of a stuck rebase, which is
// counted in the sync record.

#include "common/sync.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/detail/path_argument.hpp"
#include "common/detail/preserve_work.hpp"
#include "common/detail/rebase_markers.hpp"
#include "common/detail/working_copy_lock.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

// `repo` is the path's exact argument (detail::path_argument), never its displayed text.
GitResult git_in(const std::string& repo, std::vector<std::string> args,
                 std::chrono::nanoseconds limit) {
  args.insert(args.begin(), {"-C", repo});
  return run_git(args, std::nullopt, limit);
}

GitError invalid_input(std::string message) {
  return Io{IoError::other("InvalidInput", std::move(message))};
}

// The full name: "origin/<branch>" alone names a local branch "origin/<branch>" first.
std::string remote_tracking_ref(std::string_view branch) {
  return "refs/remotes/origin/" + std::string(branch);
}

// An explicit refspec rather than the bare branch name: the argument can never be taken
// for an option, and origin/<branch> is updated even where remote.origin.fetch does not
// map the branch (single-branch clones, narrowed fetch configuration).
std::string fetch_refspec(std::string_view branch) {
  return "+refs/heads/" + std::string(branch) + ":" + remote_tracking_ref(branch);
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
  if (!is_valid_branch_name(branch))
    return std::unexpected(invalid_input("not a valid branch name: " + quote_escaped(branch)));
  const std::optional<std::string> repo_argument = detail::path_argument(repo);
  if (!repo_argument)
    return std::unexpected(invalid_input("path cannot be passed to git unchanged: " +
                                         quote_escaped(path_to_text(repo))));
  const auto lock = detail::lock_working_copy(repo, limits.lock_wait);
  if (!lock)
    return std::unexpected(lock.error());
  static_cast<void>(abort_stuck_rebase_under_lock(repo, limits.abort));
  const std::string& repo_text = *repo_argument;
  // Local changes go to the stash and stay there; a failing stash must not stop the pull.
  static_cast<void>(git_in(repo_text, {"stash", "--include-untracked"}, limits.step));

  GitResult fetched = git_in(repo_text, {"fetch", "origin", fetch_refspec(branch)}, limits.step);
  if (!fetched)
    return std::unexpected(std::move(fetched.error()));

  GitResult rebased =
      git_in(repo_text, {"rebase", "-X", "theirs", remote_tracking_ref(branch)}, limits.step);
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
  const std::optional<std::filesystem::path> git_dir = detail::stuck_rebase_git_dir(repo);
  if (!git_dir)
    return false;
  // A path given to git inexactly could abort the rebase of another working copy.
  const std::optional<std::string> repo_argument = detail::path_argument(repo);
  if (!repo_argument)
    return false;
  // The abort resets the working tree and the index to orig-head. Work that cannot be put
  // in the stash first keeps the rebase stopped: the next pull tries again.
  const detail::GitInRepo git = [&](std::vector<std::string> args) {
    return git_in(*repo_argument, std::move(args), limit);
  };
  if (!detail::save_stopped_rebase_work(*git_dir, git))
    return false;
  // Whatever the abort reports, the markers are looked for again at the next pull.
  static_cast<void>(git_in(*repo_argument, {"rebase", "--abort"}, limit));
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
