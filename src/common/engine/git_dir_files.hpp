#pragma once

// The program's own files in a working copy's git directory (a linked worktree's own), all
// named here: git neither tracks nor reads them. The names are kept as the versions that
// first wrote them chose, so that a record, a lock holder or the marker of a stopped merge
// left by one version is found by the next.

#include <string_view>

namespace ozk::detail {

// The working copy's own record of its runs and its schedule (working_copy_record.hpp).
inline constexpr std::string_view kWorkingCopyRecordName = "ozk-sync.json";
// The lock that the runs of one working copy take turns by (working_copy_lock.hpp).
inline constexpr std::string_view kWorkingCopyLockName = "ozk-sync.lock";
// Beside the lock, its last holder, for those who wait. Not the lock file itself: on Windows
// the locked byte cannot be read by anyone else.
inline constexpr std::string_view kLockHolderName = "ozk-sync.holder";
// Present while a sync's merge may have written the working tree (merge_recovery.cpp).
inline constexpr std::string_view kMergeMarkerName = "ozk-sync-merging";
// The three versions that git merge-file merges, written here rather than beside the notes
// (conflict_settling.cpp); "ozk-empty-base" is an older version's name of the base.
inline constexpr std::string_view kMergeOursName = "ozk-merge-ours";
inline constexpr std::string_view kMergeBaseName = "ozk-merge-base";
inline constexpr std::string_view kMergeTheirsName = "ozk-merge-theirs";
// The index that the merge's tree is built in, beside the working copy's own.
inline constexpr std::string_view kMergeIndexName = "ozk-merge-index";
// Where the index waits while the save of a stopped rebase's work uses the real one.
inline constexpr std::string_view kIndexCopyName = "ozk-index-before-save";

}  // namespace ozk::detail
