// The file-system half of stuck-rebase recovery: finding the markers that git leaves
// while a rebase is in progress.

#include "common/engine/rebase_markers.hpp"

#include <algorithm>
#include <system_error>

#include "common/engine/git_dir.hpp"
#include "common/sync.hpp"

namespace ozk {

namespace fs = std::filesystem;

bool detail::has_rebase_marker(const fs::path& git_dir) {
  return std::ranges::any_of(kRebaseMarkers, [&](std::string_view marker) {
    std::error_code ec;
    return fs::exists(git_dir / marker, ec);
  });
}

bool gitdir_file_has_rebase(const fs::path& repo) {
  const auto git_dir = detail::read_gitfile(repo / ".git");
  return git_dir && detail::has_rebase_marker(*git_dir);
}

}  // namespace ozk
