/*
 * Puts a pull's steps and result into words and values, and reads a working copy's state from its
 * git directory. A rebase marker is looked for first, and HEAD is read only when there is none.
 */
#include "common/pull_report.hpp"

#include <array>
#include <utility>

#include "common/engine/git_dir.hpp"
#include "common/engine/git_refs.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/engine/working_copy_git.hpp"
#include "common/store/file.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

namespace fs = std::filesystem;

// A step without an entry here comes out of to_text as "unknown", also in the stored run record.
constexpr std::array<std::pair<PullStep, std::string_view>, 13> kStepTexts = {{
    {PullStep::Arguments, "arguments"},
    {PullStep::Lock, "lock"},
    {PullStep::Preserve, "preserve"},
    {PullStep::Abort, "abort"},
    {PullStep::Stash, "stash"},
    {PullStep::Fetch, "fetch"},
    {PullStep::Rebase, "rebase"},
    {PullStep::Conflicts, "conflicts"},
    {PullStep::Identity, "identity"},
    {PullStep::Commit, "commit"},
    {PullStep::Merge, "merge"},
    {PullStep::Push, "push"},
    {PullStep::Overwritten, "overwritten"},
}};

// The branch that a rebase in progress works on, as git keeps it in "head-name".
std::optional<std::string> rebased_branch(const fs::path& git_dir) {
  for (const std::string_view marker : detail::kRebaseMarkers) {
    const auto content = detail::read_whole_file(git_dir / marker / "head-name");
    if (content && is_valid_utf8(*content)) {
      // The first readable head-name decides: "refs/heads/main" gives "main", while a rebase begun
      // on a detached HEAD gives nullopt.
      return detail::branch_of_ref(trim_white_space(*content));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_text(PullStep step) {
  for (const auto& [value, text] : kStepTexts) {
    if (value == step) {
      return text;
    }
  }
  return "unknown";
}

std::expected<void, GitError> PullReport::result() const {
  if (failure) {
    return std::unexpected(failure->error);
  }
  return {};
}

WorkingCopyState detail::working_copy_state(const GitLocation& location) {
  WorkingCopyState state;
  state.is_working_copy = true;
  // This has to come before HEAD is read: git detaches HEAD during a rebase, so HEAD would name no
  // branch and the state would be reported as detached.
  if (has_rebase_marker(location.git_dir)) {
    state.rebase_in_progress = true;
    state.branch = rebased_branch(location.git_dir);
    return state;
  }
  const HeadRef head = read_head(location);
  state.detached = head.detached;
  if (head.ref) {
    state.branch = branch_of_ref(*head.ref);
  }
  return state;
}

WorkingCopyState inspect_working_copy(const fs::path& repo) {
  const std::optional<detail::GitLocation> location = detail::find_working_copy(repo);
  // Outside a working copy the default state is returned, without an error.
  return location ? detail::working_copy_state(*location) : WorkingCopyState{};
}

}  // namespace ozk
