#pragma once

// A current git for the tests that need one: a git that knows the reftable ref store (2.45
// or later), which CI builds with /work/shared/tools/build-git. Debian's git is older.

#include <filesystem>
#include <optional>

#include "test_support.hpp"

namespace ozk::test {

// The installation prefix of a current git: OZK_CURRENT_GIT_PREFIX if set, else
// ${XDG_CACHE_HOME:-$HOME/.cache}/ozk/git-2.47.3; nullopt when the git in its bin/ cannot be
// started or is older than 2.45. Looked up once per process.
std::optional<std::filesystem::path> current_git_prefix();

// Puts a prefix's bin/ first on PATH for the guard's lifetime, so that the library and the
// fixtures start that git. Hold serial_lock() meanwhile, as for every change of the
// environment.
class ScopedGitOnPath {
 public:
  explicit ScopedGitOnPath(const std::filesystem::path& prefix);

 private:
  ScopedEnv path_;
};

}  // namespace ozk::test
