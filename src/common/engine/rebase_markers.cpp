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

// The lenient reading, not git's: a ".git" file written by hand (CR LF line ends, blanks,
// a second "gitdir:" line) still tells of a rebase that someone should look at.
bool gitdir_file_has_rebase(const fs::path& repo) {
  const auto file = detail::read_gitfile_text(repo / ".git");
  return file && std::ranges::any_of(detail::gitfile_line_names(*file), detail::has_rebase_marker);
}

}  // namespace ozk
