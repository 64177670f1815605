#pragma once

// Reading refs straight from a git directory's files, as git itself stores them: a loose
// ref file, else a line of "packed-refs"; HEAD and the per-worktree refs in the worktree's
// own git directory, every other ref in the common one ("commondir"). Starting git to ask
// costs a process per question; these answers come from a few small reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ozk::detail {

// The commit id that `refname` ("HEAD", "refs/heads/main", "refs/stash") names in the git
// directory, following symbolic refs; nullopt when it names none or cannot be read.
std::optional<std::string> read_ref(const std::filesystem::path& git_dir, std::string_view refname);

// The ref that HEAD points to ("refs/heads/main"), also when that branch has no commit yet;
// nullopt when HEAD is detached or cannot be read.
std::optional<std::string> head_symbolic_ref(const std::filesystem::path& git_dir);

// The branch that a ref of refs/heads/ names ("main" for refs/heads/main); nullopt for any
// other ref.
std::optional<std::string> branch_of_ref(std::string_view ref);

}  // namespace ozk::detail
