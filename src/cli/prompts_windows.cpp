#include <windows.h>

#include "cli/prompts.hpp"
#include "common/base/windows_env.hpp"

namespace ozk::cli {

bool on_terminal() {
  static const bool answer = [] {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  }();
  return answer;
}

// The children inherit the process environment block, which this changes. ssh on Windows
// asks on the console that the program shares with it, so its questions stay.
void prepare_git_prompts(bool git_has_terminal) {
  if (!git_has_terminal && !detail::read_wide_env(L"GIT_TERMINAL_PROMPT")) {
    ::SetEnvironmentVariableW(L"GIT_TERMINAL_PROMPT", L"0");
  }
}

}  // namespace ozk::cli
