#include <windows.h>

#include "cli/prompts.hpp"
#include "common/base/windows_env.hpp"

namespace ozk::cli {

// The children inherit the process environment block, which this changes. ssh on Windows
// asks on the console that the program shares with it, so its questions stay.
void turn_off_git_prompts() {
  if (!detail::read_wide_env(L"GIT_TERMINAL_PROMPT")) {
    ::SetEnvironmentVariableW(L"GIT_TERMINAL_PROMPT", L"0");
  }
}

}  // namespace ozk::cli
