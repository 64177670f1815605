#pragma once

// The files that both sides of a merge changed, settled so that both sides' content stays:
// from the versions that git merge-tree lists, into blobs of the merge's tree. Nothing here
// writes the working tree.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/conflict_blocks.hpp"
#include "common/engine/machine_labels.hpp"
#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// One entry of a tree as `git update-index --index-info` takes it.
struct TreeEntry {
  std::string mode;
  std::string object;
  std::string path;
};

// The three versions of a text: this side's, the common one (nullopt where both sides
// created the file) and the other side's.
struct TextVersions {
  std::string_view ours;
  std::optional<std::string_view> base;
  std::string_view theirs;
};

// Merged line by line with both sides' additions kept, this side's first, and conflict
// markers named by `labels` where both changed the same lines (conflict_blocks.hpp).
std::expected<SettledText, PullFailure> merge_text_versions(SyncSession& s,
                                                            const TextVersions& versions,
                                                            const SideLabels& labels);

// git's own test for binary content: a NUL byte in the first 8000 bytes.
bool is_binary(std::string_view content);

// "<stem><infix><extension>" beside `path` (as git names it from the top, with "/"), with
// "-<n>" after the infix for the n-th try past the first: the names under which a sync keeps
// a second version of a file.
std::string name_beside(std::string_view path, std::string_view infix, int n);

// "<stem>.from-<host><extension>" beside `path` (as git names it from the top), numbered
// where the working tree has that name already; nullopt when no free name is found.
std::optional<std::string> free_copy_name(const std::filesystem::path& repo, std::string_view path,
                                          std::string_view host);

// The conflicts that `git merge-tree -z` listed ("<mode> <object> <stage>\t<path>" each, NUL
// ended) in merging `theirs` into HEAD, settled: the entries that replace the merged tree's
// raw versions. The files settled are named in `round`.
std::expected<std::vector<TreeEntry>, PullFailure> settle_listed_conflicts(
    SyncSession& s, const std::vector<std::string>& listed, const std::string& theirs,
    IntegrationReport& round);

}  // namespace ozk::detail
