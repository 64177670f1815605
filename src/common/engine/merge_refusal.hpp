#pragma once

// git's refusal of a merge that would overwrite files of the working tree: it refuses
// before it writes anything, so nothing of the merge has to be undone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"

namespace ozk::detail {

// The files that git named when it refused to merge because a local change or an untracked
// file lay in the way (all of them, from every list of its message); nullopt for any other
// failure.
std::optional<std::vector<std::string>> files_in_the_merges_way(const GitError& error);

// Whether git refused the merge before writing anything: files in its way, or histories
// without a common commit.
bool merge_refused_before_writing(const GitError& error);

// The error (Nonzero, as git's refusal) of a merge that files changed during the sync kept
// from running `attempts` times in a row, naming every such file on one line.
GitError files_kept_changing(const std::vector<std::string>& files, int attempts);

// Whether `error` is files_kept_changing's: the person was busy, origin was not at fault.
bool is_files_kept_changing(const GitError& error);

}  // namespace ozk::detail
