#include <windows.h>

#include "cli/prompts.hpp"

namespace ozk::cli {

// The children inherit the process environment block, which this changes. ssh on Windows
// asks on the console that the program shares with it, so its questions stay.
void turn_off_git_prompts() {
  if (::GetEnvironmentVariableW(L"GIT_TERMINAL_PROMPT", nullptr, 0) == 0 &&
      ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    ::SetEnvironmentVariableW(L"GIT_TERMINAL_PROMPT", L"0");
  }
}

}  // namespace ozk::cli
