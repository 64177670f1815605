#pragma once

// The files that git does not track, kept from the merge that would replace them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// Moves every untracked or ignored file of the working tree that lies where origin's tip
// `tip` adds a file to HEAD `head` (empty: no commit yet) to a free name beside it, and
// names it in `round`.
StepResult set_local_files_aside(SyncSession& s, const std::string& head, const std::string& tip,
                                 IntegrationReport& round);

}  // namespace ozk::detail
