// git's merge treats an ignored file as expendable: where the other side adds a file of the
// same name, it replaces it without a word, and its bytes are in no commit and no stash. An
// untracked file that appeared after the sync's commit makes git refuse the merge instead.
// Both are moved aside first, so that the merge finds the path free.

#include "common/engine/local_files_aside.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/engine/conflict_settling.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalInfix = ".local";
constexpr int kNameTries = 100;

// The paths that `tip` has and `head` lacks, as git names them from the top.
GitResult paths_added_by(SyncSession& s, const std::string& head, const std::string& tip) {
  if (head.empty())
    return s.run(PullStep::Merge, {"ls-tree", "-r", "-z", "--name-only", "--full-tree", tip});
  return s.run(PullStep::Merge,
               {"diff", "--name-only", "-z", "--no-renames", "--diff-filter=A", head, tip});
}

// The new file is created by a hard link, which never replaces an existing one, so that a
// file made meanwhile under the chosen name is left alone and the next name is tried.
std::optional<std::string> move_beside(const fs::path& repo, std::string_view path) {
  const fs::path from = repo / text_to_path(path);
  for (int n = 1; n <= kNameTries; ++n) {
    std::string candidate = name_beside(path, kLocalInfix, n);
    std::error_code ec;
    fs::create_hard_link(from, repo / text_to_path(candidate), ec);
    if (ec == std::errc::file_exists)
      continue;
    if (ec || !fs::remove(from, ec))
      return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

bool holds_a_file(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  return fs::is_regular_file(status) || fs::is_symlink(status);
}

}  // namespace

StepResult set_local_files_aside(SyncSession& s, const std::string& head, const std::string& tip,
                                 IntegrationReport& round) {
  GitResult added = paths_added_by(s, head, tip);
  if (!added)
    return fail(PullStep::Merge, std::move(added.error()));
  for (const std::string& path : split_nul(*added)) {
    if (!holds_a_file(s.repo / text_to_path(path)))
      continue;
    std::optional<std::string> copy = move_beside(s.repo, path);
    if (!copy)
      return fail(PullStep::Merge, local_error("cannot move the local " + quote_escaped(path) +
                                               " aside from origin's file of the same name"));
    round.kept_local.push_back(LocalKept{.path = path, .local_copy = *std::move(copy)});
  }
  return {};
}

}  // namespace ozk::detail
