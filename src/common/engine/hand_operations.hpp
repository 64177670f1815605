#pragma once

// The operations that git keeps in progress across commands (a merge, a cherry-pick, a
// revert, a rebase, git am) and whose they are.

#include <optional>

#include "common/engine/git_dir.hpp"
#include "common/sync_branch.hpp"

namespace ozk::detail {

// The operation in progress in the working copy that no mark of the program's own proves
// its own; nullopt when there is none, or only the sync's merge (`sync_marked_merge`: its
// marker is there) or the pull's rebase.
std::optional<HandOperation> hand_started_operation(const GitLocation& location,
                                                    bool sync_marked_merge);

}  // namespace ozk::detail
