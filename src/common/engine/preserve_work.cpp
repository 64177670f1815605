// Saving what `git rebase --abort` would discard. git stash cannot do it by itself: `git
// stash push` refuses an index with conflicts and finds nothing to save when the work is
// only commits on the rebase's detached HEAD. So the entry is built the way git stash builds
// one, a commit of the working tree whose parents are the base and an "index on" commit,
// and handed to `git stash store`.

#include "common/engine/preserve_work.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/engine/git_refs.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

// Where the index waits while `git add -A` works on the real one.
constexpr std::string_view kIndexCopyName = "ozk-index-before-save";

// Where the user has no identity, git stash commits under one of its own. The save does the
// same, lest a missing identity keep the rebase from ever being aborted.
constexpr std::array<std::string_view, 4> kFallbackIdentity = {"-c", "user.name=ozk", "-c",
                                                               "user.email=ozk@ozk.invalid"};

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

// The tree of everything in the working copy. `git add -A` marks the conflicts resolved,
// which would change the stopped rebase itself, so a copy of the index goes back in place
// afterwards, whether the tree could be written or not.
std::optional<std::string> working_copy_tree(const fs::path& git_dir, const GitInRepo& git) {
  const fs::path index = git_dir / "index";
  const fs::path copy = git_dir / kIndexCopyName;
  std::error_code ec;
  fs::copy_file(index, copy, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return std::nullopt;
  GitResult tree = git({"add", "-A"});
  if (tree)
    tree = git({"write-tree"});
  const bool restored = move_replacing(copy, index).has_value();
  if (!restored || !tree || !is_object_id(*tree))
    return std::nullopt;
  return *std::move(tree);
}

std::optional<std::string> newest_stash_tree(const GitInRepo& git) {
  GitResult tree = git({"rev-parse", "--verify", "--quiet", "refs/stash^{tree}"});
  if (!tree)
    return std::nullopt;
  return *std::move(tree);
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
  return git(std::move(args));
}

bool store_stash_entry(const GitInRepo& git, const std::string& tree,
                       const std::string& orig_head) {
  const std::vector<std::string> identity = commit_identity(git);
  const GitResult index_commit =
      commit_tree(git, identity, tree, {orig_head}, "index on " + orig_head.substr(0, 12));
  if (!index_commit)
    return false;
  const GitResult work_commit =
      commit_tree(git, identity, tree, {orig_head, *index_commit}, kStoppedRebaseStashMessage);
  if (!work_commit)
    return false;
  return git({"stash", "store", "-m", std::string(kStoppedRebaseStashMessage), *work_commit})
      .has_value();
}

}  // namespace

SavedWork save_stopped_rebase_work(const fs::path& git_dir, const GitInRepo& git) {
  const std::optional<std::string> orig_head = rebase_orig_head(git_dir);
  if (!orig_head)
    return SavedWork::Failed;
  const std::optional<std::string> tree = working_copy_tree(git_dir, git);
  if (!tree)
    return SavedWork::Failed;
  const GitResult orig_head_tree =
      git({"rev-parse", "--verify", "--quiet", *orig_head + "^{tree}"});
  if (!orig_head_tree)
    return SavedWork::Failed;
  if (*tree == *orig_head_tree)
    return SavedWork::NothingToSave;
  // A pull that stops at the same conflict again leaves the same tree each time: one entry
  // holds it.
  if (tree == newest_stash_tree(git))
    return SavedWork::SavedEarlier;
  return store_stash_entry(git, *tree, *orig_head) ? SavedWork::SavedNow : SavedWork::Failed;
}

}  // namespace ozk::detail
