#pragma once

// The tree of a merge, computed without the working tree: git merge-tree's result with the
// conflicted files settled (conflict_settling.hpp).

#include <expected>
#include <string>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// The tree that merges `theirs` into `ours` (HEAD), unrelated histories joined; the files
// settled are named in `round`.
std::expected<std::string, PullFailure> merged_tree(SyncSession& s, const std::string& ours,
                                                    const std::string& theirs,
                                                    IntegrationReport& round);

}  // namespace ozk::detail
