#pragma once

// Where the fake git lives (see tests/fake_git/README.md). Available to targets that link
// ozk::fake_git, which defines OZK_FAKE_GIT_DIR.

#include <string>

#include "test_support.hpp"

#ifndef OZK_FAKE_GIT_DIR
#error "link the target with ozk::fake_git"
#endif

namespace ozk::test {

// The directory that holds the fake `git` and nothing else.
inline std::string fake_git_dir() {
  return OZK_FAKE_GIT_DIR;
}

// PATH with the fake git's directory in front of its current value; for a ScopedEnv, while
// holding serial_lock(), since PATH is process-wide.
inline std::string path_with_fake_git() {
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  const std::optional<std::string> current = get_env("PATH");
  return current && !current->empty() ? fake_git_dir() + kSeparator + *current : fake_git_dir();
}

}  // namespace ozk::test
