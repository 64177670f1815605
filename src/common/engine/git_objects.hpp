#pragma once

// Objects of the repository read and written in bulk, for the merge that the sync computes
// without the working tree: blobs read by name, blobs written from bytes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// The content of each object named ("<commit>:<path>", an object id), in order, by one
// `git cat-file --batch`; nullopt for a name that names nothing.
std::expected<std::vector<std::optional<std::string>>, PullFailure> read_objects(
    SyncSession& s, PullStep step, const std::vector<std::string>& names);

// Stores `content` as a blob, byte for byte (no filters), and returns its id.
std::expected<std::string, PullFailure> write_blob(SyncSession& s, std::string_view content);

}  // namespace ozk::detail
