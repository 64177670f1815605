// The recovery of a merge that a sync ended midway left behind: its work saved as a stash
// entry, then undone, so that no file that git left cut short is ever committed.

#include "common/engine/merge_recovery.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/git_dir_files.hpp"
#include "common/engine/preserve_work.hpp"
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

// Present from just before `git merge` until the merge is committed or undone, holding the
// HEAD that it merges onto and origin's tip. git writes a merge's files first, each one
// unlinked and created anew, and MERGE_HEAD or the moved HEAD only after them: a merge ended
// midway (a killed sync, whose git its keeper stops, or a git stopped at the time limit)
// can leave notes cut short or gone with nothing else to show it, and the next sync would
// commit that as edits and push it. Its name: kMergeMarkerName.

struct MergeMarker {
  std::string head;  // empty where the marker cannot be read: HEAD may not have moved
  std::string tip;
};

fs::path merge_marker_file(const SyncSession& s) {
  return s.location.git_dir / kMergeMarkerName;
}

std::optional<MergeMarker> read_merge_marker(const SyncSession& s) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(merge_marker_file(s), ec)))
    return std::nullopt;
  MergeMarker marker;
  const std::optional<std::string> content = detail::read_whole_file(merge_marker_file(s));
  if (!content)
    return marker;
  const std::string_view text = *content;
  const std::size_t blank = text.find(' ');
  const std::string_view head = text.substr(0, blank);
  const std::string_view tip =
      blank == std::string_view::npos ? std::string_view{} : trim_white_space(text.substr(blank));
  if (is_object_id(head) && is_object_id(tip)) {
    marker.head = head;
    marker.tip = tip;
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

void mark_merge_ended(const SyncSession& s) {
  std::error_code ec;
  fs::remove(merge_marker_file(s), ec);
}

namespace {

// The files that the interrupted merge may have created: those on origin's tip that HEAD
// lacks. After the reset to HEAD they are untracked, and one cut short would be committed as
// a new note; the save holds them.
StepResult remove_files_of_interrupted_merge(SyncSession& s, const MergeMarker& marker) {
  if (marker.tip.empty())
    return {};
  GitResult added = s.git.run(
      PullStep::Abort,
      {"diff", "--name-only", "-z", "--no-renames", "--diff-filter=A", marker.head, marker.tip},
      s.options.limits.abort);
  if (!added)
    return fail(PullStep::Abort, std::move(added.error()));
  for (const std::string& path : split_nul(*added)) {
    const fs::path file = s.repo / text_to_path(path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (fs::is_regular_file(status) || fs::is_symlink(status))
      fs::remove(file, ec);
  }
  return {};
}

// Saves the working tree and the index as a stash entry over HEAD, unless they hold
// nothing beyond it.
StepResult save_merge_work(SyncSession& s, const std::string& head) {
  const detail::GitInRepo saver = [&](std::vector<std::string> args) {
    return s.git.run(PullStep::Preserve, std::move(args), s.options.limits.step);
  };
  const auto saved =
      detail::save_work_over(s.location.git_dir, head, kStoppedMergeStashMessage, saver);
  if (!saved)
    return fail(PullStep::Preserve, saved.error());
  if (const std::optional<std::string>& entry = saved->entry) {
    s.report.merge_preserved = StashEntry{.name = "stash@{0}", .commit = *entry};
    // A new entry moves the one that the rebase's recovery stored one down the list.
    std::optional<StashEntry>& rebase_work = s.report.recovery.preserved;
    if (rebase_work && rebase_work->commit != *entry)
      rebase_work->name = "stash@{1}";
  }
  return {};
}

}  // namespace

// A merge left by a sync that was ended midway: stopped at its conflicts (MERGE_HEAD), or
// ended while git wrote its files (the marker, HEAD not moved yet). Both sides were
// committed before it began, so undoing it only drops the merge's own half-done work (and
// whatever was edited since), which is saved first; the sync then merges again. Undoing
// rather than concluding it: a half-written file cannot be told from one that people edited
// meanwhile.
StepResult recover_merge(SyncSession& s) {
  std::error_code ec;
  const bool stopped = fs::exists(s.location.git_dir / "MERGE_HEAD", ec);
  const std::optional<MergeMarker> marker = read_merge_marker(s);
  if (!stopped && !marker)
    return {};
  const std::optional<std::string> head = s.head();
  if (!head)
    return fail(PullStep::Preserve, local_error("HEAD of a stopped merge cannot be read"));
  // git moves HEAD only once the merge's files and index are written: what differs from it
  // now was edited since.
  if (!stopped && !marker->head.empty() && marker->head != *head) {
    mark_merge_ended(s);
    return {};
  }
  s.report.merge_found = true;
  remove_stage_leftovers(s.repo);
  if (StepResult saved = save_merge_work(s, *head); !saved)
    return saved;
  // git merge --abort keeps what was edited since the merge stopped, but refuses where such
  // an edit lies in a file that the merge changed (a sync killed while it settled the
  // conflicts); a merge that never stopped has nothing to abort. The work is saved, so a
  // hard reset to HEAD may then drop it from the tree.
  const bool aborted =
      stopped &&
      s.git.run(PullStep::Abort, {"merge", "--abort"}, s.options.limits.abort).has_value();
  if (!aborted) {
    GitResult reset =
        s.git.run(PullStep::Abort, {"reset", "--hard", "--quiet", "HEAD"}, s.options.limits.abort);
    if (!reset)
      return fail(PullStep::Abort, std::move(reset.error()));
  }
  if (!stopped) {
    if (StepResult removed = remove_files_of_interrupted_merge(s, *marker); !removed)
      return removed;
  }
  mark_merge_ended(s);
  return {};
}

}  // namespace ozk::detail
