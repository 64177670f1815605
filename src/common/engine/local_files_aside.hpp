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

// A note that git left with its conflict and that changed before the settled text was
// written over it (an editor saved it, a line was appended): what to write there instead of
// `settled`. Lines appended to what git left follow the settled text; any other change keeps
// the saved bytes whole beside the note, under the name given in `copy`, and the note gets
// the settled text, so that git's raw markers never stay.
struct SavedMeanwhile {
  std::string content;
  std::optional<LocalKept> copy;
};
std::expected<SavedMeanwhile, GitError> keep_saved_meanwhile(const std::filesystem::path& repo,
                                                             const std::string& path,
                                                             std::string_view as_git_left,
                                                             const std::string& saved,
                                                             std::string settled);

}  // namespace ozk::detail
