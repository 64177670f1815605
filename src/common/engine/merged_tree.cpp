/*
 * Merges two commits into a tree object and returns its id, or a failure of the merge step.
 * merged_tree has git write the tree and list the conflicts, and settle_listed_conflicts turns
 * that list into entries. If there are any, tree_with puts them over git's tree through a
 * ScratchIndex, which is removed again on every return.
 */
#include "common/engine/merged_tree.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "common/engine/conflict_settling.hpp"
#include "common/engine/git_dir_files.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

// An index of the sync's own, so that the working copy's index, which describes the
// working tree, changes only once the tree has been brought to the merge.
class ScratchIndex {
 public:
  explicit ScratchIndex(const fs::path& git_dir) : file_(git_dir / kMergeIndexName) { remove(); }
  ~ScratchIndex() { remove(); }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  // Every command gets the same index file through its environment, so each one builds on what the
  // last one left there.
  GitResult run(SyncSession& s, std::vector<std::string> args,
                std::optional<std::string_view> input = {}) {
    return s.git.run(PullStep::Merge, std::move(args), input, s.options.limits.step,
                     GitRunOptions{.environment = {"GIT_INDEX_FILE=" + path_to_text(file_)}});
  }

 private:
  void remove() const {
    std::error_code ec;
    fs::remove(file_, ec);
    // git creates this lock to write the index and refuses to start while one exists, so a
    // leftover would block the next run.
    fs::remove(fs::path(file_) += ".lock", ec);
  }
  fs::path file_;
};

std::expected<std::string, PullFailure> tree_with(SyncSession& s, const std::string& tree,
                                                  const std::vector<TreeEntry>& entries) {
  ScratchIndex index(s.location.git_dir);
  std::string records;
  // One record is mode, space, object id, tab, path and a NUL, which is appended as a counted
  // string because a "\0" literal would add nothing.
  for (const TreeEntry& entry : entries)
    records += entry.mode + " " + entry.object + "\t" + entry.path + std::string(1, '\0');
  // Loading the whole tree first keeps the paths that no entry names. A failed step skips the
  // rest, and its error is the one returned.
  GitResult built = index.run(s, {"read-tree", tree});
  if (built)
    built = index.run(s, {"update-index", "-z", "--index-info"}, records);
  if (built)
    built = index.run(s, {"write-tree"});
  if (!built)
    return fail(PullStep::Merge, std::move(built.error()));
  return *std::move(built);
}

}  // namespace

std::expected<std::string, PullFailure> merged_tree(SyncSession& s, const std::string& ours,
                                                    const std::string& theirs,
                                                    IntegrationReport& round) {
  // Exits with 1 where files conflict, listing their versions after the tree.
  GitResult merged =
      s.git.run(PullStep::Merge,
                {"merge-tree", "--write-tree", "-z", "--no-messages", "--allow-unrelated-histories",
                 ours, theirs},
                std::nullopt, s.options.limits.step, GitRunOptions{.accepted_exit_codes = {1}});
  if (!merged)
    return fail(PullStep::Merge, std::move(merged.error()));
  std::vector<std::string> fields = split_nul(*merged);
  if (fields.empty() || !is_object_id(fields.front()))
    return fail(PullStep::Merge, local_error("git merge-tree wrote no tree"));
  std::string tree = fields.front();
  // What remains are the conflict records alone; a merge without conflicts leaves none.
  fields.erase(fields.begin());
  auto settled = settle_listed_conflicts(s, fields, theirs, round);
  if (!settled)
    return std::unexpected(settled.error());
  if (settled->empty())
    return tree;
  return tree_with(s, tree, *settled);
}

}  // namespace ozk::detail
