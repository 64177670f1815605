#pragma once

#include <filesystem>

namespace ozk::detail {

// Whether the git directory holds "rebase-merge" or "rebase-apply". Any error of the status
// query counts as absent.
bool has_rebase_marker(const std::filesystem::path& git_dir);

}  // namespace ozk::detail
