#pragma once

// The refs of a working copy's repository. Where they are files (loose ref files and
// "packed-refs"), they are read straight from the git directories: HEAD and the per-worktree
// refs from the worktree's own, every other ref from the common one; starting git to ask
// costs a process per question. Where they are stored otherwise (reftable), git is asked,
// `git rev-parse --verify --quiet` and `git symbolic-ref --quiet`, one process per question.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/engine/git_dir.hpp"

namespace ozk::detail {

inline constexpr std::size_t kSha1HexLength = 40;
inline constexpr std::size_t kSha256HexLength = 64;

// A full object id as git writes it: lower-case hexadecimal, SHA-1 or SHA-256.
bool is_object_id(std::string_view text);

// The commit id that `refname` ("HEAD", "refs/heads/main", "refs/stash") names, following
// symbolic refs (stored as "ref: <name>" or as a symbolic link into "refs/"); nullopt when it
// names none or cannot be read.
std::optional<std::string> read_ref(const GitLocation& location, std::string_view refname);

// The ref at the end of HEAD's chain of symbolic refs ("refs/heads/main"), also when that
// branch has no commit yet: the branch that `git branch --show-current` names. nullopt when
// HEAD is detached or cannot be read.
std::optional<std::string> head_symbolic_ref(const GitLocation& location);

// HEAD as head_symbolic_ref reads it, telling a detached HEAD from one that cannot be read
// (neither `ref` nor `detached`), as when git refuses a working copy that another user owns:
// that is no reason to warn of a detached HEAD.
struct HeadRef {
  std::optional<std::string> ref;
  bool detached = false;
};
HeadRef read_head(const GitLocation& location);

// The branch that a ref of refs/heads/ names ("main" for refs/heads/main); nullopt for any
// other ref.
std::optional<std::string> branch_of_ref(std::string_view ref);

}  // namespace ozk::detail
