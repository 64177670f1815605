// The settling of the files that both sides of a merge changed: text merged line by line
// with both sides' additions kept and conflict markers where both changed the same lines;
// of a binary file or a symbolic link, origin's version kept beside this side's. Every
// version is a blob and every merge of texts runs on files in the git directory, so that
// nothing git writes ever lands in the person's notes.

#include "common/engine/conflict_settling.hpp"

#include <array>
#include <fstream>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/git_dir_files.hpp"
#include "common/engine/git_objects.hpp"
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
constexpr std::size_t kBinaryProbeSize = 8000;

// One path that the merge left unmerged, with the mode and the object of each stage (1 base,
// 2 ours, 3 origin; empty where the stage is missing).
struct UnmergedPath {
  std::string path;
  std::array<std::string, 3> modes;
  std::array<std::string, 3> objects;
};

// "<mode> <object> <stage>\t<path>", one record per stage, a path's stages together.
std::vector<UnmergedPath> parse_unmerged(const std::vector<std::string>& records) {
  std::vector<UnmergedPath> paths;
  for (const std::string& record : records) {
    const std::size_t tab = record.find('\t');
    const std::size_t blank = record.find(' ');
    if (tab == std::string::npos || tab < 2 || blank == std::string::npos || blank > tab)
      continue;
    const char digit = record[tab - 1];
    if (digit < '1' || digit > '3')
      continue;
    const auto stage = static_cast<std::size_t>(digit - '0');
    std::string path = record.substr(tab + 1);
    if (paths.empty() || paths.back().path != path)
      paths.push_back(UnmergedPath{.path = std::move(path), .modes = {}, .objects = {}});
    paths.back().modes[stage - 1] = record.substr(0, blank);
    paths.back().objects[stage - 1] = record.substr(blank + 1, tab - 2 - (blank + 1));
  }
  return paths;
}

// Plain writes: the files are the sync's own scratch, which a killed sync leaves for the
// next one to overwrite.
bool write_scratch(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

// The versions as files of the git directory, removed again when the merge of them ends.
class ScratchVersions {
 public:
  explicit ScratchVersions(const fs::path& git_dir)
      : files_{git_dir / kMergeOursName, git_dir / kMergeBaseName, git_dir / kMergeTheirsName} {}
  ~ScratchVersions() {
    std::error_code ec;
    for (const fs::path& file : files_)
      fs::remove(file, ec);
  }
  ScratchVersions(const ScratchVersions&) = delete;
  ScratchVersions& operator=(const ScratchVersions&) = delete;

  [[nodiscard]] bool write(const TextVersions& versions) const {
    return write_scratch(ours(), versions.ours) &&
           write_scratch(base(), versions.base.value_or("")) &&
           write_scratch(theirs(), versions.theirs);
  }
  [[nodiscard]] const fs::path& ours() const { return files_[0]; }
  [[nodiscard]] const fs::path& base() const { return files_[1]; }
  [[nodiscard]] const fs::path& theirs() const { return files_[2]; }

 private:
  std::array<fs::path, 3> files_;
};

bool holds_binary(const UnmergedPath& unmerged,
                  const std::vector<std::optional<std::string>>& contents) {
  for (std::size_t stage = 0; stage < 3; ++stage) {
    if (unmerged.modes.at(stage) == kLinkMode)
      return true;
    if (const std::optional<std::string>& content = contents.at(stage);
        content && is_binary(*content))
      return true;
  }
  return false;
}

// The stages' contents, nullopt for a missing one.
std::expected<std::vector<std::optional<std::string>>, PullFailure> stage_contents(
    SyncSession& s, const UnmergedPath& unmerged) {
  std::vector<std::string> names;
  names.reserve(unmerged.objects.size());
  for (const std::string& object : unmerged.objects)
    names.push_back(object.empty() ? std::string(40, '0') : object);
  return read_objects(s, PullStep::Merge, names);
}

// This side's file stays at its path, origin's goes beside it, a link as a link.
std::expected<void, PullFailure> keep_both(SyncSession& s, const UnmergedPath& unmerged,
                                           const SideLabels& labels,
                                           std::vector<TreeEntry>& entries,
                                           IntegrationReport& round) {
  std::optional<std::string> copy = free_copy_name(s.repo, unmerged.path, labels.theirs_host);
  if (!copy)
    return fail(PullStep::Merge, local_error("no free name for origin's copy of " + unmerged.path));
  entries.push_back(
      {.mode = unmerged.modes[1], .object = unmerged.objects[1], .path = unmerged.path});
  entries.push_back({.mode = unmerged.modes[2], .object = unmerged.objects[2], .path = *copy});
  round.both_changed.push_back(BothKept{.path = unmerged.path, .origin_copy = *std::move(copy)});
  return {};
}

std::expected<void, PullFailure> settle_both_changed(SyncSession& s, const UnmergedPath& unmerged,
                                                     const std::string& theirs,
                                                     std::vector<TreeEntry>& entries,
                                                     IntegrationReport& round) {
  auto contents = stage_contents(s, unmerged);
  if (!contents)
    return std::unexpected(contents.error());
  const std::optional<std::string>& base = (*contents)[0];
  const std::optional<std::string>& ours = (*contents)[1];
  const std::optional<std::string>& theirs_text = (*contents)[2];
  if (!ours || !theirs_text)
    return fail(PullStep::Merge, local_error("git has no stages of " + unmerged.path));
  const SideLabels labels = side_labels(s, unmerged.path, theirs);
  if (holds_binary(unmerged, *contents))
    return keep_both(s, unmerged, labels, entries, round);
  auto settled =
      merge_text_versions(s,
                          {.ours = *ours,
                           .base = base ? std::optional<std::string_view>(*base) : std::nullopt,
                           .theirs = *theirs_text},
                          labels);
  if (!settled)
    return std::unexpected(settled.error());
  auto blob = write_blob(s, settled->text);
  if (!blob)
    return std::unexpected(blob.error());
  entries.push_back({.mode = unmerged.modes[1], .object = *std::move(blob), .path = unmerged.path});
  if (settled->conflicts_remain)
    round.both_changed.push_back(BothKept{.path = unmerged.path, .origin_copy = {}});
  return {};
}

}  // namespace

bool is_binary(std::string_view content) {
  return content.substr(0, kBinaryProbeSize).find('\0') != std::string_view::npos;
}

std::string name_beside(std::string_view path, std::string_view infix, int n) {
  const std::size_t slash = path.rfind('/');
  const std::string_view directory =
      path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
  const fs::path name = text_to_path(path.substr(directory.size()));
  return std::string(directory) + path_to_text(name.stem()) + std::string(infix) +
         (n == 1 ? "" : "-" + std::to_string(n)) + path_to_text(name.extension());
}

std::optional<std::string> free_copy_name(const fs::path& repo, std::string_view path,
                                          std::string_view host) {
  const std::string infix = std::string(kCopyInfix) + std::string(host);
  for (int n = 1; n <= kCopyNameTries; ++n) {
    std::string candidate = name_beside(path, infix, n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(repo / text_to_path(candidate), ec)))
      return candidate;
  }
  return std::nullopt;
}

std::expected<SettledText, PullFailure> merge_text_versions(SyncSession& s,
                                                            const TextVersions& versions,
                                                            const SideLabels& labels) {
  const ScratchVersions files(s.location.git_dir);
  if (!files.write(versions))
    return fail(PullStep::Merge, local_error("cannot write the versions to merge in " +
                                             quote_escaped(path_to_text(s.location.git_dir))));
  const std::string marker_size = "--marker-size=" + std::to_string(kWideMarkerSize);
  // Exits with the number of conflicts; a failure of its own says so on standard error.
  GitResult merged =
      s.run(PullStep::Merge, {"merge-file", "--quiet", "--diff3", marker_size, "-L", labels.ours,
                              "-L", "base", "-L", labels.theirs, path_to_text(files.ours()),
                              path_to_text(files.base()), path_to_text(files.theirs())});
  if (!merged) {
    const auto* nonzero = merged.error().get_if<Nonzero>();
    if (nonzero == nullptr || !trim_white_space(nonzero->stderr_text).empty())
      return fail(PullStep::Merge, std::move(merged.error()));
  }
  auto text = read_file(files.ours());
  if (!text)
    return fail(PullStep::Merge, Io{text.error()});
  return settle_additions(*text,
                          versions.base ? BaseOrigin::SharedFile : BaseOrigin::CreatedOnBothSides);
}

std::expected<std::vector<TreeEntry>, PullFailure> settle_listed_conflicts(
    SyncSession& s, const std::vector<std::string>& listed, const std::string& theirs,
    IntegrationReport& round) {
  std::vector<TreeEntry> entries;
  for (const UnmergedPath& unmerged : parse_unmerged(listed)) {
    const bool here = !unmerged.modes[1].empty();
    const bool there = !unmerged.modes[2].empty();
    if (here != there) {
      // Without a base, the name that one side's rename gave a file that the other side
      // renamed otherwise; with one, a file changed on one side and deleted on the other.
      // The merged tree keeps either.
      (unmerged.modes[0].empty() ? round.renamed_apart : round.kept_over_deletion)
          .push_back(unmerged.path);
      continue;
    }
    if (!here)
      continue;  // the old name of a file renamed on both sides: gone from both
    if (auto settled = settle_both_changed(s, unmerged, theirs, entries, round); !settled)
      return std::unexpected(settled.error());
  }
  return entries;
}

}  // namespace ozk::detail
