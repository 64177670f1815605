#pragma once

// The stash entries that a sync stored, recorded in the git directory ("ozk-sync-saved") in
// full and durably before the tree is reset, until a sync's report names them: a sync killed
// between the two would leave the person's work in an entry that nothing names.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ozk::detail {

std::expected<void, IoError> record_saved_entry(const std::filesystem::path& git_dir,
                                                std::string_view commit);

// The work commits recorded and not named yet, oldest first.
std::vector<std::string> saved_entries_unnamed(const std::filesystem::path& git_dir);

// Called once a report holds every recorded entry.
void forget_saved_entries(const std::filesystem::path& git_dir);

}  // namespace ozk::detail
