#pragma once

// A merge that an earlier sync left in progress, and the mark that tells one apart from a
// working tree that people edited.

#include <string>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// Saves and undoes a merge left by a sync that was ended midway, if there is one.
StepResult recover_merge(SyncSession& s);

// Whether the sync's marker of a merge in progress is in the git directory.
bool merge_is_marked(const std::filesystem::path& git_dir);

// The mark of a merge in progress: written durably just before `git merge` runs, removed
// once the merge is committed or undone.
StepResult mark_merge_begun(SyncSession& s, const std::string& head, const std::string& tip);
void mark_merge_ended(const SyncSession& s);

// The mark of the working tree's update from `head` to `target` (tree_update.hpp), written
// durably before the first file is: the next sync that finds HEAD still at `head` finishes
// the update.
StepResult mark_tree_update_begun(SyncSession& s, const std::string& head,
                                  const std::string& target);

}  // namespace ozk::detail
