#pragma once

// The program's own read-only questions to git about a working copy (which branches origin
// has, how far the branch is from origin's), which the library's reports do not answer.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"

namespace ozk::cli {

// git -C <dir> <args...>, with `dir` passed as git must receive it to find exactly that
// directory (its bytes on POSIX, even where they are no UTF-8). Io "InvalidInput", without
// running git, for a path that no argument can carry.
GitResult git_query(const std::filesystem::path& dir, std::vector<std::string> args,
                    std::chrono::nanoseconds limit);

// The names of the refs under `prefix` ("refs/heads/", "refs/remotes/origin/") without it,
// origin's HEAD left out; none when git cannot tell them.
std::vector<std::string> branches_under(const std::filesystem::path& dir, std::string_view prefix,
                                        std::chrono::nanoseconds limit);

}  // namespace ozk::cli
