// The recovery of a merge that a sync ended midway left behind: its work saved as a stash
// entry, then undone, so that no file that git left cut short is ever committed.

#include "common/engine/merge_recovery.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/git_dir_files.hpp"
#include "common/engine/git_objects.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/engine/saved_entries.hpp"
#include "common/engine/tree_update.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoppedMergeStashMessage = "ozk: work left in a stopped merge";

// The temporary files of `git checkout-index --temp` (".merge_file_XXXXXX" and
// ".merge_link_XXXXXX" at the top of the working tree) that a sync killed while it settled
// a conflict left behind: the stages they hold are in the index and the commits, and they
// must not be committed as notes.
void remove_stage_leftovers(const fs::path& repo) {
  constexpr std::array<std::string_view, 2> kPrefixes = {".merge_file_", ".merge_link_"};
  constexpr std::size_t kRandomPart = 6;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(repo, ec)) {
    const std::string name = path_to_text(entry.path().filename());
    const bool leftover = std::ranges::any_of(kPrefixes, [&](std::string_view prefix) {
      return name.size() == prefix.size() + kRandomPart && name.starts_with(prefix);
    });
    if (leftover && entry.is_regular_file(ec))
      fs::remove(entry.path(), ec);
  }
}

// Present from just before the working tree is first written for a merge until HEAD has
// moved to it, holding the HEAD that it merges onto and what it brings the tree to. Older
// versions wrote it before `git merge`, which writes a merge's files first, each one
// unlinked and created anew, and MERGE_HEAD or the moved HEAD only after them: a merge ended
// midway could leave notes cut short or gone with nothing else to show it, and the next sync
// would commit that as edits and push it. Its name: kMergeMarkerName.

// A marker of this version ends with kTreeUpdateWord: its merge was computed without the
// working tree, which the program then brings to `tip`, the merge or origin's tip itself.
// Older versions' markers lack the word: their `git merge` wrote the working tree.
constexpr std::string_view kTreeUpdateWord = " tree-update";

struct MergeMarker {
  std::string head;  // empty for a branch without a commit, or with `tip`
  std::string tip;   // empty where the marker cannot be read: HEAD may not have moved
  bool tree_update = false;
};

fs::path merge_marker_file(const SyncSession& s) {
  return s.location.git_dir / kMergeMarkerName;
}

}  // namespace

bool merge_is_marked(const fs::path& git_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(git_dir / kMergeMarkerName, ec));
}

namespace {

std::optional<MergeMarker> read_merge_marker(const SyncSession& s) {
  if (!merge_is_marked(s.location.git_dir))
    return std::nullopt;
  MergeMarker marker;
  const std::optional<std::string> content = detail::read_whole_file(merge_marker_file(s));
  if (!content)
    return marker;
  const std::string_view text = *content;
  const std::size_t blank = text.find(' ');
  const std::string_view head = text.substr(0, blank);
  std::string_view tip =
      blank == std::string_view::npos ? std::string_view{} : trim_white_space(text.substr(blank));
  const bool tree_update = tip.ends_with(kTreeUpdateWord);
  if (tree_update)
    tip.remove_suffix(kTreeUpdateWord.size());
  if ((head.empty() || is_object_id(head)) && is_object_id(tip)) {
    marker.head = head;
    marker.tip = tip;
    marker.tree_update = tree_update;
  }
  return marker;
}

}  // namespace

// Written in full and durably before git touches a file: a marker lost or cut short would
// let the next sync take a half-written tree for edits.
StepResult mark_merge_begun(SyncSession& s, const std::string& head, const std::string& tip) {
  if (auto written = detail::replace_file_atomically(merge_marker_file(s), head + " " + tip + "\n");
      !written)
    return fail(PullStep::Merge, Io{written.error()});
  return {};
}

StepResult mark_tree_update_begun(SyncSession& s, const std::string& head,
                                  const std::string& target) {
  return mark_merge_begun(s, head, target + std::string(kTreeUpdateWord));
}

void mark_merge_ended(const SyncSession& s) {
  std::error_code ec;
  fs::remove(merge_marker_file(s), ec);
}

namespace {

// A path that origin's tip has and HEAD lacks, or one that both have.
struct MergedPath {
  std::string path;
  bool added = false;
};

// The tree that the merge writes where it ends cleanly, or with git's conflict markers under
// the names that `git merge` gives the sides, so that a file git was writing reads as its
// beginning; nullopt where merge-tree cannot tell.
std::optional<std::string> merged_tree(SyncSession& s, const MergeMarker& marker) {
  if (marker.head.empty())
    return marker.tip;
  const std::string theirs =
      s.origin_tip() == marker.tip ? remote_tracking_ref(s.branch) : marker.tip;
  GitResult merged = s.git.run(PullStep::Abort,
                               {"merge-tree", "--write-tree", "--stdin", "-z", "--name-only",
                                "--no-messages", "--allow-unrelated-histories"},
                               "HEAD " + theirs + "\n", s.options.limits.step);
  if (!merged)
    return std::nullopt;
  const std::vector<std::string> listed = split_nul(*merged);
  if (listed.size() < 2 || !is_object_id(listed[1]))
    return std::nullopt;
  return listed[1];
}

// The paths where HEAD and `written` (the merge's tree, or origin's tip) differ: the only
// ones that the merge writes.
std::expected<std::vector<MergedPath>, PullFailure> paths_the_merge_writes(
    SyncSession& s, const std::string& head, const std::string& written) {
  GitResult listed =
      head.empty()
          ? s.run(PullStep::Abort, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", written})
          : s.run(PullStep::Abort, {"diff", "--name-status", "-z", "--no-renames", head, written});
  if (!listed)
    return fail(PullStep::Abort, std::move(listed.error()));
  const std::vector<std::string> fields = split_nul(*listed);
  std::vector<MergedPath> paths;
  if (head.empty()) {
    for (const std::string& path : fields)
      paths.push_back(MergedPath{.path = path, .added = true});
    return paths;
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
    paths.push_back(MergedPath{.path = fields[i + 1], .added = fields[i] == "A"});
  return paths;
}

// What the working tree holds at `path`: a file's bytes, a link's target; nullopt for
// nothing.
std::optional<std::string> working_content(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (fs::is_symlink(status)) {
    const fs::path target = fs::read_symlink(file, ec);
    return ec ? std::nullopt : std::optional(path_to_text(target));
  }
  if (!fs::is_regular_file(status))
    return std::nullopt;
  return read_whole_file(file);
}

// The paths whose content is the person's: neither gone (git unlinks a file before it writes
// it anew) nor the beginning of what HEAD, origin's tip or the merge has there.
std::expected<std::vector<std::string>, PullFailure> edited_by_the_person(
    SyncSession& s, const MergeMarker& marker, const std::optional<std::string>& merged,
    const std::vector<MergedPath>& paths) {
  std::vector<std::string> sources = {marker.tip};
  if (!marker.head.empty())
    sources.push_back(marker.head);
  if (merged)
    sources.push_back(*merged);
  std::vector<std::string> asked;
  for (const MergedPath& path : paths) {
    for (const std::string& source : sources)
      asked.push_back(source + ":" + path.path);
  }
  auto read = read_objects(s, PullStep::Abort, asked);
  if (!read)
    return std::unexpected(read.error());
  const std::vector<std::optional<std::string>>& contents = *read;
  std::vector<std::string> edited;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::optional<std::string> working =
        working_content(s.repo / text_to_path(paths[i].path));
    if (!working)
      continue;
    // merge-tree ends a conflicted file without the newline that git merge writes after
    // its last marker.
    std::string_view begun = *working;
    if (begun.ends_with('\n'))
      begun.remove_suffix(1);
    bool gits = false;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::optional<std::string>& source = contents[(i * sources.size()) + k];
      gits = gits || (source && source->starts_with(begun));
    }
    if (!gits)
      edited.push_back(paths[i].path);
  }
  return edited;
}

// Saves the working tree and the index as a stash entry over HEAD, unless they hold
// nothing beyond it, and records the entry before anything is reset.
StepResult save_merge_work(SyncSession& s, const std::string& head) {
  const detail::GitInRepo saver = [&](std::vector<std::string> args) {
    return s.git.run(PullStep::Preserve, std::move(args), s.options.limits.step);
  };
  const auto saved =
      detail::save_work_over(s.location.git_dir, head, kStoppedMergeStashMessage, saver);
  if (!saved)
    return fail(PullStep::Preserve, saved.error());
  if (const std::optional<std::string>& entry = saved->entry) {
    if (auto recorded = record_saved_entry(s.location.git_dir, *entry); !recorded)
      return fail(PullStep::Preserve, Io{recorded.error()});
    s.report.merge_preserved = StashEntry{.name = "stash@{0}", .commit = *entry};
    // A new entry moves the one that the rebase's recovery stored one down the list.
    std::optional<StashEntry>& rebase_work = s.report.recovery.preserved;
    if (rebase_work && rebase_work->commit != *entry)
      rebase_work->name = "stash@{1}";
  }
  return {};
}

std::string pathspecs(const std::vector<MergedPath>& paths, bool added) {
  std::string listed;
  for (const MergedPath& path : paths) {
    if (path.added == added)
      listed += ":(top,literal)" + path.path + std::string(1, '\0');
  }
  return listed;
}

// The merge's paths back as HEAD has them, in the index and the tree; those that only
// origin's tip has, gone. Every other path keeps what the person made of it.
StepResult restore_merged_paths(SyncSession& s, const std::vector<MergedPath>& paths) {
  const auto run = [&](std::vector<std::string> args, const std::string& specs) -> StepResult {
    if (specs.empty())
      return {};
    args.insert(args.end(), {"--pathspec-from-file=-", "--pathspec-file-nul"});
    if (GitResult done = s.git.run(PullStep::Abort, std::move(args), specs, s.options.limits.step);
        !done)
      return fail(PullStep::Abort, std::move(done.error()));
    return {};
  };
  if (StepResult restored = run({"checkout", "--no-overlay", "HEAD"}, pathspecs(paths, false));
      !restored)
    return restored;
  if (StepResult removed =
          run({"rm", "--cached", "-q", "--ignore-unmatch", "-r"}, pathspecs(paths, true));
      !removed)
    return removed;
  for (const MergedPath& path : paths) {
    std::error_code ec;
    if (path.added && working_content(s.repo / text_to_path(path.path)))
      fs::remove(s.repo / text_to_path(path.path), ec);
  }
  return {};
}

// A merge whose marker holds both sides: only the paths that it writes are undone, and saved
// first where one holds the person's work.
StepResult undo_merged_paths(SyncSession& s, const MergeMarker& marker, const std::string& head,
                             bool stopped) {
  const std::optional<std::string> merged = merged_tree(s, marker);
  auto paths = paths_the_merge_writes(s, marker.head, merged.value_or(marker.tip));
  if (!paths)
    return std::unexpected(paths.error());
  auto edited = edited_by_the_person(s, marker, merged, *paths);
  if (!edited)
    return std::unexpected(edited.error());
  if (!edited->empty() && !head.empty()) {
    if (StepResult saved = save_merge_work(s, head); !saved)
      return saved;
  }
  if (stopped) {
    if (GitResult quit = s.git.run(PullStep::Abort, {"merge", "--quit"}, s.options.limits.abort);
        !quit)
      return fail(PullStep::Abort, std::move(quit.error()));
  }
  return restore_merged_paths(s, *paths);
}

// A marker that cannot be read: the whole tree is saved and reset to HEAD.
StepResult undo_whole_tree(SyncSession& s, const std::string& head, bool stopped) {
  if (StepResult saved = save_merge_work(s, head); !saved)
    return saved;
  // git merge --abort keeps what was edited since the merge stopped, but refuses where such
  // an edit lies in a file that the merge changed; a merge that never stopped has nothing to
  // abort. The work is saved, so a hard reset to HEAD may then drop it from the tree.
  const bool aborted =
      stopped &&
      s.git.run(PullStep::Abort, {"merge", "--abort"}, s.options.limits.abort).has_value();
  if (!aborted) {
    GitResult reset =
        s.git.run(PullStep::Abort, {"reset", "--hard", "--quiet", "HEAD"}, s.options.limits.abort);
    if (!reset)
      return fail(PullStep::Abort, std::move(reset.error()));
  }
  return {};
}

// This version's update of the working tree, ended midway: finished where HEAD has not
// moved, since every file it wrote is whole and the rest still holds HEAD's version or the
// person's. Its conflicts are named by the sync's own look at the tree afterwards.
StepResult finish_tree_update(SyncSession& s, const MergeMarker& marker, const std::string& head) {
  if (head == marker.head) {
    IntegrationReport round;
    if (auto finished = update_working_tree(s, head, marker.tip, round); !finished)
      return std::unexpected(finished.error());
    s.report.merge_finished = true;
  }
  mark_merge_ended(s);
  return {};
}

// Undoes what a merge of an older version's `git merge` left: the paths it writes where the
// marker names both sides, else the whole tree.
StepResult undo(SyncSession& s, const MergeMarker& marker, const std::string& head, bool stopped) {
  if (!marker.tip.empty())
    return undo_merged_paths(s, marker, head, stopped);
  if (head.empty())
    return fail(PullStep::Preserve, local_error("HEAD of a stopped merge cannot be read"));
  return undo_whole_tree(s, head, stopped);
}

}  // namespace

// A merge left by a sync that was ended midway: stopped at its conflicts (MERGE_HEAD), or
// ended while git wrote its files (the marker, HEAD not moved yet). Both sides were
// committed before it began, so undoing it drops only the merge's own half-done work; what
// the person edited since stays in the tree, or, in a file that the merge writes, is saved
// first. The sync then merges again. Undoing rather than concluding it: a half-written file
// cannot be finished. Only a merge that the marker proves the sync's is recovered.
StepResult recover_merge(SyncSession& s) {
  const std::optional<MergeMarker> marker = read_merge_marker(s);
  if (!marker)
    return {};
  std::error_code ec;
  const bool stopped = fs::exists(s.location.git_dir / "MERGE_HEAD", ec);
  const std::string head = s.head().value_or("");
  if (marker->tree_update)
    return finish_tree_update(s, *marker, head);
  // git moves HEAD only once the merge's files and index are written: what differs from it
  // now was edited since.
  // A marker whose merge had nothing to bring (both sides the same) wrote nothing.
  if (!stopped && !marker->tip.empty() && (marker->head != head || marker->tip == marker->head)) {
    mark_merge_ended(s);
    return {};
  }
  s.report.merge_found = true;
  remove_stage_leftovers(s.repo);
  if (StepResult undone = undo(s, *marker, head, stopped); !undone)
    return undone;
  mark_merge_ended(s);
  return {};
}

}  // namespace ozk::detail
