// Saving what `git rebase --abort` would discard. git stash cannot do it by itself: `git
// stash push` refuses an index with conflicts and finds nothing to save when the work is
// only commits on the rebase's detached HEAD. So the entry is built the way git stash builds
// one, an "index on" commit of the index and a commit of the working tree whose parents are
// the base and the index commit, and handed to `git stash store`.

#include "common/engine/preserve_work.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/engine/git_dir_files.hpp"
#include "common/engine/git_refs.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/engine/working_copy_git.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

// Where the user has no identity, git stash commits under one of its own. The save does the
// same, lest a missing identity keep the rebase from ever being aborted.
constexpr std::array<std::string_view, 4> kFallbackIdentity = {"-c", "user.name=ozk", "-c",
                                                               "user.email=ozk@ozk.invalid"};

GitError save_error(std::string message) {
  return Io{IoError::other(IoErrorKind::InvalidData, std::move(message))};
}

// An object id that git printed, or the command's error.
GitResult object_id(GitResult printed) {
  if (printed && !is_object_id(*printed))
    return std::unexpected(save_error("git printed no object id: " + quote_escaped(*printed)));
  return printed;
}

// The index and the working tree, each as a tree.
struct WorkTrees {
  std::string index;
  std::string work;
  friend bool operator==(const WorkTrees&, const WorkTrees&) = default;
};

// `git write-tree` refuses unmerged entries: each conflicted path is staged as it stands in
// the working tree, or dropped when it is gone from there. diff-files names paths from the
// top of the working tree while git may run in a subdirectory, hence the "top" magic.
GitResult stage_conflicted_paths(const GitInRepo& git) {
  GitResult listed = git({"diff-files", "--name-only", "--diff-filter=U", "-z"});
  if (!listed)
    return listed;
  const std::vector<std::string> paths = split_nul(*listed);
  if (paths.empty())
    return listed;
  std::vector<std::string> args = {"add", "-A", "--"};
  for (const std::string& path : paths)
    args.push_back(":(top,literal)" + path);
  return git(std::move(args));
}

std::expected<WorkTrees, GitError> trees_on_the_index(const GitInRepo& git) {
  if (GitResult staged = stage_conflicted_paths(git); !staged)
    return std::unexpected(std::move(staged.error()));
  GitResult index = object_id(git({"write-tree"}));
  if (!index)
    return std::unexpected(std::move(index.error()));
  if (GitResult added = git({"add", "-A"}); !added)
    return std::unexpected(std::move(added.error()));
  GitResult work = object_id(git({"write-tree"}));
  if (!work)
    return std::unexpected(std::move(work.error()));
  return WorkTrees{.index = *std::move(index), .work = *std::move(work)};
}

// Resolving the conflicts and `git add -A` change the stopped rebase's own index, so a copy
// of it goes back in place afterwards, whether the trees could be written or not.
std::expected<WorkTrees, GitError> working_copy_trees(const fs::path& git_dir,
                                                      const GitInRepo& git) {
  const fs::path index = git_dir / "index";
  const fs::path copy = git_dir / kIndexCopyName;
  std::error_code ec;
  fs::copy_file(index, copy, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return std::unexpected(GitError(Io{IoError::from_error_code(ec)}));
  std::expected<WorkTrees, GitError> trees = trees_on_the_index(git);
  if (auto restored = move_replacing(copy, index); !restored)
    return std::unexpected(GitError(Io{std::move(restored.error())}));
  return trees;
}

// The newest stash entry: its commit, and the trees of that work commit and of its index
// commit. rev-parse prints one line for each, and then the "--" that keeps them from being
// taken for paths.
struct StashTop {
  std::string commit;
  WorkTrees trees;
};

std::optional<StashTop> newest_stash_entry(const GitInRepo& git) {
  const GitResult printed =
      git({"rev-parse", "refs/stash", "refs/stash^{tree}", "refs/stash^2^{tree}", "--"});
  if (!printed)
    return std::nullopt;
  std::vector<std::string> ids;
  for (std::string_view rest = *printed; !rest.empty() && ids.size() < 3;) {
    const std::size_t end = rest.find('\n');
    ids.emplace_back(trim_white_space(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (ids.size() < 3 || !std::ranges::all_of(ids, is_object_id))
    return std::nullopt;
  return StashTop{.commit = ids[0], .trees = WorkTrees{.index = ids[2], .work = ids[1]}};
}

std::vector<std::string> commit_identity(const GitInRepo& git) {
  if (git({"var", "GIT_AUTHOR_IDENT"}) && git({"var", "GIT_COMMITTER_IDENT"}))
    return {};
  return {kFallbackIdentity.begin(), kFallbackIdentity.end()};
}

GitResult commit_tree(const GitInRepo& git, std::vector<std::string> args, const std::string& tree,
                      const std::vector<std::string>& parents, std::string_view message) {
  args.insert(args.end(), {"commit-tree", tree});
  for (const std::string& parent : parents)
    args.insert(args.end(), {"-p", parent});
  args.insert(args.end(), {"-m", std::string(message)});
  return object_id(git(std::move(args)));
}

GitResult store_stash_entry(const GitInRepo& git, const WorkTrees& trees, const std::string& base,
                            std::string_view message) {
  const std::vector<std::string> identity = commit_identity(git);
  const GitResult index_commit =
      commit_tree(git, identity, trees.index, {base}, "index on " + base.substr(0, 12));
  if (!index_commit)
    return index_commit;
  const GitResult work_commit =
      commit_tree(git, identity, trees.work, {base, *index_commit}, message);
  if (!work_commit)
    return work_commit;
  if (GitResult stored = git({"stash", "store", "-m", std::string(message), *work_commit}); !stored)
    return stored;
  return work_commit;
}

// orig-head, or HEAD for a rebase state that lacks it.
GitResult save_base(const std::optional<std::string>& orig_head, const GitInRepo& git) {
  if (orig_head)
    return *orig_head;
  return object_id(git({"rev-parse", "--verify", "HEAD"}));
}

}  // namespace

// The commit that the abort returns to.
std::optional<std::string> rebase_orig_head(const fs::path& git_dir) {
  for (const std::string_view marker : kRebaseMarkers) {
    const auto content = read_whole_file(git_dir / marker / "orig-head");
    if (!content || !is_valid_utf8(*content))
      continue;
    const std::string_view id = trim_white_space(*content);
    if (is_object_id(id))
      return std::string(id);
  }
  return std::nullopt;
}

bool am_in_progress(const fs::path& git_dir) {
  std::error_code ec;
  return fs::exists(git_dir / "rebase-apply" / "applying", ec);
}

std::expected<SavedWork, GitError> save_stopped_rebase_work(
    const fs::path& git_dir, const std::optional<std::string>& orig_head, const GitInRepo& git) {
  const GitResult base = save_base(orig_head, git);
  if (!base)
    return std::unexpected(base.error());
  return save_work_over(git_dir, *base, kStoppedRebaseStashMessage, git);
}

std::expected<SavedWork, GitError> save_work_over(const fs::path& git_dir, const std::string& base,
                                                  std::string_view message, const GitInRepo& git) {
  const std::expected<WorkTrees, GitError> trees = working_copy_trees(git_dir, git);
  if (!trees)
    return std::unexpected(trees.error());
  const GitResult base_tree = git({"rev-parse", "--verify", "--quiet", base + "^{tree}"});
  if (!base_tree)
    return std::unexpected(base_tree.error());
  if (trees->index == *base_tree && trees->work == *base_tree)
    return SavedWork{.entry = std::nullopt};
  // A pull that stops at the same conflict again leaves the same trees each time: one entry
  // holds them.
  if (std::optional<StashTop> top = newest_stash_entry(git); top && top->trees == *trees)
    return SavedWork{.entry = std::move(top->commit)};
  GitResult stored = store_stash_entry(git, *trees, base, message);
  if (!stored)
    return std::unexpected(stored.error());
  return SavedWork{.entry = *std::move(stored)};
}

}  // namespace ozk::detail
