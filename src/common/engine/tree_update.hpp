#pragma once

// The working tree brought from one commit to another by the program itself, file by file,
// each file replaced whole (a rename) and only while it still holds what the program read:
// a note that the person saves while the sync runs is merged with the new version, never
// overwritten, and a sync killed midway leaves every note whole.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// What the working tree holds at a path: a file's bytes or a link's target.
struct WorkingFile {
  bool link = false;
  std::string content;
  friend bool operator==(const WorkingFile&, const WorkingFile&) = default;
};

// Nothing for a path that holds neither a file nor a link.
std::optional<WorkingFile> read_working_file(const std::filesystem::path& file);

// Brings the working tree from `from` (empty: no commit yet) to `to`, then the index and
// HEAD, which must still be `from`. A path that the person changed since `from` is merged
// with `to`'s version as both sides of a conflict would be, and stays a local change; the
// files where both changed the same lines are named in `round`. Safe to run again after it
// was ended midway.
struct TreeUpdated {
  std::size_t persons_merged = 0;  // the paths where the person's version was merged
};
std::expected<TreeUpdated, PullFailure> update_working_tree(SyncSession& s, const std::string& from,
                                                            const std::string& to,
                                                            IntegrationReport& round);

}  // namespace ozk::detail
