// The settling of the files that both sides of a merge changed: text merged line by line
// with both sides' additions kept and conflict markers where both changed the same lines;
// of a binary file or a symbolic link, origin's version kept beside this side's.

#include "common/engine/conflict_settling.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/conflict_blocks.hpp"
#include "common/engine/git_dir_files.hpp"
#include "common/engine/local_files_aside.hpp"
#include "common/engine/machine_labels.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCopyInfix = ".from-";
constexpr std::string_view kLinkMode = "120000";
// Where the other side's copy of a binary file finds no free name after this many tries,
// the merge gives up rather than overwrite a file.
constexpr int kCopyNameTries = 100;
// git's own test for binary content: a NUL byte in the first 8000 bytes.
constexpr std::size_t kBinaryProbeSize = 8000;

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

// "<stem>.from-<host><extension>", numbered where taken, beside `path` (as git names it,
// relative to the top of the working tree, with "/").
std::optional<std::string> free_copy_name(const fs::path& repo, std::string_view path,
                                          std::string_view host) {
  const std::size_t slash = path.rfind('/');
  const std::string_view directory =
      path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  const fs::path name = text_to_path(path.substr(directory.size()));
  for (int n = 1; n <= kCopyNameTries; ++n) {
    std::string candidate = std::string(directory) + path_to_text(name.stem()) +
                            std::string(kCopyInfix) + std::string(host) +
                            (n == 1 ? "" : "-" + std::to_string(n)) +
                            path_to_text(name.extension());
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

std::expected<bool, GitError> settle_text(SyncSession& s, const UnmergedPath& unmerged,
                                          const StageFiles& stages, const SideLabels& labels,
                                          IntegrationReport& round) {
  fs::path base = stages.file(1);
  fs::path empty_base;
  if (base.empty()) {
    empty_base = s.location.git_dir / detail::kEmptyBaseName;
    if (auto written = detail::replace_file_atomically(empty_base, ""); !written)
      return std::unexpected(Io{written.error()});
    base = empty_base;
  }
  const fs::path working = s.repo / text_to_path(unmerged.path);
  const std::optional<std::string> as_git_left = detail::read_whole_file(working);
  const std::string marker_size = "--marker-size=" + std::to_string(detail::kWideMarkerSize);
  // Exits with the number of conflicts; a failure of its own says so on standard error.
  GitResult merged =
      s.run(PullStep::Merge, {"merge-file", "--quiet", "--diff3", marker_size, "-L", labels.ours,
                              "-L", "base", "-L", labels.theirs, path_to_text(stages.file(2)),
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
  const BaseOrigin origin =
      unmerged.modes[0].empty() ? BaseOrigin::CreatedOnBothSides : BaseOrigin::SharedFile;
  detail::SettledText settled = detail::settle_additions(*text, origin);
  // A line appended meanwhile, or an editor's save, is kept (local_files_aside.hpp).
  const std::optional<std::string> saved = detail::read_whole_file(working);
  if (saved && as_git_left && *saved != *as_git_left) {
    auto kept = detail::keep_saved_meanwhile(s.repo, unmerged.path, *as_git_left, *saved,
                                             std::move(settled.text));
    if (!kept)
      return std::unexpected(kept.error());
    SavedMeanwhile& result = *kept;
    settled.text = std::move(result.content);
    if (result.copy)
      round.kept_local.push_back(std::move(*result.copy));
  }
  if (!overwrite_in_place(working, settled.text))
    return std::unexpected(local_error("cannot write the merged " + unmerged.path));
  return settled.conflicts_remain;
}

// A second name for `file` at `destination`, which must not exist yet.
std::expected<void, GitError> link_new_file(const fs::path& file, const fs::path& destination) {
  std::error_code ec;
  fs::create_hard_link(file, destination, ec);
  if (ec)
    return std::unexpected(Io{IoError::from_error_code(ec)});
  return {};
}

// A symbolic link whose target `--temp` wrote into a file; where the file system or the
// process may not make links, the file holding the target, as git checks out a link with
// core.symlinks off.
std::expected<void, GitError> place_link(const fs::path& target_file, const fs::path& link) {
  const std::optional<std::string> target = detail::read_whole_file(target_file);
  if (!target)
    return std::unexpected(
        local_error("cannot read origin's link target for " + path_to_text(link)));
  std::error_code ec;
  fs::create_symlink(text_to_path(*target), link, ec);
  if (!ec)
    return {};
  // Where the file system has no symbolic links, the target's text as a file, as git
  // checks a link out there.
  return link_new_file(target_file, link);
}

// Keeps this side's file in place and origin's beside it, a link as a link.
std::expected<std::string, GitError> keep_origin_copy(SyncSession& s, const UnmergedPath& unmerged,
                                                      StageFiles& stages,
                                                      const SideLabels& labels) {
  std::optional<std::string> copy = free_copy_name(s.repo, unmerged.path, labels.theirs_host);
  if (!copy)
    return std::unexpected(local_error("no free name for origin's copy of " + unmerged.path));
  // Created, never renamed over: a file saved under that name meanwhile is never replaced.
  const fs::path destination = s.repo / text_to_path(*copy);
  if (unmerged.modes[2] == kLinkMode) {
    if (auto placed = place_link(stages.file(3), destination); !placed)
      return std::unexpected(placed.error());
  } else if (auto linked = link_new_file(stages.file(3), destination); !linked) {
    return std::unexpected(linked.error());
  }
  return *std::move(copy);
}

bool holds_binary(const UnmergedPath& unmerged, const StageFiles& stages) {
  for (std::size_t stage = 1; stage <= 3; ++stage) {
    if (unmerged.modes.at(stage - 1) == kLinkMode)
      return true;
    if (stages.file(stage).empty())
      continue;
    const std::optional<std::string> content = detail::read_whole_file(stages.file(stage));
    if (content && is_binary(*content))
      return true;
  }
  return false;
}

StepResult settle_both_changed(SyncSession& s, const UnmergedPath& unmerged,
                               IntegrationReport& round) {
  GitResult listed = s.run(PullStep::Merge,
                           {"checkout-index", "--stage=all", "--temp", "-z", "--", unmerged.path});
  if (!listed)
    return fail(PullStep::Merge, std::move(listed.error()));
  StageFiles stages(s.repo, *listed);
  if (stages.file(2).empty() || stages.file(3).empty())
    return fail(PullStep::Merge, local_error("git wrote no stages for " + unmerged.path));
  const SideLabels labels = side_labels(s, unmerged.path);
  if (holds_binary(unmerged, stages)) {
    auto copy = keep_origin_copy(s, unmerged, stages, labels);
    if (!copy)
      return fail(PullStep::Merge, std::move(copy.error()));
    round.both_changed.push_back(BothKept{.path = unmerged.path, .origin_copy = *std::move(copy)});
    return {};
  }
  auto markers = settle_text(s, unmerged, stages, labels, round);
  if (!markers)
    return fail(PullStep::Merge, std::move(markers.error()));
  if (*markers)
    round.both_changed.push_back(BothKept{.path = unmerged.path, .origin_copy = {}});
  return {};
}

// The unmerged paths and the copies beside them, and nothing else: an untracked file of the
// working tree (an editor's swap file, say) stays out of the merge as it stays out of the
// commit of local changes.
GitResult stage_settled(SyncSession& s, const std::vector<UnmergedPath>& unmerged_paths,
                        const IntegrationReport& round) {
  std::string pathspecs;
  const auto add = [&](std::string_view path) {
    pathspecs += ":(literal)";
    pathspecs += path;
    pathspecs += '\0';
  };
  for (const UnmergedPath& unmerged : unmerged_paths)
    add(unmerged.path);
  for (const BothKept& file : round.both_changed) {
    if (!file.origin_copy.empty())
      add(file.origin_copy);
  }
  // A note saved while its conflict was settled, kept beside the settled one.
  for (const LocalKept& file : round.kept_local) {
    if (file.saved_meanwhile)
      add(file.local_copy);
  }
  if (pathspecs.empty())
    return std::string{};
  return s.git.run(PullStep::Merge, {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"},
                   pathspecs, s.options.limits.step);
}

// Every path the merge left unmerged, settled so that both sides' content stays; the
// result is staged.
StepResult settle_conflicts(SyncSession& s, IntegrationReport& round) {
  GitResult listed = s.run(PullStep::Merge, {"ls-files", "--unmerged", "-z"});
  if (!listed)
    return fail(PullStep::Merge, std::move(listed.error()));
  const std::vector<UnmergedPath> unmerged_paths = parse_unmerged(*listed);
  for (const UnmergedPath& unmerged : unmerged_paths) {
    const bool here = !unmerged.modes[1].empty();
    const bool there = !unmerged.modes[2].empty();
    if (here != there) {
      // Without a base, the name that one side's rename gave a file that the other side
      // renamed otherwise; with one, a file changed on one side and deleted on the other.
      // The merge left either in place.
      (unmerged.modes[0].empty() ? round.renamed_apart : round.kept_over_deletion)
          .push_back(unmerged.path);
      continue;
    }
    if (!here)
      continue;  // the old name of a file renamed on both sides: gone from both
    if (StepResult settled = settle_both_changed(s, unmerged, round); !settled)
      return settled;
  }
  if (GitResult added = stage_settled(s, unmerged_paths, round); !added)
    return fail(PullStep::Merge, std::move(added.error()));
  return {};
}

}  // namespace

StepResult conclude_merge(SyncSession& s, IntegrationReport& round) {
  if (StepResult settled = settle_conflicts(s, round); !settled)
    return settled;
  GitResult committed = s.run(PullStep::Merge, {"commit", "--quiet", "--no-edit"});
  if (!committed)
    return fail(PullStep::Merge, std::move(committed.error()));
  return {};
}

}  // namespace ozk::detail
