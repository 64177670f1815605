#pragma once

// Where the fake git lives (see tests/fake_git/README.md) and the environment that puts it to
// work. Available to targets that link ozk::fake_git, which defines OZK_FAKE_GIT_DIR.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "child_process.hpp"
#include "common/text.hpp"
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

// The git that PATH finds, for FAKE_GIT_REAL; nullopt where there is none. Only meaningful
// before the fake git is put in front of PATH.
inline std::optional<std::string> real_git() {
  const std::optional<std::filesystem::path> found = find_on_path("git");
  return found ? std::optional<std::string>(path_to_text(*found)) : std::nullopt;
}

// The fake git first on PATH, handing what no rule ends to `real` (where that is nullopt,
// such invocations fail), with `rules` and logging each invocation to `log` when given. All of it
// is process-wide: hold serial_lock() while one exists.
class FakeGitEnv {
 public:
  explicit FakeGitEnv(std::optional<std::string> real = real_git(),
                      const std::optional<std::filesystem::path>& log = std::nullopt,
                      std::optional<std::string_view> rules = std::nullopt)
      : real_(std::move(real)),
        real_env_("FAKE_GIT_REAL", real_),
        log_env_("FAKE_GIT_LOG",
                 log ? std::optional<std::string>(path_to_text(*log)) : std::nullopt),
        path_env_("PATH", path_with_fake_git()) {
    set_rules(rules);
  }

  // nullopt: no rules, so every invocation goes on to the real git.
  void set_rules(std::optional<std::string_view> rules) {
    rules_env_.reset();
    if (rules) {
      rules_env_.emplace("FAKE_GIT_RULES", *rules);
    }
  }

  [[nodiscard]] bool has_real_git() const { return real_.has_value(); }

 private:
  std::optional<std::string> real_;
  ScopedEnv real_env_;
  ScopedEnv log_env_;
  ScopedEnv path_env_;
  std::optional<ScopedEnv> rules_env_;
};

}  // namespace ozk::test
