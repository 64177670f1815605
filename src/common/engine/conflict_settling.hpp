#pragma once

// The files that a merge left unmerged, settled so that both sides' content stays.

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// Settles every path that `git merge` left unmerged, stages the result and commits the
// merge; the settled files are named in `round`.
StepResult conclude_merge(SyncSession& s, IntegrationReport& round);

}  // namespace ozk::detail
