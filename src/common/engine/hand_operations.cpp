// What git leaves in the git directory while an operation waits for the person: MERGE_HEAD,
// CHERRY_PICK_HEAD, REVERT_HEAD, the rebase's directories, "rebase-apply/applying" for git
// am. Told from the program's own only by the program's marks, never by how the state looks.

#include "common/engine/hand_operations.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "common/engine/git_refs.hpp"
#include "common/engine/preserve_work.hpp"
#include "common/engine/rebase_markers.hpp"
#include "common/store/file.hpp"

namespace ozk::detail {
namespace {

namespace fs = std::filesystem;

bool is_there(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec));
}

HandOperation operation(std::string name, std::string finish) {
  const std::string abort = name + " --abort";
  return HandOperation{.name = std::move(name), .finish = std::move(finish), .abort = abort};
}

// The reftable store keeps CHERRY_PICK_HEAD and REVERT_HEAD among its refs, not as files.
bool has_pseudo_ref(const GitLocation& location, std::string_view name) {
  return is_there(location.git_dir / name) ||
         (location.refs == RefStorage::Other && read_ref(location, name).has_value());
}

// A series of picks or reverts that goes on after a commit of the person's keeps no
// *_HEAD, only its list, whose first word names the kind.
bool sequence_of(const fs::path& git_dir, std::string_view kind) {
  const std::optional<std::string> todo = read_whole_file(git_dir / "sequencer" / "todo");
  return todo && todo->starts_with(kind);
}

}  // namespace

std::optional<HandOperation> hand_started_operation(const GitLocation& location,
                                                    bool sync_marked_merge) {
  const fs::path& git_dir = location.git_dir;
  if (am_in_progress(git_dir))
    return operation("am", "am --continue");
  if (has_rebase_marker(git_dir) && !rebase_is_the_pulls(git_dir))
    return operation("rebase", "rebase --continue");
  if (has_pseudo_ref(location, "CHERRY_PICK_HEAD"))
    return operation("cherry-pick", "cherry-pick --continue");
  if (has_pseudo_ref(location, "REVERT_HEAD") || sequence_of(git_dir, "revert"))
    return operation("revert", "revert --continue");
  if (is_there(git_dir / "sequencer"))
    return operation("cherry-pick", "cherry-pick --continue");
  if (is_there(git_dir / "MERGE_HEAD") && !sync_marked_merge)
    return operation("merge", "commit");
  return std::nullopt;
}

}  // namespace ozk::detail
