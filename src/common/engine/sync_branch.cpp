// The two-way sync: commit, fetch, merge keeping both sides' lines, push. It takes the same
// lock, runs git through the same recorded runner and recovers a stuck rebase the same way
// as the pull.

#include "common/sync_branch.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <ios>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/engine/conflict_blocks.hpp"
#include "common/engine/git_dir.hpp"
#include "common/engine/git_refs.hpp"
#include "common/engine/host_name.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/engine/pull_outcome.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/engine/run_record.hpp"
#include "common/engine/working_copy_git.hpp"
#include "common/engine/working_copy_lock.hpp"
#include "common/runner/path_argument.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"
#include "common/timestamp.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;
using detail::invalid_input;
using detail::is_object_id;
using detail::remote_tracking_ref;
using detail::split_nul;
using detail::WorkingCopyGit;

constexpr std::string_view kStoppedMergeStashMessage = "ozk: work left in a stopped merge";
constexpr std::string_view kOriginCopyInfix = ".from-origin";
// Where the other side's copy of a binary file finds no free name after this many tries,
// the merge gives up rather than overwrite a file.
constexpr int kCopyNameTries = 100;
// git's own test for binary content: a NUL byte in the first 8000 bytes.
constexpr std::size_t kBinaryProbeSize = 8000;

using StepResult = std::expected<void, PullFailure>;

std::unexpected<PullFailure> fail(PullStep step, GitError error) {
  return std::unexpected(PullFailure{.step = step, .error = std::move(error)});
}

GitError local_error(std::string message) {
  return Io{IoError::other(IoErrorKind::Other, std::move(message))};
}

// What every step needs, resolved once at the start.
struct Session {
  std::string branch;
  fs::path repo;  // the top of the working tree, where git runs and names paths from
  detail::GitLocation location;
  // Borrowed from sync_branch, which outlives the session.
  const SyncOptions& options;  // NOLINT(cppcoreguidelines-avoid-const-or-ref-data-members)
  SyncReport& report;          // NOLINT(cppcoreguidelines-avoid-const-or-ref-data-members)
  WorkingCopyGit git;

  GitResult run(PullStep step, std::vector<std::string> args) {
    return git.run(step, std::move(args), options.limits.step);
  }
  [[nodiscard]] std::optional<std::string> head() const {
    return detail::read_ref(location, "HEAD");
  }
  [[nodiscard]] std::optional<std::string> origin_tip() const {
    return detail::read_ref(location, remote_tracking_ref(branch));
  }
  [[nodiscard]] std::string branch_ref() const { return "refs/heads/" + branch; }
};

// The working copy must have the synced branch checked out: merging origin's branch into
// another one, or into a detached HEAD, and pushing it as the synced branch would mix them.
std::optional<std::string> checkout_problem(const std::optional<detail::GitLocation>& location,
                                            const fs::path& repo, std::string_view branch) {
  if (!location)
    return "not a git working copy: " + quote_escaped(path_to_text(repo));
  const WorkingCopyState state = detail::working_copy_state(*location);
  if (state.detached)
    return "the working copy has a detached HEAD, not the branch " + quote_escaped(branch) +
           " checked out";
  if (state.branch != branch)
    return "the working copy has the branch " + quote_escaped(state.branch.value_or("")) +
           " checked out, not " + quote_escaped(branch);
  return std::nullopt;
}

StepResult recover_rebase(Session& s) {
  RecoveryReport& recovery = s.report.recovery;
  recovery = detail::recover_under_lock(s.location, s.git, s.options.limits);
  if (!recovery.found || recovery.cleared)
    return {};
  return std::unexpected(detail::recovery_failure(recovery));
}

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
// midway (a killed sync, whose git the watchdog stops, or a git stopped at the time limit)
// can leave notes cut short or gone with nothing else to show it, and the next sync would
// commit that as edits and push it.
constexpr std::string_view kMergeMarkerName = "ozk-sync-merging";

struct MergeMarker {
  std::string head;  // empty where the marker cannot be read: HEAD may not have moved
  std::string tip;
};

fs::path merge_marker_file(const Session& s) {
  return s.location.git_dir / kMergeMarkerName;
}

std::optional<MergeMarker> read_merge_marker(const Session& s) {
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

// Written in full and durably before git touches a file: a marker lost or cut short would
// let the next sync take a half-written tree for edits.
StepResult mark_merge_begun(Session& s, const std::string& head, const std::string& tip) {
  if (auto written = detail::replace_file_atomically(merge_marker_file(s), head + " " + tip + "\n");
      !written)
    return fail(PullStep::Merge, Io{written.error()});
  return {};
}

void mark_merge_ended(const Session& s) {
  std::error_code ec;
  fs::remove(merge_marker_file(s), ec);
}

// The files that the interrupted merge may have created: those on origin's tip that HEAD
// lacks. After the reset to HEAD they are untracked, and one cut short would be committed as
// a new note; the save holds them.
StepResult remove_files_of_interrupted_merge(Session& s, const MergeMarker& marker) {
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
StepResult save_merge_work(Session& s, const std::string& head) {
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

// A merge left by a sync that was ended midway: stopped at its conflicts (MERGE_HEAD), or
// ended while git wrote its files (the marker, HEAD not moved yet). Both sides were
// committed before it began, so undoing it only drops the merge's own half-done work (and
// whatever was edited since), which is saved first; the sync then merges again. Undoing
// rather than concluding it: a half-written file cannot be told from one that people edited
// meanwhile.
StepResult recover_merge(Session& s) {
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

GitError identity_error(const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  if (nonzero == nullptr)
    return error;
  return Nonzero{
      "no git identity to commit with; set one with\n"
      "  git config --global user.name \"Your Name\"\n"
      "  git config --global user.email \"you@example.com\"\n" +
      nonzero->stderr_text};
}

// Why a commit or a merge failed: for want of an identity, when git var (which asks as
// strictly as git commit) finds none, else `error`. Asked only after a failure, so that a
// sync with an identity runs no command for it; git commit and git merge check it before
// they change anything.
std::unexpected<PullFailure> failure_of_commit(Session& s, PullStep step, GitError error) {
  for (const char* variable : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"}) {
    GitResult ident = s.run(PullStep::Identity, {"var", variable});
    if (!ident)
      return fail(PullStep::Identity, identity_error(ident.error()));
  }
  return fail(step, std::move(error));
}

std::string commit_message(const SyncOptions& options) {
  if (options.message)
    return *options.message;
  return "ozk sync: " + options.host_name.value_or(detail::host_name()) + " " +
         options.time.value_or(now_timestamp());
}

// The path of one entry of `git status --porcelain=v2 -z`, after the fields that its kind
// has ("1": changed, "2": renamed or copied, "u": unmerged, "?": untracked); none for other
// kinds.
std::optional<std::string_view> status_path(std::string_view entry) {
  constexpr std::array<std::pair<char, int>, 4> kFieldsBeforePath = {
      {{'1', 8}, {'2', 9}, {'u', 10}, {'?', 1}}};
  const auto* kind = std::ranges::find_if(
      kFieldsBeforePath, [&](const auto& known) { return entry.starts_with(known.first); });
  if (kind == kFieldsBeforePath.end())
    return std::nullopt;
  std::size_t start = 0;
  for (int field = 0; field < kind->second; ++field) {
    const std::size_t blank = entry.find(' ', start);
    if (blank == std::string_view::npos)
      return std::nullopt;
    start = blank + 1;
  }
  return entry.substr(start);
}

// The number of paths that the status lists, each once (a path deleted from the index and
// left untracked is listed twice); the entry after a rename's is its old path.
std::size_t changed_paths(std::string_view listed) {
  std::set<std::string, std::less<>> paths;
  bool old_path_next = false;
  for (const std::string& entry : split_nul(listed)) {
    if (std::exchange(old_path_next, false)) {
      paths.insert(entry);
      continue;
    }
    old_path_next = entry.starts_with('2');
    if (const std::optional<std::string_view> path = status_path(entry))
      paths.emplace(*path);
  }
  return paths.size();
}

// One look at the working tree decides whether there is anything to commit, so that a sync
// with nothing to do adds nothing to the index.
StepResult commit_local_changes(Session& s) {
  GitResult listed =
      s.run(PullStep::Commit, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  if (!listed)
    return fail(PullStep::Commit, std::move(listed.error()));
  const std::size_t files = changed_paths(*listed);
  if (files == 0)
    return {};
  if (GitResult added = s.run(PullStep::Commit, {"add", "-A"}); !added)
    return fail(PullStep::Commit, std::move(added.error()));
  GitResult committed =
      s.run(PullStep::Commit, {"commit", "--quiet", "-m", commit_message(s.options)});
  if (!committed)
    return failure_of_commit(s, PullStep::Commit, std::move(committed.error()));
  s.report.committed = LocalCommit{.commit = s.head().value_or(""), .files = files};
  return {};
}

// Whether origin has the branch. A fetch that failed only because origin has no such branch
// yet, with none fetched before, is the first sync of a new notes repository, which creates
// it.
std::expected<bool, PullFailure> fetch(Session& s) {
  GitResult fetched = s.run(PullStep::Fetch, {"fetch", "origin", detail::fetch_refspec(s.branch)});
  if (fetched)
    return true;
  if (is_missing_remote_branch(fetched.error()) && !s.origin_tip())
    return false;
  return fail(PullStep::Fetch, std::move(fetched.error()));
}

// One path that the merge left unmerged, with the object of each stage (1 base, 2 ours,
// 3 origin; empty where the stage is missing) and its mode.
struct UnmergedPath {
  std::string path;
  std::array<std::string, 3> modes;
};

// git ls-files -u -z: "<mode> <object> <stage>\t<path>", one record per stage.
std::vector<UnmergedPath> parse_unmerged(std::string_view listed) {
  std::vector<UnmergedPath> paths;
  for (const std::string& record : split_nul(listed)) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string::npos || tab < 2)
      continue;
    const char digit = record[tab - 1];
    if (digit < '1' || digit > '3')
      continue;
    const auto stage = static_cast<std::size_t>(digit - '0');
    std::string path = record.substr(tab + 1);
    if (paths.empty() || paths.back().path != path)
      paths.push_back(UnmergedPath{.path = std::move(path), .modes = {}});
    paths.back().modes[stage - 1] = record.substr(0, record.find(' '));
  }
  return paths;
}

bool is_binary(std::string_view content) {
  return content.substr(0, kBinaryProbeSize).find('\0') != std::string_view::npos;
}

// The three stages of one path as temporary files that git writes beside the working tree's
// files ("." for a missing stage), removed again when the settling of the path ends.
class StageFiles {
 public:
  StageFiles(const fs::path& repo, std::string_view listed) {
    const std::string_view names = listed.substr(0, listed.find('\t'));
    std::size_t start = 0;
    for (fs::path& file : files_) {
      const std::size_t end = std::min(names.find(' ', start), names.size());
      const std::string_view name = names.substr(start, end - start);
      if (name != "." && !name.empty())
        file = repo / text_to_path(name);
      start = end + 1;
    }
  }
  ~StageFiles() {
    std::error_code ec;
    for (const fs::path& file : files_) {
      if (!file.empty())
        fs::remove(file, ec);
    }
  }
  StageFiles(const StageFiles&) = delete;
  StageFiles& operator=(const StageFiles&) = delete;

  [[nodiscard]] const fs::path& file(std::size_t stage) const { return files_.at(stage - 1); }
  void forget(std::size_t stage) { files_.at(stage - 1).clear(); }

 private:
  std::array<fs::path, 3> files_;
};

// "<stem>.from-origin<extension>", numbered where taken, beside `path` (as git names it,
// relative to the top of the working tree, with "/").
std::optional<std::string> free_copy_name(const fs::path& repo, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view directory =
      path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  const fs::path name = text_to_path(path.substr(directory.size()));
  for (int n = 1; n <= kCopyNameTries; ++n) {
    std::string candidate =
        std::string(directory) + path_to_text(name.stem()) + std::string(kOriginCopyInfix) +
        (n == 1 ? "" : "-" + std::to_string(n)) + path_to_text(name.extension());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(repo / text_to_path(candidate), ec)))
      return candidate;
  }
  return std::nullopt;
}

// Merges the text of both sides line by line, keeps both sides' additions and leaves
// conflict markers where both changed the same lines. True when markers remain.
// Written in place, with no temporary file beside it that a killed sync would leave for the
// next one to commit: a file cut short is the merge's own work, which the recovery of the
// stopped merge discards, and both sides are committed.
bool overwrite_in_place(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

std::expected<bool, GitError> settle_text(Session& s, const UnmergedPath& unmerged,
                                          const StageFiles& stages) {
  fs::path base = stages.file(1);
  fs::path empty_base;
  if (base.empty()) {
    empty_base = s.location.git_dir / "ozk-empty-base";
    if (auto written = detail::replace_file_atomically(empty_base, ""); !written)
      return std::unexpected(Io{written.error()});
    base = empty_base;
  }
  const std::string marker_size = "--marker-size=" + std::to_string(detail::kWideMarkerSize);
  // Exits with the number of conflicts; a failure of its own says so on standard error.
  GitResult merged =
      s.run(PullStep::Merge, {"merge-file", "--quiet", "--diff3", marker_size, "-L", "ours", "-L",
                              "base", "-L", "origin", path_to_text(stages.file(2)),
                              path_to_text(base), path_to_text(stages.file(3))});
  if (!empty_base.empty()) {
    std::error_code ec;
    fs::remove(empty_base, ec);
  }
  if (!merged) {
    const auto* nonzero = merged.error().get_if<Nonzero>();
    if (nonzero == nullptr || !trim_white_space(nonzero->stderr_text).empty())
      return std::unexpected(merged.error());
  }
  auto text = detail::read_file(stages.file(2));
  if (!text)
    return std::unexpected(Io{text.error()});
  const detail::SettledText settled = detail::settle_additions(*text);
  if (!overwrite_in_place(s.repo / text_to_path(unmerged.path), settled.text))
    return std::unexpected(local_error("cannot write the merged " + unmerged.path));
  return settled.conflicts_remain;
}

// Keeps this side's file in place and origin's beside it.
std::expected<std::string, GitError> keep_origin_copy(Session& s, const UnmergedPath& unmerged,
                                                      StageFiles& stages) {
  std::optional<std::string> copy = free_copy_name(s.repo, unmerged.path);
  if (!copy)
    return std::unexpected(local_error("no free name for origin's copy of " + unmerged.path));
  if (auto moved = detail::move_replacing(stages.file(3), s.repo / text_to_path(*copy)); !moved)
    return std::unexpected(Io{moved.error()});
  stages.forget(3);
  return *std::move(copy);
}

bool holds_binary(const UnmergedPath& unmerged, const StageFiles& stages) {
  for (std::size_t stage = 1; stage <= 3; ++stage) {
    if (unmerged.modes.at(stage - 1) == "120000")
      return true;
    if (stages.file(stage).empty())
      continue;
    const std::optional<std::string> content = detail::read_whole_file(stages.file(stage));
    if (content && is_binary(*content))
      return true;
  }
  return false;
}

StepResult settle_both_changed(Session& s, const UnmergedPath& unmerged, IntegrationReport& round) {
  GitResult listed = s.run(PullStep::Merge,
                           {"checkout-index", "--stage=all", "--temp", "-z", "--", unmerged.path});
  if (!listed)
    return fail(PullStep::Merge, std::move(listed.error()));
  StageFiles stages(s.repo, *listed);
  if (stages.file(2).empty() || stages.file(3).empty())
    return fail(PullStep::Merge, local_error("git wrote no stages for " + unmerged.path));
  if (holds_binary(unmerged, stages)) {
    auto copy = keep_origin_copy(s, unmerged, stages);
    if (!copy)
      return fail(PullStep::Merge, std::move(copy.error()));
    round.both_changed.push_back(BothKept{.path = unmerged.path, .origin_copy = *std::move(copy)});
    return {};
  }
  auto markers = settle_text(s, unmerged, stages);
  if (!markers)
    return fail(PullStep::Merge, std::move(markers.error()));
  if (*markers)
    round.both_changed.push_back(BothKept{.path = unmerged.path, .origin_copy = {}});
  return {};
}

// Every path the merge left unmerged, settled so that both sides' content stays; the
// result is staged.
StepResult settle_conflicts(Session& s, IntegrationReport& round) {
  GitResult listed = s.run(PullStep::Merge, {"ls-files", "--unmerged", "-z"});
  if (!listed)
    return fail(PullStep::Merge, std::move(listed.error()));
  for (const UnmergedPath& unmerged : parse_unmerged(*listed)) {
    if (unmerged.modes[1].empty() || unmerged.modes[2].empty()) {
      // Changed on one side, deleted on the other: the merge left the changed file in place.
      round.kept_over_deletion.push_back(unmerged.path);
      continue;
    }
    if (StepResult settled = settle_both_changed(s, unmerged, round); !settled)
      return settled;
  }
  if (GitResult added = s.run(PullStep::Merge, {"add", "-A"}); !added)
    return fail(PullStep::Merge, std::move(added.error()));
  return {};
}

StepResult conclude_merge(Session& s, IntegrationReport& round) {
  if (StepResult settled = settle_conflicts(s, round); !settled)
    return settled;
  GitResult committed = s.run(PullStep::Merge, {"commit", "--quiet", "--no-edit"});
  if (!committed)
    return fail(PullStep::Merge, std::move(committed.error()));
  return {};
}

// A merge that cannot be concluded is undone: both sides stay committed, and the working
// copy is never left in the middle of it. The marker stays wherever the tree may be left
// half-written, for the next sync to recover.
StepResult merge_origin(Session& s, IntegrationReport& round, const std::string& tip) {
  if (StepResult marked = mark_merge_begun(s, round.from, tip); !marked)
    return marked;
  GitResult merged = s.run(
      PullStep::Merge, {"merge", "--ff", "--no-edit", "--no-stat", remote_tracking_ref(s.branch)});
  if (merged) {
    mark_merge_ended(s);
    return {};
  }
  std::error_code ec;
  if (!fs::exists(s.location.git_dir / "MERGE_HEAD", ec)) {
    std::unexpected<PullFailure> failure =
        failure_of_commit(s, PullStep::Merge, std::move(merged.error()));
    // git asks for the identity before it changes anything.
    if (failure.error().step == PullStep::Identity)
      mark_merge_ended(s);
    return failure;
  }
  StepResult concluded = conclude_merge(s, round);
  if (concluded || s.run(PullStep::Merge, {"merge", "--abort"}))
    mark_merge_ended(s);
  return concluded;
}

StepResult integrate(Session& s) {
  IntegrationReport round;
  round.from = s.head().value_or("");
  const std::optional<std::string> tip = s.origin_tip();
  if (!tip)
    return fail(PullStep::Merge, local_error("the fetch left no " + remote_tracking_ref(s.branch)));
  const StepResult merged = *tip == round.from ? StepResult{} : merge_origin(s, round, *tip);
  round.to = s.head().value_or("");
  if (round.to == *tip && round.from != *tip)
    round.kind = Integration::FastForward;
  else if (round.to != round.from)
    round.kind = Integration::Merged;
  s.report.integrations.push_back(std::move(round));
  return merged;
}

// A refusal that the next round can cure: origin got commits that this side lacks, or
// another push updated the branch between the advertisement and the update.
bool origin_moved(const GitError& error) {
  const auto* nonzero = error.get_if<Nonzero>();
  if (nonzero == nullptr)
    return false;
  const std::string_view text = nonzero->stderr_text;
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  return (has("[rejected]") && (has("(fetch first)") || has("(non-fast-forward)"))) ||
         (has("[remote rejected]") && (has("failed to update ref") || has("lock ref")));
}

StepResult push(Session& s) {
  const std::optional<std::string> head = s.head();
  const std::optional<std::string> tip = s.origin_tip();
  if (!head || head == tip)
    return {};
  GitResult pushed =
      s.run(PullStep::Push, {"push", "origin", s.branch_ref() + ":" + s.branch_ref()});
  if (!pushed)
    return fail(PullStep::Push, std::move(pushed.error()));
  s.report.pushed = PushReport{.from = tip.value_or(""), .to = *head};
  return {};
}

StepResult exchange_round(Session& s) {
  const std::expected<bool, PullFailure> origin_has_branch = fetch(s);
  if (!origin_has_branch)
    return std::unexpected(origin_has_branch.error());
  if (*origin_has_branch) {
    if (StepResult integrated = integrate(s); !integrated)
      return integrated;
  }
  return push(s);
}

StepResult exchange_with_origin(Session& s) {
  const std::uint32_t rounds = std::max<std::uint32_t>(1, s.options.push_rounds);
  for (;;) {
    ++s.report.rounds;
    StepResult done = exchange_round(s);
    if (done || done.error().step != PullStep::Push || !origin_moved(done.error().error) ||
        s.report.rounds >= rounds)
      return done;
  }
}

// A success that finds the record clean leaves the file alone: nothing in it would change,
// and its durable write costs more than a sync with nothing to do spends in git. A failure
// recorded by another run in between is cleared by the next success.
void record_outcome(const StepResult& exchanged, SyncReport& report) {
  const GitResult outcome =
      exchanged ? GitResult{std::string{}} : GitResult{std::unexpected(exchanged.error().error)};
  if (outcome) {
    SyncSettings stored = load_sync_settings();
    if (detail::apply_pull_outcome(stored, outcome, now_timestamp()) == stored) {
      report.outcome_recorded = true;
      report.record = std::move(stored);
      return;
    }
  }
  detail::note_outcome(detail::store_pull_outcome(outcome), report);
}

StepResult sync_under_lock(Session& s) {
  if (StepResult recovered = recover_rebase(s); !recovered)
    return recovered;
  if (StepResult recovered = recover_merge(s); !recovered)
    return recovered;
  s.report.head_before = s.head();
  if (StepResult committed = commit_local_changes(s); !committed)
    return committed;
  StepResult exchanged = exchange_with_origin(s);
  record_outcome(exchanged, s.report);
  return exchanged;
}

SyncReport fail_before_git(GitError error, PullStep step = PullStep::Arguments) {
  SyncReport report;
  report.failure = PullFailure{.step = step, .error = std::move(error)};
  return report;
}

}  // namespace

std::string_view to_text(Integration integration) {
  switch (integration) {
    case Integration::UpToDate:
      return "up to date";
    case Integration::FastForward:
      return "fast-forward";
    case Integration::Merged:
      return "merged";
  }
  return "unknown";
}

std::expected<void, GitError> SyncReport::result() const {
  if (failure)
    return std::unexpected(failure->error);
  return {};
}

SyncReport sync_branch(std::string_view branch, const fs::path& repo, const SyncOptions& options) {
  std::expected<std::string, GitError> repo_argument = detail::checked_arguments(branch, repo);
  if (!repo_argument)
    return fail_before_git(std::move(repo_argument.error()));
  const std::optional<detail::GitLocation> location = detail::find_working_copy(repo);
  auto lock = detail::lock_working_copy(location, options.limits, "sync " + std::string(branch));
  if (!lock)
    return fail_before_git(std::move(lock.error()), PullStep::Lock);
  if (const std::optional<std::string> problem = checkout_problem(location, repo, branch);
      problem || !location)
    return fail_before_git(invalid_input(problem.value_or("not a git working copy")));
  // git runs at the top of the working tree: the paths it lists, which the merge settles
  // and writes, are named from there.
  std::string top_argument = detail::path_argument(location->top).value_or(*repo_argument);
  SyncReport report;
  Session session{.branch = std::string(branch),
                  .repo = location->top,
                  .location = *location,
                  .options = options,
                  .report = report,
                  .git = WorkingCopyGit(std::move(top_argument), report.commands)};
  if (StepResult synced = sync_under_lock(session); !synced)
    report.failure = std::move(synced.error());
  report.head_after = session.head();
  // Pulls and syncs of one working copy keep one record and one schedule.
  detail::store_run_under_lock(*location,
                               {.command = "sync", .branch = branch, .failure = report.failure});
  return report;
}

}  // namespace ozk
