#pragma once

// The files that hold conflict markers as a sync writes them, found in the working tree by
// `git grep` on every working copy whose tree holds them (also one that only pulled the
// merge), and the record of when the sync last named each, so that a sync names a file
// that stays in conflict once a day rather than at every run.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine/sync_session.hpp"

namespace ozk::detail {

// The file in the git directory that remembers when each file in conflict, and each
// repository left out of the commit, was last named.
inline constexpr std::string_view kConflictNoticesName = "ozk-sync-notices.json";

// How often a sync names a file that stays in conflict, or a repository it leaves out.
inline constexpr std::chrono::hours kConflictNoticeInterval{24};

// `git grep` arguments that list, NUL-separated and named from the top of the working
// tree, the tracked text files with a line that opens a block ("<<<<<<< "), one that opens
// its base ("||||||| ") and one that closes it (">>>>>>> "): the settling always writes all
// three, each with a label.
std::vector<std::string> conflicted_files_query();

// The paths of that query's output; no match (exit status 1 without a message) is none.
std::expected<std::vector<std::string>, GitError> parse_conflicted_files(const GitResult& listed);

// Fills the report's files_with_markers, conflicts_to_name and repositories_to_name at the
// end of a sync and remembers, under the working copy's lock that the sync holds, when
// each was named; a file that no longer holds markers (a repository no longer left out)
// is forgotten, so that a later conflict in it is named at once. A query that fails
// leaves the files empty: it never fails the sync.
void note_conflicted_files(SyncSession& s);

}  // namespace ozk::detail
