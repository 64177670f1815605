// The file-system half of stuck-rebase recovery: finding the markers that git leaves
// while a rebase is in progress.

#include "common/engine/rebase_markers.hpp"

#include <algorithm>
#include <fstream>
#include <ios>
#include <optional>
#include <string>
#include <system_error>

#include "common/engine/git_dir.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/store/file.hpp"
#include "common/sync.hpp"
#include "common/text.hpp"

namespace ozk {

namespace fs = std::filesystem;

bool detail::has_rebase_marker(const fs::path& git_dir) {
  return std::ranges::any_of(kRebaseMarkers, [&](std::string_view marker) {
    std::error_code ec;
    return fs::exists(git_dir / marker, ec);
  });
}

namespace {

constexpr std::string_view kPullRebaseMarkName = "ozk-pull-rebasing";

}  // namespace

// Not flushed to the disk: a mark lost in a crash makes the pull's rebase look like a
// person's, which the sync then leaves alone and the next pull still recovers.
void detail::mark_pull_rebase(const fs::path& git_dir, std::string_view head) {
  std::ofstream out(git_dir / kPullRebaseMarkName, std::ios::binary | std::ios::trunc);
  out << head << '\n';
}

void detail::end_pull_rebase_mark(const fs::path& git_dir) {
  std::error_code ec;
  fs::remove(git_dir / kPullRebaseMarkName, ec);
}

bool detail::rebase_is_the_pulls(const fs::path& git_dir) {
  const std::optional<std::string> mark = detail::read_whole_file(git_dir / kPullRebaseMarkName);
  const std::optional<std::string> orig_head = rebase_orig_head(git_dir);
  return mark && orig_head && trim_white_space(*mark) == *orig_head;
}

// The lenient reading, not git's: a ".git" file written by hand (CR LF line ends, blanks,
// a second "gitdir:" line) still tells of a rebase that someone should look at.
bool gitdir_file_has_rebase(const fs::path& repo) {
  const auto file = detail::read_gitfile_text(repo / ".git");
  return file && std::ranges::any_of(detail::gitfile_line_names(*file), detail::has_rebase_marker);
}

}  // namespace ozk
